// The Python module `tarsel`: a read-only, lazy view of parsed documents.
//
// A `Document` owns one native document through a shared holder; a `Value` is a
// node handle plus a strong reference to the `Document` object it came from, so
// the native document lives exactly as long as the last Python object that can
// reach it. Nothing here releases the interpreter lock: documents never change
// after parsing, and the lock serialises every access.
#include <malloc.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarsel.h"

namespace py = pybind11;

namespace tarsel_python {

// ---- Interpreter version check ---------------------------------------------
//
// The module is built against one minor version of the interpreter and must
// refuse any other one at import. The rule is the one pybind11's entry point
// applies; it lives here as a plain function so that the entry point and the
// private `_version_mismatch` hook run the very same comparison, and the
// refusal can be tested without starting a second interpreter.

constexpr const char *kCompiledVersion = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
constexpr const char *kVersionMismatch =
    "Python version mismatch: module was compiled for Python %s, but the interpreter version is incompatible: %s.";

// True when `running` (an interpreter version string such as "3.13.0 (main, ...)")
// starts with the compiled "major.minor" and no further digit follows it, so that
// "3.13.2" passes while "3.130" and "3.12.9" do not.
inline bool version_compatible(const char *running) noexcept {
    const std::size_t n = std::strlen(kCompiledVersion);
    if (std::strncmp(running, kCompiledVersion, n) != 0) return false;
    return !(running[n] >= '0' && running[n] <= '9');
}

// ---- Errors that quote caller text ------------------------------------------
//
// pybind11 turns a native exception's message into a str by strict decoding of
// a NUL-terminated string. A key or path that holds a NUL byte, or bytes that
// are not UTF-8, would then be cut short or replaced by a UnicodeDecodeError.
// These errors are raised directly instead, with every byte of the caller's
// text kept (undecodable bytes shown as backslash escapes).
[[noreturn]] void raise_quoting(PyObject *type, std::string_view before, std::string_view quoted,
                                std::string_view after) {
    std::string message;
    message.reserve(before.size() + quoted.size() + after.size());
    message.append(before).append(quoted).append(after);
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

// A str decoded strictly from string bytes of a document; the parser admits only
// valid UTF-8, so a failure here would be a Python-side UnicodeDecodeError.
py::str decode(tarsel_val_t string_node) {
    const char *bytes = tarsel_str(string_node);
    const auto size = static_cast<Py_ssize_t>(tarsel_str_len(string_node));
    PyObject *text = PyUnicode_DecodeUTF8(bytes, size, nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// ---- Block reuse ------------------------------------------------------------
//
// A parse allocates a few large blocks (the text copy, the token index, the node
// array, string chunks), and freeing the document returns them. glibc hands the
// top of its heap back to the system once the free space there passes its trim
// threshold, which for documents of a few hundred kilobytes and up happens after
// every document: the next parse then faults every page of its blocks in again,
// 300 to 800 faults per parse of the benchmark's twitter and citm files, which
// took longer than the parse itself. So the binding keeps the large blocks of
// freed documents, at most kSlots of them and kMaxBytes in all (the oldest go
// first when full), and hands them to the next parses. Blocks under kMinBlock go
// straight to malloc and free. Like everything else here, taking and giving back
// run under the interpreter lock.
class BlockCache {
  public:
    static constexpr std::size_t kMinBlock = 16 * 1024;
    static constexpr std::size_t kSlots = 16;
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

    // A block of at least `size` bytes: the smallest cached one that fits and is
    // at most four times as large (a small document would otherwise hold a large
    // block for as long as it lives), else a new one (null when memory runs out).
    void *take(std::size_t size) {
        if (size >= kMinBlock) {
            std::size_t best = count_;
            for (std::size_t i = 0; i < count_; i++) {
                const std::size_t have = slots_[i].size;
                if (have >= size && have / 4 <= size && (best == count_ || have < slots_[best].size)) best = i;
            }
            if (best != count_) {
                void *block = slots_[best].block;
                remove(best);
                return block;
            }
        }
        return std::malloc(size);
    }

    // Takes back a block that `take` gave out; null is ignored.
    void give(void *block) {
        if (!block) return;
        const std::size_t size = malloc_usable_size(block);
        if (size < kMinBlock || size > kMaxBytes) return std::free(block);
        while (count_ == kSlots || bytes_ + size > kMaxBytes) {
            std::free(slots_[0].block);
            remove(0);
        }
        slots_[count_++] = {block, size};
        bytes_ += size;
    }

    // The usable sizes of the blocks held, oldest first.
    std::vector<std::size_t> held() const {
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < count_; i++) sizes.push_back(slots_[i].size);
        return sizes;
    }

  private:
    struct Slot {
        void *block;
        std::size_t size;  // usable bytes
    };

    // Drops slot i, keeping the others oldest first.
    void remove(std::size_t i) {
        bytes_ -= slots_[i].size;
        std::copy(slots_ + i + 1, slots_ + count_, slots_ + i);
        count_--;
    }

    Slot slots_[kSlots];
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

// Never destroyed: a document released late in interpreter shutdown may still
// hand its blocks back. What it holds then goes with the process.
BlockCache &block_cache() {
    static BlockCache *const cache = new BlockCache;
    return *cache;
}

void *cached_malloc(std::size_t size, void *) {
    return block_cache().take(size);
}
void cached_free(void *block, void *) {
    block_cache().give(block);
}
// Every document of the module allocates through the cache. Without realloc_fn
// the library resizes by malloc_fn, a copy and free_fn, so grown blocks come
// from the cache too.
const tarsel_allocator_t kCachedAllocator{&cached_malloc, nullptr, &cached_free, nullptr};

struct CachedDelete {
    void operator()(char *block) const { block_cache().give(block); }
};

// ---- Document ---------------------------------------------------------------

// The text copy of one parse: a block of the cache, handed back when released.
using TextCopy = std::unique_ptr<char[], CachedDelete>;

// Native documents that records hold and will free: counted when a record takes
// one and when its destructor frees it, and read by the private
// `_live_documents` hook so that tests can prove when a document is released.
// Updated with the GIL held.
std::atomic<std::size_t> live_documents{0};

struct PyDocument {
    tarsel_doc_t *doc;
    bool own_doc;
    // The binding's own copy of the text that `doc` was parsed from: referenced
    // strings point into it, so it is never written once the parse is done and is
    // released only after the document. Null when the library read the text itself.
    TextCopy json_copy;

    PyDocument(tarsel_doc_t *d, bool own) : doc(d), own_doc(own) { count(); }
    PyDocument(tarsel_doc_t *d, TextCopy json, bool own) : doc(d), own_doc(own), json_copy(std::move(json)) { count(); }
    PyDocument(const PyDocument &) = delete;
    PyDocument &operator=(const PyDocument &) = delete;

    // Makes `d` the document of a record made without one. The record exists
    // first so that no document is ever held by nothing but a local.
    void adopt(tarsel_doc_t *d) {
        doc = d;
        count();
    }

    ~PyDocument() {
        if (doc && own_doc) {
            tarsel_doc_free(doc);
            live_documents.fetch_sub(1);
        }
    }

  private:
    void count() const {
        if (doc && own_doc) live_documents.fetch_add(1);
    }
};

// ---- Type -------------------------------------------------------------------

// The six `Type` members, made once at import and never released. pybind11 would
// build a new enumeration object for every `Value.type`, which dominates a walk
// over a large document; handing out the members themselves costs a reference.
PyObject *type_members[TARSEL_OBJECT + 1];

inline bool is_object(PyObject *) {
    return true;
}

// A `Type` member as a Python object; named "tarsel.Type" in signatures.
class TypeMember : public py::object {
  public:
    PYBIND11_OBJECT_DEFAULT(TypeMember, py::object, is_object)
};

// ---- Value ------------------------------------------------------------------

struct PyValue {
    py::object doc_ref;  // the Document object; never another Value
    tarsel_val_t val;

    PyValue(py::object ref, tarsel_val_t v) : doc_ref(std::move(ref)), val(v) {}

    // A child shares this value's document reference.
    PyValue child(tarsel_val_t v) const { return PyValue(doc_ref, v); }
    tarsel_type_t type() const { return tarsel_get_type(val); }
    TypeMember type_member() const { return py::reinterpret_borrow<TypeMember>(type_members[type()]); }
};

// Wraps a native record in a new Python `Value` object.
py::object wrap(PyValue &&v) {
    return py::cast(std::move(v));
}

bool get_bool(const PyValue &self) {
    if (self.type() != TARSEL_BOOL) throw std::runtime_error("value is not a boolean");
    return tarsel_bool(self.val);
}

double get_num(const PyValue &self) {
    if (self.type() != TARSEL_NUMBER) throw std::runtime_error("value is not a number");
    return tarsel_num(self.val);
}

std::int64_t get_int(const PyValue &self) {
    if (self.type() != TARSEL_NUMBER) throw std::runtime_error("value is not a number");
    return tarsel_int(self.val);
}

py::str get_str(const PyValue &self) {
    if (self.type() != TARSEL_STRING) throw std::runtime_error("value is not a string");
    return decode(self.val);
}

std::size_t size(const PyValue &self) {
    return tarsel_size(self.val);
}

// The key's length is passed on, so keys holding NUL bytes are found too.
PyValue get(const PyValue &self, std::string_view key) {
    if (self.type() != TARSEL_OBJECT) throw std::runtime_error("value is not an object");
    tarsel_val_t v = tarsel_get_len(self.val, key.data(), key.size());
    if (!tarsel_valid(v)) raise_quoting(PyExc_KeyError, "key '", key, "' not found");
    return self.child(v);
}

PyValue get_index(const PyValue &self, std::uint64_t index) {
    if (self.type() != TARSEL_ARRAY) throw std::runtime_error("value is not an array");
    if (index >= tarsel_size(self.val)) throw py::index_error("index out of range");
    return self.child(tarsel_get_index(self.val, static_cast<std::size_t>(index)));
}

// The library reads a pointer up to its first NUL byte; a path holding one would
// silently resolve a shorter pointer than the caller wrote, so it is reported as
// unresolvable instead.
PyValue pointer(const PyValue &self, const std::string &path) {
    tarsel_val_t v = tarsel_make_null_handle();
    if (path.find('\0') == std::string::npos) v = tarsel_pointer_get(self.val, path.c_str());
    if (!tarsel_valid(v)) raise_quoting(PyExc_RuntimeError, "json pointer '", path, "' could not be resolved");
    return self.child(v);
}

bool contains(const PyValue &self, std::string_view key) {
    if (self.type() != TARSEL_OBJECT) return false;
    return tarsel_valid(tarsel_get_len(self.val, key.data(), key.size()));
}

// The list methods fill a list of the final size in document order; a key that
// fails to decode raises before anything is returned, and duplicate keys all
// appear.
py::list keys(const PyValue &self) {
    if (self.type() != TARSEL_OBJECT) throw std::runtime_error("value is not an object");
    py::list out(tarsel_size(self.val));
    tarsel_iter_t it = tarsel_iter_init(self.val);
    for (Py_ssize_t i = 0; tarsel_iter_next(&it); ++i) PyList_SET_ITEM(out.ptr(), i, decode(it.key).release().ptr());
    return out;
}

py::list values(const PyValue &self) {
    const tarsel_type_t t = self.type();
    if (t != TARSEL_OBJECT && t != TARSEL_ARRAY) return py::list();
    py::list out(tarsel_size(self.val));
    tarsel_iter_t it = tarsel_iter_init(self.val);
    for (Py_ssize_t i = 0; tarsel_iter_next(&it); ++i)
        PyList_SET_ITEM(out.ptr(), i, wrap(self.child(it.value)).release().ptr());
    return out;
}

py::list items(const PyValue &self) {
    if (self.type() != TARSEL_OBJECT) throw std::runtime_error("value is not an object");
    py::list out(tarsel_size(self.val));
    tarsel_iter_t it = tarsel_iter_init(self.val);
    for (Py_ssize_t i = 0; tarsel_iter_next(&it); ++i) {
        py::str key = decode(it.key);
        py::object value = wrap(self.child(it.value));
        PyList_SET_ITEM(out.ptr(), i, py::make_tuple(std::move(key), std::move(value)).release().ptr());
    }
    return out;
}

// ---- Module functions -------------------------------------------------------

// The argument arrives as a view of the caller's text (the UTF-8 form of a str,
// the bytes of a bytes or bytearray), accepted and refused exactly as a
// std::string argument would be. The record's copy of the text is written while
// the text is indexed, so the caller's text is read once, and the document is
// parsed in place from that copy.
std::shared_ptr<PyDocument> parse(std::string_view text) {
    TextCopy copy(static_cast<char *>(block_cache().take(std::max<std::size_t>(text.size(), 1))));
    if (!copy) throw std::bad_alloc();
    auto record = std::make_shared<PyDocument>(nullptr, std::move(copy), true);
    record->adopt(tarsel_parse_copy_to_ex(text.data(), text.size(), record->json_copy.get(), &kCachedAllocator));
    if (!record->doc) throw std::runtime_error("failed to allocate document");
    return record;
}

// The library reads the file into its own buffer. A path holding a NUL byte names
// no file; passed on, it would open the file named by its first part instead.
std::shared_ptr<PyDocument> read_file(const std::string &path) {
    auto record = std::make_shared<PyDocument>(nullptr, true);
    if (path.find('\0') == std::string::npos) record->adopt(tarsel_read_file_ex(path.c_str(), &kCachedAllocator));
    if (!record->doc) raise_quoting(PyExc_RuntimeError, "failed to read or parse file: ", path, "");
    return record;
}

}  // namespace tarsel_python

template <>
struct pybind11::detail::handle_type_name<tarsel_python::TypeMember> {
    static constexpr auto name = const_name("tarsel.Type");
};

// pybind11's entry point expands this macro before anything else; it is replaced
// by the same check written over `version_compatible`, with the same message.
#ifndef PYBIND11_CHECK_PYTHON_VERSION
#error "pybind11 no longer checks the interpreter version through PYBIND11_CHECK_PYTHON_VERSION"
#endif
#undef PYBIND11_CHECK_PYTHON_VERSION
#define PYBIND11_CHECK_PYTHON_VERSION                                                                               \
    if (const char *running = Py_GetVersion(); !tarsel_python::version_compatible(running)) {                       \
        PyErr_Format(PyExc_ImportError, tarsel_python::kVersionMismatch, tarsel_python::kCompiledVersion, running); \
        return nullptr;                                                                                             \
    }

PYBIND11_MODULE(tarsel, m, py::multiple_interpreters::not_supported()) {
    using namespace tarsel_python;

    m.doc() = "High-performance JSON parser: parse text or files into read-only, lazily read documents.";
    m.attr("__version__") = TARSEL_VERSION;

    py::enum_<tarsel_type_t>(m, "Type")
        .value("NULL", TARSEL_NULL)
        .value("BOOL", TARSEL_BOOL)
        .value("NUMBER", TARSEL_NUMBER)
        .value("STRING", TARSEL_STRING)
        .value("ARRAY", TARSEL_ARRAY)
        .value("OBJECT", TARSEL_OBJECT)
        .export_values();
    for (const char *name : {"NULL", "BOOL", "NUMBER", "STRING", "ARRAY", "OBJECT"}) {
        py::object member = m.attr("Type").attr(name);
        const tarsel_type_t t = member.cast<tarsel_type_t>();
        type_members[t] = member.release().ptr();
    }

    py::class_<PyDocument, std::shared_ptr<PyDocument>>(m, "Document")
        .def_property_readonly("is_valid", [](const PyDocument &d) { return d.doc != nullptr && d.doc->is_valid; })
        .def_property_readonly("error",
                               [](const PyDocument &d) -> const char * {
                                   return d.doc ? tarsel_error_string(d.doc->error) : "empty document";
                               })
        .def_property_readonly("error_offset",
                               [](const PyDocument &d) -> std::size_t { return d.doc ? d.doc->error_offset : 0; })
        // Takes the Python object itself: the root Value must hold a reference to it.
        .def_property_readonly("root", [](py::object self) {
            const PyDocument &d = self.cast<const PyDocument &>();
            if (!d.doc || !d.doc->is_valid) throw std::runtime_error("invalid document");
            return PyValue(std::move(self), d.doc->root);
        });

    // Indexes take Python ints only: in conversion mode pybind11 would also take any
    // object with __int__, so Decimal("1.5") would quietly read element 1.
    const auto index_arg = py::arg().noconvert();
    py::class_<PyValue>(m, "Value")
        .def_property_readonly("type", &PyValue::type_member)
        .def_property_readonly("is_null", [](const PyValue &v) { return tarsel_is_null(v.val); })
        .def("get_bool", &get_bool)
        .def("get_num", &get_num)
        .def("get_int", &get_int)
        .def("get_str", &get_str)
        .def("size", &size)
        .def("get", &get)
        .def("get_index", &get_index, index_arg)
        .def("pointer", &pointer)
        .def("__len__", &size)
        .def("__getitem__", &get)
        .def("__getitem__", &get_index, index_arg)
        .def("__contains__", &contains)
        .def("keys", &keys)
        .def("values", &values)
        .def("items", &items);

    m.def("parse", &parse);
    m.def("read_file", &read_file);

    // Private hooks for the tests: the number of native documents alive, the
    // sizes of the blocks the cache holds (oldest first), and the import-time
    // version check applied to any version string (the refusal message, or None
    // when that interpreter would be accepted).
    m.def("_live_documents", [] { return live_documents.load(); });
    m.def("_cached_blocks", [] {
        py::list sizes;
        for (const std::size_t size : block_cache().held()) sizes.append(size);
        return sizes;
    });
    m.def("_version_mismatch", [](const std::string &version) -> py::object {
        if (version_compatible(version.c_str())) return py::none();
        PyObject *message = PyUnicode_FromFormat(kVersionMismatch, kCompiledVersion, version.c_str());
        if (!message) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(message);
    });
}
