// The command-line tool `tarsel`: check, format, minify, get and merge JSON documents.
//
// It is written against the exported interface alone (tarsel.h), exactly as any
// native caller of the library would be, so it doubles as a worked example of the
// public functions: parse entry points, error codes and offsets, JSON Pointer
// lookup, merge patch, and serialisation to memory and to files.
//
// Exit status: 0 success; 1 an invalid document, a check that found one, or a
// pointer that does not resolve; 2 a wrong call, an unreadable input or an output
// that could not be written.
//
// Text written to standard output ends with a line feed so that shells and pipes
// see a complete line; files written with -o hold exactly the library's text,
// which has none.
#include <tarsel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitTrouble = 2;

// Deeper indentation than this is no longer readable, and a bound keeps
// indent x depth (1000 levels at most) far inside int.
constexpr int kMaxIndent = 64;

constexpr const char *kStdinName = "<stdin>";

constexpr const char *kHelp =
    "usage: tarsel COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  check [FILE...]                            report for each document 'FILE: ok' or\n"
    "                                             'FILE:LINE:COLUMN: MESSAGE'\n"
    "  format [--indent N] [-o OUT] [FILE]        write the document indented (N spaces, default 2)\n"
    "  minify [-o OUT] [FILE]                     write the document without whitespace\n"
    "  get [--indent N] [-o OUT] POINTER [FILE]   write the value a JSON Pointer (RFC 6901) addresses\n"
    "  merge [--indent N] [-o OUT] TARGET PATCH   write TARGET with the merge patch PATCH (RFC 7386)\n"
    "\n"
    "Options:\n"
    "  --indent N     spaces per level, 0 to 64 (0 is compact); get and merge are compact by default\n"
    "  -o OUT         write the result to the file OUT instead of standard output; OUT is replaced\n"
    "                 only once the whole text was written, and holds no trailing line feed\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n"
    "\n"
    "A FILE that is omitted or '-' is read from standard input. Lines and columns count from 1;\n"
    "columns count characters, not bytes. Text on standard output ends with a line feed.\n"
    "\n"
    "Exit status: 0 success; 1 an invalid document, or a pointer that does not resolve;\n"
    "2 a wrong call, or a file that cannot be read or written.\n";

constexpr const char *kGeneralUsage = "usage: tarsel check|format|minify|get|merge [OPTIONS] [ARGUMENTS] (see --help)";

// What a subcommand accepts; the option parser and the one-line usage come from it.
struct Command {
    std::string_view name;
    const char *usage;
    bool takes_indent;
    bool takes_output;
    size_t min_args;
    size_t max_args;  // SIZE_MAX: any number
    int default_indent;
};

constexpr Command kCommands[] = {
    {"check", "usage: tarsel check [FILE...]", false, false, 0, SIZE_MAX, 0},
    {"format", "usage: tarsel format [--indent N] [-o OUT] [FILE]", true, true, 0, 1, 2},
    {"minify", "usage: tarsel minify [-o OUT] [FILE]", false, true, 0, 1, 0},
    {"get", "usage: tarsel get [--indent N] [-o OUT] POINTER [FILE]", true, true, 1, 2, 0},
    {"merge", "usage: tarsel merge [--indent N] [-o OUT] TARGET PATCH", true, true, 2, 2, 0},
};

struct Options {
    const Command *command = nullptr;
    int indent = 0;
    const char *output = nullptr;  // null: standard output
    std::vector<const char *> args;
};

int usage_error(const char *usage, const std::string &reason) {
    std::fprintf(stderr, "tarsel: %s; %s\n", reason.c_str(), usage);
    return kExitTrouble;
}

std::string quoted(std::string_view s) {
    return "'" + std::string(s) + "'";
}

bool parse_indent(std::string_view text, int *indent) {
    int value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 0 || value > kMaxIndent) return false;
    *indent = value;
    return true;
}

// Parses the arguments after the command name. Options may stand anywhere among
// the arguments; "--" ends them, and "-" alone is an argument (standard input).
// Returns -1 when the command should run, else the exit status.
int parse_options(const Command &command, int argc, char **argv, Options *opts) {
    opts->command = &command;
    opts->indent = command.default_indent;
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            opts->args.push_back(argv[i]);
            continue;
        }
        if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (command.takes_indent && (arg == "--indent" || arg.starts_with("--indent="))) {
            std::string_view value;
            if (arg == "--indent") {
                if (i + 1 == argc) return usage_error(command.usage, "--indent needs a number");
                value = argv[++i];
            } else {
                value = arg.substr(std::strlen("--indent="));
            }
            if (!parse_indent(value, &opts->indent)) {
                return usage_error(command.usage, "--indent takes a number from 0 to " + std::to_string(kMaxIndent) +
                                                      ", not " + quoted(value));
            }
        } else if (command.takes_output && arg == "-o") {
            if (i + 1 == argc) return usage_error(command.usage, "-o needs a file name");
            opts->output = argv[++i];
        } else {
            return usage_error(command.usage, "unknown option " + quoted(arg));
        }
    }
    if (opts->args.size() < command.min_args) return usage_error(command.usage, "missing argument");
    if (opts->args.size() > command.max_args) {
        return usage_error(command.usage, "unexpected argument " + quoted(opts->args[command.max_args]));
    }
    if (opts->output && std::string_view(opts->output) == "-") opts->output = nullptr;
    return -1;
}

/* ---- Input ---------------------------------------------------------------- */

// A parsed document together with the name it is reported under. Text read from
// a stream is parsed in place (tarsel_parse borrows it), so the text is kept here
// and outlives the document: the destructor body frees the document before the
// members are destroyed.
class Input {
  public:
    Input() = default;
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    ~Input() { tarsel_doc_free(doc_); }

    // Reads and parses `path` ("-" is standard input). False, with the reason
    // printed under the file's name, when no document could be made; an invalid
    // document is still a document and is answered true.
    bool load(const char *path) {
        const bool from_stdin = std::string_view(path) == "-";
        name_ = from_stdin ? kStdinName : path;
        if (from_stdin) return load_stream(stdin);
        struct stat st;
        if (stat(path, &st) != 0) return fail(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
        if (!S_ISREG(st.st_mode)) {
            // Pipes and devices (a shell's <(...), /dev/stdin) have no size to
            // read up front, which the library's file reader needs.
            std::FILE *f = std::fopen(path, "rb");
            if (!f) return fail(std::strerror(errno));
            const bool ok = load_stream(f);
            std::fclose(f);
            return ok;
        }
        doc_ = tarsel_read_file(path);
        if (doc_) return true;
        // The reader answers null for every failure; find the reason ourselves.
        if (std::FILE *f = std::fopen(path, "rb")) {
            std::fclose(f);
        } else {
            return fail(std::strerror(errno));
        }
        if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) return fail("larger than 4 GiB");
        return fail("cannot be read (read error or out of memory)");
    }

    const std::string &name() const { return name_; }
    tarsel_doc_t *doc() const { return doc_; }
    bool valid() const { return doc_->is_valid; }

    // "NAME:LINE:COLUMN: MESSAGE" for an invalid document.
    std::string error_line() const {
        size_t line = 1, column = 1;
        locate(doc_->original_json, doc_->json_len, doc_->error_offset, &line, &column);
        return name_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
               tarsel_error_string(doc_->error);
    }

  private:
    bool load_stream(std::FILE *f) {
        struct stat st;
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            text_.reserve(static_cast<size_t>(st.st_size));
        }
        char block[1 << 16];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, f)) > 0) text_.append(block, got);
        if (std::ferror(f)) return fail(std::strerror(errno));
        doc_ = tarsel_parse(text_.data(), text_.size());
        return doc_ ? true : fail(std::strerror(ENOMEM));
    }

    bool fail(const char *reason) {
        std::fprintf(stderr, "tarsel: %s: %s\n", name_.c_str(), reason);
        return false;
    }

    // Line and column, both from 1, of byte `offset`. Lines end at line feeds (a
    // CR LF pair ends one line too); the column counts UTF-8 code points, that
    // is every byte that is not a continuation byte (10xxxxxx).
    static void locate(const char *text, size_t length, size_t offset, size_t *line, size_t *column) {
        if (!text) return;
        const char *end = text + std::min(offset, length);
        const char *line_start = text;
        for (const char *p = text; (p = static_cast<const char *>(std::memchr(p, '\n', end - p))); ++p) {
            ++*line;
            line_start = p + 1;
        }
        for (const char *p = line_start; p < end; ++p) {
            *column += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
        }
    }

    tarsel_doc_t *doc_ = nullptr;
    std::string name_;
    std::string text_;
};

// Loads every input of a document-writing command and prints the parse error of
// the first invalid one. -1 when all are valid documents, else the exit status.
int load_all(Input *inputs, const char *const *paths, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!inputs[i].load(paths[i])) return kExitTrouble;
        if (!inputs[i].valid()) {
            std::fprintf(stderr, "%s\n", inputs[i].error_line().c_str());
            return kExitInvalid;
        }
    }
    return -1;
}

/* ---- Output --------------------------------------------------------------- */

// Serialised text belongs to the caller, released through the document's allocator.
void release_text(const tarsel_doc_t *doc, char *text) {
    if (doc->alloc.free_fn) {
        doc->alloc.free_fn(text, doc->alloc.user_data);
    } else {
        std::free(text);
    }
}

int write_stdout(tarsel_val_t value, int indent) {
    size_t len;
    char *text = tarsel_stringify_val_format_sized(value, indent, &len);
    if (!text) {
        std::fprintf(stderr, "tarsel: cannot serialise the result: %s\n", std::strerror(ENOMEM));
        return kExitTrouble;
    }
    std::fwrite(text, 1, len, stdout);
    std::fputc('\n', stdout);
    release_text(value.doc, text);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tarsel: standard output: %s\n", std::strerror(errno));
        return kExitTrouble;
    }
    return kExitOk;
}

// The library's file output answers only true or false; the system's reason,
// when there is one, is left in errno by the failed open or write.
int write_failure(const char *path, int err) {
    std::fprintf(stderr, "tarsel: %s: cannot write: %s\n", path, err ? std::strerror(err) : "out of memory");
    return kExitTrouble;
}

// Writes `value` to `path` through the library's file output. The library
// writes whole documents, so `value` becomes its document's root first; the
// document is not used again after.
//
// A regular file (or a new one) is replaced only once the whole text is there:
// the text goes to a temporary file in the same directory, renamed into place
// when the library reports it completely written. A symbolic link is followed,
// so the file it names is replaced and the link stays. Anything else that
// exists (a device such as /dev/stdout, a pipe) cannot be replaced by renaming
// and is written directly.
int write_file(const char *path, tarsel_val_t value, int indent) {
    value.doc->root = value;
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        errno = 0;
        if (tarsel_write_file_format(path, value.doc, indent)) return kExitOk;
        return write_failure(path, errno);
    }
    std::string target = path;
    if (exists) {
        char *real = realpath(path, nullptr);
        if (real) target = real;
        std::free(real);
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string temp = dir + "/." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        std::fprintf(stderr, "tarsel: %s: cannot create a temporary file beside it: %s\n", path, std::strerror(errno));
        return kExitTrouble;
    }
    // mkstemp creates the file private (0600); give it the mode of the file it
    // replaces, or of a plain new file under the process's umask.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    close(fd);

    errno = 0;
    if (!tarsel_write_file_format(temp.c_str(), value.doc, indent)) {
        const int err = errno;
        unlink(temp.c_str());
        return write_failure(path, err);
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        std::fprintf(stderr, "tarsel: %s: %s\n", path, std::strerror(err));
        return kExitTrouble;
    }
    return kExitOk;
}

int write_result(const Options &opts, tarsel_val_t value) {
    return opts.output ? write_file(opts.output, value, opts.indent) : write_stdout(value, opts.indent);
}

/* ---- Commands ------------------------------------------------------------- */

int run_check(const Options &opts) {
    std::vector<const char *> paths = opts.args;
    if (paths.empty()) paths.push_back("-");
    int status = kExitOk;
    for (const char *path : paths) {
        Input input;
        if (!input.load(path)) {
            status = kExitTrouble;
        } else if (input.valid()) {
            std::printf("%s: ok\n", input.name().c_str());
        } else {
            std::printf("%s\n", input.error_line().c_str());
            status = std::max(status, kExitInvalid);
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tarsel: standard output: %s\n", std::strerror(errno));
        return kExitTrouble;
    }
    return status;
}

// format and minify: the whole document back, with the command's indentation.
int run_rewrite(const Options &opts) {
    const char *path = opts.args.empty() ? "-" : opts.args[0];
    Input input;
    if (int status = load_all(&input, &path, 1); status >= 0) return status;
    return write_result(opts, input.doc()->root);
}

int run_get(const Options &opts) {
    const char *pointer = opts.args[0];
    const char *path = opts.args.size() > 1 ? opts.args[1] : "-";
    Input input;
    if (int status = load_all(&input, &path, 1); status >= 0) return status;
    const tarsel_val_t value = tarsel_pointer_get(input.doc()->root, pointer);
    if (!tarsel_valid(value)) {
        std::fprintf(stderr, "tarsel: %s: no value at pointer '%s'\n", input.name().c_str(), pointer);
        return kExitInvalid;
    }
    return write_result(opts, value);
}

int run_merge(const Options &opts) {
    if (std::string_view(opts.args[0]) == "-" && std::string_view(opts.args[1]) == "-") {
        return usage_error(opts.command->usage, "standard input can be only one of TARGET and PATCH");
    }
    Input inputs[2];
    if (int status = load_all(inputs, opts.args.data(), 2); status >= 0) return status;
    // The patch lives in its own document, so whatever of it the result needs is
    // copied into the target's document; the result may be a different node
    // from the target's root (a patch that is not an object replaces it).
    const tarsel_val_t result = tarsel_merge_patch(inputs[0].doc()->root, inputs[1].doc()->root);
    if (!tarsel_valid(result)) {
        std::fprintf(stderr, "tarsel: cannot apply the patch: %s\n", std::strerror(ENOMEM));
        return kExitTrouble;
    }
    return write_result(opts, result);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s\n", kGeneralUsage);
        return kExitTrouble;
    }
    const std::string_view first = argv[1];
    if (first == "-h" || first == "--help" || first == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (first == "--version") {
        std::printf("tarsel %s\n", TARSEL_VERSION);
        return kExitOk;
    }
    const Command *command = nullptr;
    for (const Command &c : kCommands) {
        if (c.name == first) command = &c;
    }
    if (!command) return usage_error(kGeneralUsage, "unknown command " + quoted(first));

    Options opts;
    if (int status = parse_options(*command, argc - 2, argv + 2, &opts); status >= 0) return status;
    if (command->name == "check") return run_check(opts);
    if (command->name == "get") return run_get(opts);
    if (command->name == "merge") return run_merge(opts);
    return run_rewrite(opts);
}
