# The digits example on the real Caffe (included by the Makefile, which defines caffe-deps).
#
#   make train        all set-up, then trains examples/prototxt/$(TRAIN_NET) on the CPU,
#                     keeps its log, draws its learning curves and reports the test
#                     accuracy of the final snapshot
#
# Caffe resolves the paths in a solver or net definition against its working directory:
# everything here runs from the project root.

.PHONY: train example-picture py27-install

PIP27      := $(CURDIR)/.py27/bin/pip
# The project's `caffe` tool (scripts/bootstrap-caffe builds it into caffe_prefix of
# scripts/lib/installer.sh).
CAFFE      := .deps/caffe/bin/caffe
TRAIN_NET  ?= digits_conv
TRAIN_ROOT := examples
SOLVER     := $(TRAIN_ROOT)/prototxt/$(TRAIN_NET)/solver.prototxt
# Read from the solver definition: the net, the last iteration and the snapshot prefix.
solver_field = $(shell sed -n 's/^$(1): *"\{0,1\}\([^"]*\)"\{0,1\} *$$/\1/p' $(SOLVER))
FINAL_SNAPSHOT = $(call solver_field,snapshot_prefix)_iter_$(call solver_field,max_iter).caffemodel

# The 8x8 digits of scikit-learn as HDF5 files for Caffe (examples/data/ is not tracked).
DIGITS_DATA := examples/data/digits/train.txt examples/data/digits/test.txt
$(DIGITS_DATA) &: scripts/data/digits_to_hdf5.py | caffe-deps
	$(PY27) scripts/data/digits_to_hdf5.py examples/data/digits

# `pip install .` into .py27, again whenever what it builds from has changed (the stamp
# lives in .py27, so a new environment gets the module again).
PIP_STAMP := .py27/netfit-pip-install.stamp
$(PIP_STAMP): setup.py MANIFEST.in scripts/netfit-train $(shell find src -type f 2>/dev/null) | caffe-deps
	$(PIP27) install -q --no-index --no-python-version-warning --no-warn-script-location .
	@touch $@
py27-install: $(PIP_STAMP)

# The whole training log (the launcher's lines and Caffe's glog lines, as the terminal
# shows them) is kept in out/<net>-train.log and drawn as out/<net>-curves.png; nothing
# tracked is written. The README's picture, examples/digits_conv-curves.png, is that
# picture of the default net, copied there by `make example-picture` (a change to the
# tracked file is a change to commit, so only that target makes it).
# The training's threads are Caffe's choice, or OMP_NUM_THREADS of the environment (the
# README's "Threads").
TRAIN_LOG := out/$(TRAIN_NET)-train.log
CURVES    := out/$(TRAIN_NET)-curves.png
train: caffe-deps $(DIGITS_DATA) $(PIP_STAMP)
	@mkdir -p out
	set -o pipefail; PYTHONUNBUFFERED=1 GLOG_logtostderr=1 .py27/bin/netfit-train --cpu 1 --root $(TRAIN_ROOT) --net $(TRAIN_NET) 2>&1 | tee -i $(TRAIN_LOG)
	scripts/log/plot-log $(TRAIN_LOG) $(CURVES)
	@echo "Test accuracy of $(FINAL_SNAPSHOT) (caffe test, the whole test set):"
	@set -o pipefail; GLOG_logtostderr=1 $(CAFFE) test -model $(call solver_field,net) \
	  -weights $(FINAL_SNAPSHOT) -iterations $(call solver_field,test_iter) 2>&1 \
	  | tee out/$(TRAIN_NET)-test.log | grep -E '\] accuracy = '

example-picture:
	$(MAKE) --no-print-directory train TRAIN_NET=digits_conv
	cp out/digits_conv-curves.png examples/digits_conv-curves.png

# Caffe's own C++ test suite (src/caffe/test/ of the patched source tree that
# scripts/bootstrap-caffe keeps in .deps/caffe-src, built in its CMake build there), run as
# Debian runs its caffe-gtest: from the top of the source tree, whose test data it reads,
# without the GPU tests, and against the project's installed libcaffe (LD_LIBRARY_PATH
# comes before the test binary's rpath to the build's copy). Not part of `make test`: the
# suite's compile alone takes minutes.
CAFFE_SRC := $(CURDIR)/.deps/caffe-src
.PHONY: caffe-cpp-tests
caffe-cpp-tests: caffe-deps
	cmake --build $(CAFFE_SRC)/build --target test.testbin -j $(JOBS)
	cd $(CAFFE_SRC)/tree && LD_LIBRARY_PATH=$(CURDIR)/.deps/caffe/lib \
	  $(CAFFE_SRC)/build/test/test.testbin --gtest_filter=-*GPU*
