# Thin entry: `make test` sets the machine up, builds, and runs every test.
VENV      := .venv
PYTHON    := $(VENV)/bin/python
CMAKE     := $(VENV)/bin/cmake
CTEST     := $(abspath $(VENV))/bin/ctest
JOBS      ?= $(shell nproc)
GEOS_PREFIX = $(shell cat build/geos-prefix)

CPP_BUILD  := build/cpp
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
WHEEL_BUILD := build/wheel
WHEELHOUSE  := build/wheelhouse
DIST        := dist

.PHONY: all setup cpp asan python wheel test cpp-test asan-test tsan-test python-test wheel-test demo bench clean

all: test

setup:
	./scripts/setup.sh

cpp: setup
	$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_PREFIX_PATH="$(GEOS_PREFIX)" -DPython_EXECUTABLE=$(abspath $(PYTHON)) \
	  -DZONIX_BUILD_PYTHON=OFF -DZONIX_BUILD_TESTS=ON -DZONIX_BUILD_BENCHMARKS=ON
	$(CMAKE) --build $(CPP_BUILD) -j $(JOBS)

asan: setup
	$(CMAKE) -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_PREFIX_PATH="$(GEOS_PREFIX)" -DZONIX_SANITIZE=ON \
	  -DZONIX_BUILD_PYTHON=OFF -DZONIX_BUILD_TESTS=ON -DZONIX_BUILD_BENCHMARKS=OFF
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)

# Installs _zonix with the extras the tests use into the venv; the build tree is kept so a second run only rebuilds what changed.
python: setup
	CMAKE_PREFIX_PATH="$(GEOS_PREFIX)" $(PYTHON) -m pip install --quiet --no-build-isolation \
	  -Cbuild-dir=$(WHEEL_BUILD) ".[io,xarray,plot,dask]"

# dist/: a wheel that carries its own GEOS (auditwheel copies it in under mangled names and points
# the module at it by a relative rpath), and the source distribution. The wheel shares the build
# tree of `make python`: the same configuration, so only the packaging is redone.
wheel: setup
	rm -rf $(WHEELHOUSE) $(DIST)/zonix-*
	CMAKE_PREFIX_PATH="$(GEOS_PREFIX)" $(PYTHON) -m pip wheel --quiet --no-deps --no-build-isolation \
	  -Cbuild-dir=$(WHEEL_BUILD) -w $(WHEELHOUSE) .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair -w $(DIST) $(WHEELHOUSE)/zonix-*.whl
	$(PYTHON) -m build --quiet --sdist --no-isolation --outdir $(DIST) .

cpp-test: cpp
	cd $(CPP_BUILD) && $(CTEST) --output-on-failure -j $(JOBS)

asan-test: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --output-on-failure -j $(JOBS)

# ThreadSanitizer on the processors' tests only, the programs that run threads; after `cpp`, whose
# objects of the statistics layer it reuses.
tsan-test: cpp
	$(CMAKE) -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_PREFIX_PATH="$(GEOS_PREFIX)" -DZONIX_TSAN=ON \
	  -DZONIX_BUILD_PYTHON=OFF -DZONIX_BUILD_TESTS=ON -DZONIX_BUILD_BENCHMARKS=OFF
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target processor_test processor_threads_test
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 $(CTEST) --output-on-failure -R '^processor'

python-test: python
	$(PYTHON) -m pytest -q

# Installs the wheel where no GEOS and no build tree can be found and compares its output with
# the source build's.
wheel-test: wheel python
	./scripts/check_wheel.sh

# Static checks of the package, by the rules of pyproject.toml: ruff, mypy, and no private name
# or cycle in the imports between its modules.
.PHONY: lint
lint: python
	$(VENV)/bin/ruff check python/zonix
	$(VENV)/bin/mypy
	$(PYTHON) scripts/check_imports.py python/zonix

test:
	$(MAKE) lint
	$(MAKE) cpp-test
	$(MAKE) asan-test
	$(MAKE) tsan-test
	$(MAKE) python-test
	$(MAKE) wheel-test

# The main job on the bundled sample data: a table of statistics per basin on standard output,
# and nothing else there (the setup's output goes to standard error), so that `make demo > out.csv`
# writes the table alone.
demo:
	@$(MAKE) --no-print-directory python >&2
	@$(VENV)/bin/zonix -r dem=data/sample/elevation.tif -w pop=data/sample/population.tif \
	  -v data/sample/basins.gpkg -s count -s "mean(dem)" -s "max(dem)" -s "quantile(dem,q=0.9)" \
	  -s "weighted_mean(dem,pop)" --include-col id --include-col name

bench: cpp
	@for b in $(CPP_BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The benchmarks built as the wheel is built (Release), so the figures are those users get.
BENCH_BUILD := build/bench-release
.PHONY: bench-release
bench-release: setup
	$(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_PREFIX_PATH="$(GEOS_PREFIX)" -DPython_EXECUTABLE=$(abspath $(PYTHON)) \
	  -DZONIX_BUILD_PYTHON=OFF -DZONIX_BUILD_TESTS=OFF -DZONIX_BUILD_BENCHMARKS=ON
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# Coverage-guided fuzzing, not part of `make test`: `make fuzz SECONDS=600` runs every harness of
# fuzz/ at once for that long (libFuzzer on stat descriptors and geometry input into both
# processors, atheris on read_window results), installing clang and atheris on first use.
SECONDS ?= 600
.PHONY: fuzz
fuzz: python
	JOBS=$(JOBS) ./fuzz/run.sh $(SECONDS)

clean:
	rm -rf $(CPP_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(WHEEL_BUILD) $(WHEELHOUSE) $(DIST)
