# The project's commands. `make train` and `make test` each do all set-up first.
SHELL := /bin/bash
PY27  := $(CURDIR)/.py27/bin/python
JOBS  ?= $(shell nproc)
# The thread counts of Caffe's CPU work are Caffe's choice (the README's "Threads"): a pool
# of the CPUs the process may run on, used by the layers whose work repays it; an
# OMP_NUM_THREADS of the environment sets one count for every layer instead.

.PHONY: all bootstrap caffe-deps build format-check test caffe-python-tests clean
all: build

# --- Set-up ---------------------------------------------------------------------------------
# Each installer installs only what is missing and returns in about a second when all of it
# is there; packages and versions are in scripts/lib/pins.sh, the logs of long steps in
# .deps/logs/. caffe-deps waits for bootstrap (order-only), so that under -j only one of
# them runs apt at a time.
#
#   bootstrap    toolchain, CPython 2.7 and its debug build, .py27 with NumPy, pytest and
#                hypothesis (scripts/bootstrap)
#   caffe-deps   Caffe built from Debian's source for Python 2.7 (libcaffe and its tools
#                in .deps/caffe), on OpenBLAS's OpenMP build, and its Python interface in .py27
#                (scripts/bootstrap-caffe, with JOBS compile jobs; `scripts/bootstrap
#                caffe` runs both)
bootstrap:
	scripts/bootstrap

caffe-deps: | bootstrap
	JOBS=$(JOBS) scripts/bootstrap-caffe

build: bootstrap
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

# The C++ sources (the module's, the fault injector's, and the project's files of Caffe's
# tree under caffe/) as .clang-format lays them out (caffe/.clang-format: Caffe's own
# style): fails, naming each place, when a file differs from that layout. `clang-format
# -i FILE` lays a file out. (clang-format comes with bootstrap.)
FORMATTED := $(sort $(shell find src caffe -name '*.cpp' -o -name '*.hpp')) \
             $(wildcard tests/fixtures/faults/*.cpp)
format-check: | bootstrap
	clang-format --dry-run --Werror $(FORMATTED)

# The whole suite on the release interpreter. What it needs: the C++ sources laid out as
# .clang-format says (format-check), the module (build, which brings .py27 with pytest
# and hypothesis), the real Caffe for the tests marked `caffe` (caffe-deps), the installed
# netfit-train that the interrupt tests start (py27-install, in mk/caffe.mk), and, first,
# Caffe's own Python tests against the project's build of its Python interface
# (caffe-python-tests). The reference-count harness runs from it under python2.7-dbg.
test: format-check build caffe-deps py27-install caffe-python-tests
	$(PY27) -m pytest -q tests

# Caffe's own Python test suite (python/caffe/test/ of Caffe's source, which
# scripts/bootstrap-caffe keeps in .deps/caffe-python-tests/), in a pytest process of its
# own: tests/conftest.py puts the recording stand-in for `caffe` first on the search path,
# and this suite needs the real one. test_draw.py is left out: it draws every net
# definition under models/ and examples/ of Caffe's source tree, which it looks for three
# directories above its own, and only the test directory is kept; what it tests
# (caffe.draw, through pydot and graphviz) is not used by netfit.
caffe-python-tests: caffe-deps
	cd .deps/caffe-python-tests && $(PY27) -m pytest -q -p no:cacheprovider --ignore=test_draw.py .

clean:
	rm -rf build build-*

# Training the example, the reliability runs and the benchmark. caffe.mk comes first: the
# other two use the example's data that it defines.
include mk/caffe.mk mk/reliability.mk mk/bench.mk
