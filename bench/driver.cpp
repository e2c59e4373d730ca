// The benchmark driver: tarsel_bench [options] FILE_OR_FOLDER...
//
// Adding measurements. Put a file bench/bench_<family>.cpp beside this one (the
// build compiles every bench_*.cpp into the program) and register, as static
// objects, the contenders of your family and the ratios it should print:
//
//   const bench::Contender mine("parse", "tarsel_parse", [](const bench::Input &in) -> bench::Iteration {
//       // untimed preparation here; the returned function is one timed run
//       return [&in] { ...; return result_is_right; };
//   });
//   const bench::Contender peer("parse", "simdjson_dom", bench::simdjson_dom());
//   const bench::Ratio ratio("parse", "parse/simdjson", "tarsel_parse", "simdjson_dom");
//
// Nothing here needs editing. bench.h has the registry and the shared peers.
//
// How a measurement runs. Every (contender, file) measurement of a round is a
// fresh process: the driver runs this program again with --measure, so no run
// inherits another's heap, caches or page mappings. A round measures every
// contender of the family once, in an order that rotates from round to round;
// results are medians over the rounds, and a ratio is the median of the
// per-round ratios, so both sides of a ratio ran under the same conditions.
// Inside the measuring process the contender is set up, warmed up, then run
// repeatedly for the time budget (processor time of the measuring thread, so
// that a busy machine's other work does not count); it reports its median run
// (its fastest with --best). Throughput is
// input bytes per second, in MB/s (10^6 bytes), unless the family counts other
// bytes (bench::Throughput).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {
namespace {

struct ContenderEntry {
    std::string family, name;
    Setup setup;
};
struct RatioEntry {
    std::string family, label, numerator, denominator;
};
struct ThroughputEntry {
    std::string family, what;
    ByteCount bytes;
};

// Function-local so that registration from other files' static objects never
// runs before the registry exists.
std::vector<ContenderEntry> &contenders() {
    static std::vector<ContenderEntry> all;
    return all;
}
std::vector<RatioEntry> &ratios() {
    static std::vector<RatioEntry> all;
    return all;
}
std::vector<ThroughputEntry> &throughputs() {
    static std::vector<ThroughputEntry> all;
    return all;
}

// What a family's MB/s count; null for the input's bytes.
const ThroughputEntry *throughput_of(const std::string &family) {
    for (const auto &t : throughputs()) {
        if (t.family == family) return &t;
    }
    return nullptr;
}

}  // namespace

Contender::Contender(const char *family, const char *name, Setup setup) {
    contenders().push_back({family, name, std::move(setup)});
}

Ratio::Ratio(const char *family, const char *label, const char *numerator, const char *denominator) {
    ratios().push_back({family, label, numerator, denominator});
}

Throughput::Throughput(const char *family, const char *what, ByteCount bytes) {
    throughputs().push_back({family, what, std::move(bytes)});
}

namespace {

struct Options {
    int rounds = 5;
    int time_ms = 200;
    bool best = false;                  // report each process's fastest run instead of its median run
    std::set<std::string> families;     // empty: all
    std::set<std::string> contenders;   // empty: all
    std::vector<std::string> patterns;  // file-name substrings; empty: all
    std::vector<std::string> paths;
};

bool read_file(const std::string &path, std::string &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Child side: prints "ok MB/s", "skip" or "fail reason" on one line.
int measure(const std::string &family, const std::string &name, const std::string &path, int time_ms) {
    const ContenderEntry *entry = nullptr;
    for (const auto &c : contenders()) {
        if (c.family == family && c.name == name) entry = &c;
    }
    if (!entry) {
        std::printf("fail unknown contender\n");
        return 1;
    }
    Input input;
    input.name = std::filesystem::path(path).filename().string();
    if (!read_file(path, input.text)) {
        std::printf("fail cannot read %s\n", path.c_str());
        return 1;
    }
    Iteration run = entry->setup(input);
    if (!run) {
        std::printf("skip\n");
        return 0;
    }
    // Runs are timed in processor time of this thread: on a machine shared with
    // other work, time spent descheduled would otherwise count as ours.
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double budget = time_ms * 1e-3;
    const double warm_up = now();
    for (int n = 0; n < 2 || now() - warm_up < budget / 5; n++) {
        if (!run()) {
            std::printf("fail wrong result\n");
            return 1;
        }
    }
    std::vector<double> seconds;
    const double start = now();
    while (seconds.size() < 5 || (now() - start < budget && seconds.size() < 1000000)) {
        const double a = now();
        const bool ok = run();
        const double b = now();
        if (!ok) {
            std::printf("fail wrong result\n");
            return 1;
        }
        // A sample of zero or negative length (seen on a virtual machine, whose
        // thread clock can stall or step back) measures nothing.
        if (b > a) seconds.push_back(b - a);
    }
    const double best = *std::min_element(seconds.begin(), seconds.end());
    const ThroughputEntry *counted = throughput_of(family);
    const double mb = static_cast<double>(counted ? counted->bytes(input) : input.text.size()) / 1e6;
    std::printf("ok %.3f %.3f\n", mb / median(seconds), mb / best);
    return 0;
}

// Parent side: runs one measurement in a fresh process. Empty when it was
// skipped or failed (a failure is reported on stderr).
std::optional<double> spawn_measure(const std::string &family, const std::string &name, const std::string &path,
                                    int time_ms, bool best) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const std::string budget = std::to_string(time_ms);
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        const char *argv[] = {"tarsel_bench", "--measure",    family.c_str(), name.c_str(),
                              path.c_str(),   budget.c_str(), nullptr};
        execv("/proc/self/exe", const_cast<char *const *>(argv));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream line(out);
    std::string word;
    line >> word;
    if (word == "ok") {
        double median_run = 0, best_run = 0;
        if (line >> median_run >> best_run) return best ? best_run : median_run;
    }
    if (word != "skip") {
        std::fprintf(stderr, "%s/%s on %s: %s\n", family.c_str(), name.c_str(), path.c_str(),
                     out.empty() ? "no result (crashed?)" : out.c_str());
    }
    return std::nullopt;
}

std::vector<std::string> input_files(const std::vector<std::string> &paths, const std::vector<std::string> &patterns) {
    std::vector<std::string> files;
    for (const auto &p : paths) {
        if (std::filesystem::is_directory(p)) {
            std::vector<std::string> found;
            for (const auto &e : std::filesystem::directory_iterator(p)) {
                if (e.is_regular_file() && e.path().extension() == ".json") found.push_back(e.path().string());
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(p);
        }
    }
    if (patterns.empty()) return files;
    std::vector<std::string> kept;
    for (const auto &f : files) {
        const std::string base = std::filesystem::path(f).filename().string();
        for (const auto &pat : patterns) {
            if (base.find(pat) != std::string::npos) {
                kept.push_back(f);
                break;
            }
        }
    }
    return kept;
}

std::string cell(std::optional<double> v, const char *suffix = "") {
    if (!v) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f%s", *suffix ? 2 : 0, *v, suffix);
    return buf;
}

void run_family(const std::string &family, const std::vector<std::string> &files, const Options &opt) {
    std::vector<std::string> names;
    for (const auto &c : contenders()) {
        if (c.family == family && (opt.contenders.empty() || opt.contenders.count(c.name))) names.push_back(c.name);
    }
    std::vector<RatioEntry> cols;
    for (const auto &r : ratios()) {
        if (r.family == family && std::count(names.begin(), names.end(), r.numerator) &&
            std::count(names.begin(), names.end(), r.denominator)) {
            cols.push_back(r);
        }
    }
    if (names.empty()) return;

    const ThroughputEntry *counted = throughput_of(family);
    std::printf(
        "\n== %s: MB/s of %s, %s run of each process, median of %d rounds (one process per measurement);\n"
        "   ratios are medians of per-round ratios\n",
        family.c_str(), counted ? counted->what.c_str() : "input", opt.best ? "fastest" : "median", opt.rounds);
    std::printf("%-22s %9s", "file", "KB");
    for (const auto &n : names) std::printf(" %*s", static_cast<int>(std::max<size_t>(n.size(), 9)), n.c_str());
    for (const auto &r : cols)
        std::printf(" %*s", static_cast<int>(std::max<size_t>(r.label.size(), 7)), r.label.c_str());
    std::printf("\n");
    std::fflush(stdout);

    for (const auto &file : files) {
        // results[name][round]; a round with a missing value drops out of ratios.
        std::map<std::string, std::vector<std::optional<double>>> results;
        for (int round = 0; round < opt.rounds; round++) {
            for (size_t k = 0; k < names.size(); k++) {
                const std::string &name = names[(k + static_cast<size_t>(round)) % names.size()];
                results[name].push_back(spawn_measure(family, name, file, opt.time_ms, opt.best));
            }
        }
        // A file that no contender of the family applies to gets no row.
        bool any = false;
        for (const auto &[name, rounds] : results) {
            for (const auto &v : rounds) any = any || v.has_value();
        }
        if (!any) continue;
        const std::string base = std::filesystem::path(file).filename().string();
        std::printf("%-22s %9.0f", base.c_str(), static_cast<double>(std::filesystem::file_size(file)) / 1024.0);
        for (const auto &n : names) {
            std::vector<double> ok;
            for (const auto &v : results[n]) {
                if (v) ok.push_back(*v);
            }
            std::optional<double> m;
            if (!ok.empty()) m = median(ok);
            std::printf(" %*s", static_cast<int>(std::max<size_t>(n.size(), 9)), cell(m).c_str());
        }
        for (const auto &r : cols) {
            std::vector<double> per_round;
            for (int round = 0; round < opt.rounds; round++) {
                const auto &a = results[r.numerator][static_cast<size_t>(round)];
                const auto &b = results[r.denominator][static_cast<size_t>(round)];
                if (a && b && *b > 0) per_round.push_back(*a / *b);
            }
            std::optional<double> m;
            if (!per_round.empty()) m = median(per_round);
            std::printf(" %*s", static_cast<int>(std::max<size_t>(r.label.size(), 7)), cell(m, "x").c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: tarsel_bench [--rounds N] [--time-ms MS] [--best] [--family F]... [--contender C]...\n"
                 "                    [--file SUBSTRING]... [--list] FILE_OR_FOLDER...\n");
    return 2;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
    using namespace bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "--measure") return measure(args[1], args[2], args[3], std::stoi(args[4]));

    Options opt;
    bool list = false;
    for (size_t k = 0; k < args.size(); k++) {
        const std::string &a = args[k];
        const bool has_value = k + 1 < args.size();
        if (a == "--list") {
            list = true;
        } else if (a == "--best") {
            opt.best = true;
        } else if (a == "--rounds" && has_value) {
            opt.rounds = std::max(1, std::atoi(args[++k].c_str()));
        } else if (a == "--time-ms" && has_value) {
            opt.time_ms = std::max(1, std::atoi(args[++k].c_str()));
        } else if (a == "--family" && has_value) {
            opt.families.insert(args[++k]);
        } else if (a == "--contender" && has_value) {
            opt.contenders.insert(args[++k]);
        } else if (a == "--file" && has_value) {
            opt.patterns.push_back(args[++k]);
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            opt.paths.push_back(a);
        }
    }
    std::set<std::string> families;
    for (const auto &c : contenders()) families.insert(c.family);
    if (list) {
        for (const auto &f : families) {
            std::printf("%s:", f.c_str());
            for (const auto &c : contenders()) {
                if (c.family == f) std::printf(" %s", c.name.c_str());
            }
            std::printf("\n");
        }
        return 0;
    }
    if (opt.paths.empty()) return usage();
    const std::vector<std::string> files = input_files(opt.paths, opt.patterns);
    if (files.empty()) {
        std::fprintf(stderr, "tarsel_bench: no input files\n");
        return 1;
    }
    for (const auto &f : families) {
        if (opt.families.empty() || opt.families.count(f)) run_family(f, files, opt);
    }
    return 0;
}
