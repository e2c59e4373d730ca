# Task commands. `make run` and `make test` set everything up on a fresh machine.
PY      := .venv/bin/python
CMAKE   := .venv/bin/cmake
CTEST   := .venv/bin/ctest
CLANG_FORMAT := .venv/bin/clang-format
JOBS    ?= 2
CONFIGURE = $(CMAKE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
            -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
CXX_SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.h' '*.cpp' '*.c' 2>/dev/null)
PY_SOURCES  = tests/python bench tools fuzz python cli

.PHONY: setup build build-asan run test test-native test-asan test-python test-fuzz test-valgrind fuzz lint format bench bench-constructs bench-python bench-cli clean

setup:
	@bash tools/setup.sh

build: setup
	@$(CONFIGURE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARSEL_BUILD_TESTS=ON -DTARSEL_BUILD_PYTHON=ON \
	  -DTARSEL_BUILD_BENCH=ON >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

build-asan: setup
	@$(CONFIGURE) -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARSEL_BUILD_TESTS=ON \
	  -DTARSEL_SANITIZE=address,undefined,float-cast-overflow >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS)

# The main job: the version line of the Python module, then the command-line tool
# on the bundled sample documents: check (one is invalid), format, get and merge; last,
# the parse report of each sample (validity, error and byte offset, node count).
run: build
	@PYTHONPATH=build $(PY) tools/demo.py
	@cli/demo.sh build/cli/tarsel samples
	@build/tools/tarsel_samples samples

test-native: build
	cd build && ../$(CTEST) --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ../$(CTEST) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=build $(PY) -m pytest -q

lint: setup
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)
	$(PY) -m ruff check $(PY_SOURCES)
	$(PY) -m ruff format --check $(PY_SOURCES)

format: setup
	$(CLANG_FORMAT) -i $(CXX_SOURCES)
	$(PY) -m ruff format $(PY_SOURCES)

# The libFuzzer targets, briefly (FUZZ_SECONDS each); `make fuzz` runs them for ten minutes each.
FUZZ_SECONDS ?= 10
test-fuzz: setup
	tools/fuzz.sh $(FUZZ_SECONDS)

fuzz: setup
	tools/fuzz.sh 600

# The C++ tests once more under valgrind's memcheck (a separate, slower command).
test-valgrind: build
	tools/valgrind.sh build

# The native library against its peers on the corpus files, each measurement in its own
# process; bench/driver.cpp says how to add measurements.
CORPUS ?= ../shared/corpus
bench: build
	build/bench/tarsel_bench $(CORPUS)
	build/bench/tarsel_parse_memory $(CORPUS)/*.json

# The parse family on generated documents that each repeat one kind of construct,
# to tell which construct a gap on a corpus file comes from.
bench-constructs: build
	$(PY) bench/constructs.py build/constructs
	build/bench/tarsel_bench --family parse build/constructs

# The Python module against orjson, msgspec, pysimdjson, ujson and json on the corpus files:
# speed of parsing, of reading deep fields and of a full walk, and memory held.
bench-python: build
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-bench.txt
	PYTHONPATH=build $(PY) bench/bench_python.py $(CORPUS)

# The command-line tool against jq and python -m json.tool, whole processes timed, on
# gsoc-2018.json and a generated 100 MB document.
bench-cli: build
	$(PY) bench/bench_cli.py --tarsel build/cli/tarsel --corpus $(CORPUS)

# Every test: C++ tests, the same under AddressSanitizer and UBSan, formatting, pytest,
# and a short run of every fuzz target.
test: test-native test-asan lint test-python test-fuzz

clean:
	rm -rf build build-asan build-*
