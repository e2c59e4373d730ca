// The Python module `tarsel`: a read-only view of parsed documents.
#include <pybind11/pybind11.h>

#include "tarsel.h"

namespace py = pybind11;

PYBIND11_MODULE(tarsel, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "High-performance JSON parser: parse text or files into read-only documents.";
    m.attr("__version__") = TARSEL_VERSION;
}
