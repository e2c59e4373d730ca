/* A C11 caller: creates and frees a document through the shared library and
 * prints an error message. */
#include <stdio.h>
#include <string.h>

#include "tarsel.h"
#include "tarsel_dom.h"
#include "tarsel_error.h"

int c11_second_file(void);

int main(void) {
    tarsel_doc_t *doc = tarsel_doc_new();
    if (!doc || !doc->is_valid || tarsel_get_type(doc->root) != TARSEL_NULL) return 1;
    tarsel_doc_free(doc);

    const char *text = "[1,2]x";
    doc = tarsel_parse(text, strlen(text));
    if (!doc || doc->is_valid) return 2;
    printf("%s at offset %zu\n", tarsel_error_string(doc->error), doc->error_offset);
    tarsel_doc_free(doc);
    return c11_second_file();
}
