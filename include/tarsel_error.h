/* Error codes stored in a document after a failed parse, and their messages.
 * Plain C11 and C++: part of the public interface. */
#ifndef TARSEL_ERROR_H
#define TARSEL_ERROR_H

#include <stdint.h>

#ifdef __cplusplus
enum tarsel_error : uint32_t {
#else
enum tarsel_error {
#endif
    TARSEL_SUCCESS = 0,
    TARSEL_ERROR_OOM = 1,
    TARSEL_ERROR_EMPTY_INPUT = 2,
    TARSEL_ERROR_UNTERMINATED_STRING = 3, /* kept for callers; never stored */
    TARSEL_ERROR_INVALID_CONTROL_CHAR = 4,
    TARSEL_ERROR_INVALID_ESCAPE = 5,
    TARSEL_ERROR_INVALID_NUMBER = 6,
    TARSEL_ERROR_INVALID_KEYWORD = 7,
    TARSEL_ERROR_MAX_DEPTH = 8,
    TARSEL_ERROR_MISSING_COMMA = 9,
    TARSEL_ERROR_MISSING_COLON = 10,
    TARSEL_ERROR_TRAILING_COMMA = 11,
    TARSEL_ERROR_UNEXPECTED_TOKEN = 12,
    TARSEL_ERROR_UNCLOSED_CONTAINER = 13,
    TARSEL_ERROR_TRAILING_GARBAGE = 14, /* kept for callers; never stored */
    TARSEL_ERROR_INVALID_UTF8 = 15,
    TARSEL_ERROR_TOO_LARGE = 16
};
typedef enum tarsel_error tarsel_error_t;

/* Returns the fixed English message for `err`: a constant NUL-terminated string
 * that lives for the whole program and must not be freed; "unknown error" for
 * any value above 16. Allocates nothing; safe from any thread. */
static inline const char *tarsel_error_string(tarsel_error_t err) {
    switch (err) {
        case TARSEL_SUCCESS:
            return "success";
        case TARSEL_ERROR_OOM:
            return "out of memory";
        case TARSEL_ERROR_EMPTY_INPUT:
            return "empty input or whitespace only";
        case TARSEL_ERROR_UNTERMINATED_STRING:
            return "unterminated string (missing closing quote)";
        case TARSEL_ERROR_INVALID_CONTROL_CHAR:
            return "invalid raw control character in string";
        case TARSEL_ERROR_INVALID_ESCAPE:
            return "invalid escape sequence inside string";
        case TARSEL_ERROR_INVALID_NUMBER:
            return "invalid json number format";
        case TARSEL_ERROR_INVALID_KEYWORD:
            return "invalid keyword (expected true, false, or null)";
        case TARSEL_ERROR_MAX_DEPTH:
            return "nesting depth limit exceeded";
        case TARSEL_ERROR_MISSING_COMMA:
            return "missing comma separator";
        case TARSEL_ERROR_MISSING_COLON:
            return "missing colon separator";
        case TARSEL_ERROR_TRAILING_COMMA:
            return "trailing comma is not allowed";
        case TARSEL_ERROR_UNEXPECTED_TOKEN:
            return "unexpected token";
        case TARSEL_ERROR_UNCLOSED_CONTAINER:
            return "unclosed container";
        case TARSEL_ERROR_TRAILING_GARBAGE:
            return "trailing garbage after root value";
        case TARSEL_ERROR_INVALID_UTF8:
            return "invalid utf-8 sequence in string";
        case TARSEL_ERROR_TOO_LARGE:
            return "string or container size exceeds 24-bit maximum (16MB/16M elements)";
    }
    return "unknown error";
}

#endif /* TARSEL_ERROR_H */
