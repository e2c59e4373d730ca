// Serialisation: output buffer, string escaping, number formatting, compact and
// indented writing, file output.
#ifndef TARSEL_WRITER_H
#define TARSEL_WRITER_H

#include "tarsel.h"
#include "tarsel_arena.h"

#endif  // TARSEL_WRITER_H
