# The project's commands. `make train` and `make test` each do all set-up first.
SHELL := /bin/bash
PY27  := $(CURDIR)/.py27/bin/python
JOBS  ?= $(shell nproc)

.PHONY: all bootstrap build test train clean
all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

# The whole suite on the release interpreter: the reference-count harness runs from it
# under python2.7-dbg, and the tests marked `caffe` train through the real Caffe (the
# mk/ files add the set-up they need as prerequisites).
test: build
	$(PY27) -m pytest -q tests

clean:
	rm -rf build build-*

-include mk/*.mk
