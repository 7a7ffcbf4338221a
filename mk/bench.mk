# Benchmarks (included by the Makefile; not part of `make test`).
#
#   make bench   the module against the same launcher written in Python (instruction
#                counts under callgrind, wall time) and a training run of the example
#                against `caffe train`; prints one table, also kept in build-bench/report.txt
#
# Targets are reported, never enforced: the command fails only when a measurement cannot
# be made. Everything it makes goes into build-bench/ (callgrind profiles and their
# callgrind_annotate listings in build-bench/callgrind/). BENCH_OPTS passes options to
# bench/run.py, e.g. BENCH_OPTS="--train-runs 5 --train-iters 2000" or "--report-only 1" (the report of the
# last measurements again, measuring nothing).

.PHONY: bench bench-tools bench-engines bench-mpi bench-threads bench-layer-threads bench-pytorch

BENCH_WORK  := $(CURDIR)/build-bench
BENCH_CGCTL := $(BENCH_WORK)/_cgctl.so
BENCH_PYINC ?= /usr/include/python2.7
BENCH_STUB  := $(CURDIR)/tests/fixtures/stub
# Caffe's Python interface in .py27: when it is there, the example's data are made too.
BENCH_CAFFE := $(CURDIR)/.py27/lib/python2.7/site-packages/caffe/_caffe.so
BENCH_OPTS  ?=

bench-tools: | bootstrap
	bench/bootstrap

$(BENCH_CGCTL): bench/calls/cgctl.c | bench-tools
	@mkdir -p $(BENCH_WORK)
	gcc -O2 -shared -fPIC -Wall -I$(BENCH_PYINC) $< -o $@

# $(DIGITS_DATA) comes from mk/caffe.mk.
bench: build bench-tools $(BENCH_CGCTL)
	@if [ -f $(BENCH_CAFFE) ] && [ -n "$(DIGITS_DATA)" ]; then \
	  $(MAKE) --no-print-directory $(DIGITS_DATA) || \
	    echo "bench: the example's data could not be made; the training rows stay pending"; \
	fi
	$(PY27) bench/run.py --python $(PY27) --module-dir $(CURDIR)/build --work $(BENCH_WORK) \
	  --stub-dir $(BENCH_STUB) $(BENCH_OPTS)
	$(MAKE) --no-print-directory bench-engines
	$(MAKE) --no-print-directory bench-mpi

# The engines section alone (bench/training/engines.py): Caffe's CPU layers on oneDNN beside Caffe's
# own code, on CIFAR-10 "quick", AlexNet, GoogLeNet, ResNet-50, MobileNet v2 and the
# convolutional example, one and two pinned cores; its report is also kept in
# build-bench/engines.txt. ENGINES_OPTS passes options, e.g. ENGINES_OPTS="--runs 5
# --iters 400", "--nets resnet50,alexnet" or "--report-only 1".
ENGINES_OPTS ?=
bench-engines: | bench-tools
	@mkdir -p $(BENCH_WORK)
	set -o pipefail; $(PY27) bench/training/engines.py --python $(PY27) --work $(BENCH_WORK) \
	  $(ENGINES_OPTS) | tee $(BENCH_WORK)/engines.txt

# The MPI section alone (bench/training/mpi.py): 1, 2 and 4 ranks of one thread against one
# process of 1, 2 and 4 threads, on one host and on namespaced hosts with delayed links, on
# CIFAR-10 "quick" and the convolutional example; its report is also kept in
# build-bench/mpi.txt. MPI_OPTS passes options, e.g. MPI_OPTS="--runs 5 --cores 0,1,2,3" or
# "--report-only 1". The agreement runs read the example's data ($(DIGITS_DATA), from
# mk/caffe.mk).
MPI_OPTS ?=
bench-mpi: $(DIGITS_DATA) | bench-tools
	@mkdir -p $(BENCH_WORK)
	set -o pipefail; $(PY27) bench/training/mpi.py --python $(PY27) --work $(BENCH_WORK) \
	  $(MPI_OPTS) | tee $(BENCH_WORK)/mpi.txt

# The threads section alone (bench/training/threads.py): the time per iteration of the
# convolutional example, CIFAR-10 "quick" and AlexNet with OMP_NUM_THREADS unset, 1, 2 and
# one per CPU, on the machine as it is and with half its CPUs kept busy; its report is also
# kept in build-bench/threads.txt. Not part of `make bench` (it takes about 20 minutes).
# THREADS_OPTS passes options, e.g. THREADS_OPTS="--rounds 5", "--cpus 0-7" (every run on
# those CPUs, the upper half of them busy) or "--report-only 1".
THREADS_OPTS ?=
bench-threads: | caffe-deps
	@mkdir -p $(BENCH_WORK)
	set -o pipefail; $(PY27) bench/training/threads.py --python $(PY27) --work $(BENCH_WORK) \
	  $(THREADS_OPTS) | tee $(BENCH_WORK)/threads.txt

# Per layer, one pinned CPU against two (bench/training/layer_threads.py): `caffe time` of
# the convolutional example, CIFAR-10 "quick", the MNIST autoencoder, AlexNet and GoogLeNet
# with OMP_NUM_THREADS unset, and the layers slower on two CPUs than on one; its report is
# also kept in build-bench/layer-threads.txt. Not part of `make bench` (about 6 minutes).
# LAYER_THREADS_OPTS passes options, e.g. LAYER_THREADS_OPTS="--cpus 4,5 --rounds 5".
LAYER_THREADS_OPTS ?=
bench-layer-threads: | caffe-deps
	@mkdir -p $(BENCH_WORK)
	set -o pipefail; $(PY27) bench/training/layer_threads.py --work $(BENCH_WORK) \
	  $(LAYER_THREADS_OPTS) | tee $(BENCH_WORK)/layer-threads.txt

# The engines section with PyTorch's rows beside Caffe's (bench/pytorch/torchnet.py): the
# same nets rebuilt in PyTorch, taking turns with Caffe's rows. PyTorch comes from PyPI
# into an environment of its own, $(BENCH_VENV) (Python 3's venv), which only this target
# makes and fills; nothing of the project or of `make test` uses it. PyPI's wheel of
# torch brings the CUDA libraries it links to (about 5 GB in all), though nothing here
# runs on a GPU. ENGINES_OPTS as for bench-engines.
BENCH_VENV  := $(CURDIR)/.bench-venv
BENCH_TORCH ?= torch==2.15.0
$(BENCH_VENV)/torch-stamp:
	python3 -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/pip install -q --disable-pip-version-check $(BENCH_TORCH)
	$(BENCH_VENV)/bin/python -c "import torch; print('PyTorch ' + torch.__version__)"
	echo "$(BENCH_TORCH)" > $@

bench-pytorch: $(BENCH_VENV)/torch-stamp | bench-tools
	@mkdir -p $(BENCH_WORK)
	set -o pipefail; $(PY27) bench/training/engines.py --python $(PY27) --work $(BENCH_WORK) \
	  --pytorch $(BENCH_VENV)/bin/python $(ENGINES_OPTS) | tee $(BENCH_WORK)/engines.txt
