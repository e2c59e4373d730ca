/* Parses every .json file of a folder (samples/ by default), in name order, and
 * prints for each whether it is valid, or the error with its byte offset (and
 * the line and column it falls on), and the number of nodes the parse built.
 * Exits with 1 when the folder or one of its files cannot be read. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarsel.h"

static int by_name(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static int is_json_name(const char *name) {
    const size_t n = strlen(name);
    return n > 5 && strcmp(name + n - 5, ".json") == 0;
}

/* 1-based line and column of byte `offset` of the document's input. */
static void line_and_column(const tarsel_doc_t *doc, size_t offset, size_t *line, size_t *column) {
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset && i < doc->json_len; i++) {
        if (doc->original_json[i] == '\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

/* Reports on one file; returns 0 when it could be read. */
static int report(const char *dir, const char *name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    tarsel_doc_t *doc = tarsel_read_file(path);
    if (!doc) {
        printf("%s: cannot be read\n", path);
        return 1;
    }
    if (doc->is_valid) {
        printf("%s: valid, %zu nodes\n", path, doc->node_count);
    } else {
        size_t line, column;
        line_and_column(doc, doc->error_offset, &line, &column);
        printf("%s: invalid, %s at byte %zu (line %zu, column %zu), %zu nodes\n", path, tarsel_error_string(doc->error),
               doc->error_offset, line, column, doc->node_count);
    }
    tarsel_doc_free(doc);
    return 0;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : "samples";
    DIR *d = opendir(dir);
    if (!d) {
        fprintf(stderr, "tarsel_samples: cannot open the folder %s\n", dir);
        return 1;
    }
    char **names = NULL;
    size_t count = 0, capacity = 0;
    for (struct dirent *e; (e = readdir(d)) != NULL;) {
        if (!is_json_name(e->d_name)) continue;
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 16;
            char **grown = realloc(names, capacity * sizeof *names);
            if (!grown) break;
            names = grown;
        }
        names[count] = malloc(strlen(e->d_name) + 1);
        if (!names[count]) break;
        strcpy(names[count++], e->d_name);
    }
    closedir(d);
    qsort(names, count, sizeof *names, by_name);
    int status = 0;
    for (size_t i = 0; i < count; i++) {
        status |= report(dir, names[i]);
        free(names[i]);
    }
    free(names);
    if (count == 0) printf("no .json files in %s\n", dir);
    return status;
}
