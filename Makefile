# The project's commands. `make train` and `make test` each do all set-up first.
SHELL := /bin/bash
PY27  := $(CURDIR)/.py27/bin/python
PYDBG := /usr/bin/python2.7-dbg
JOBS  ?= $(shell nproc)

.PHONY: all bootstrap build test train clean
all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

# Unit tests on the release interpreter (the reference-count harness runs inside them
# under python2.7-dbg), then everything marked for the real Caffe.
test: build
	$(PY27) -m pytest -q tests

clean:
	rm -rf build build-*

-include mk/*.mk
