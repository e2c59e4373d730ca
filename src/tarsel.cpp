// The library's one translation unit: every part lives in a header under
// include/, and defining TARSEL_IMPLEMENTATION here compiles the exported
// functions exactly once. Internal helpers are inline functions of the headers.
#define TARSEL_IMPLEMENTATION

#include "tarsel.h"
#include "tarsel_arena.h"
#include "tarsel_backends/tarsel_avx2.h"
#include "tarsel_builder.h"
#include "tarsel_dom.h"
#include "tarsel_eisel_lemire.h"
#include "tarsel_error.h"
#include "tarsel_fastfloat.h"
#include "tarsel_powers_ten.h"
#include "tarsel_stage1.h"
#include "tarsel_stage2.h"
#include "tarsel_string.h"
#include "tarsel_tape.h"
#include "tarsel_utf8.h"
#include "tarsel_writer.h"
