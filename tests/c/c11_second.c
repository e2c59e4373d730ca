/* A second translation unit including the same headers: the inline helpers must
 * not clash at link time. */
#include "tarsel.h"

int c11_second_file(void) {
    tarsel_node_t node;
    tarsel_node_set_type_len(&node, TARSEL_STRING, 0x1000000u);
    return tarsel_node_length(&node) == 0xFFFFFFu && tarsel_node_type(&node) == TARSEL_STRING ? 0 : 3;
}
