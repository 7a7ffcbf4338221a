# Reliability runs (included by the Makefile).
#
#   make asan            the whole pytest suite against build-asan/netfit.so (AddressSanitizer
#                        and UndefinedBehaviorSanitizer), the runtimes preloaded into the
#                        interpreter; fails on a failing test or on any sanitizer report
#   make valgrind        memcheck over the unit suite and over a whole training run of the
#                        digits example through the real Caffe (valgrind-unit, valgrind-example)
#   make fuzz-long       the property tests with more than 100,000 generated calls
#   make gc-stress       the unit suite with gc.set_threshold(1) for every test
#
# Logs and reports go to out/asan/ and out/valgrind/; scripts/reliability/ has the scripts
# and the suppression files, each entry with its reason.

.PHONY: reliability-deps reliability-sanitizer-deps asan valgrind valgrind-unit \
        valgrind-example fuzz-long gc-stress

RELIABILITY := scripts/reliability

# After bootstrap and caffe-deps, so that under -j only one of them runs apt at a time.
# (hypothesis, which the property tests need, comes with bootstrap.)
reliability-sanitizer-deps: | bootstrap caffe-deps
	$(RELIABILITY)/deps sanitizers
reliability-deps: | bootstrap caffe-deps
	$(RELIABILITY)/deps

asan: build reliability-sanitizer-deps caffe-deps py27-install
	$(RELIABILITY)/asan

valgrind: valgrind-unit valgrind-example
valgrind-unit: build reliability-deps
	$(RELIABILITY)/valgrind unit
valgrind-example: build reliability-deps caffe-deps $(DIGITS_DATA) py27-install
	$(RELIABILITY)/valgrind example

fuzz-long: build
	NETFIT_HYPOTHESIS_PROFILE=fuzz-long $(PY27) -m pytest -q -p no:cacheprovider \
	  tests/test_properties.py

gc-stress: build
	NETFIT_GC_THRESHOLD=1 PYTHONPATH=$(CURDIR)/$(RELIABILITY) $(PY27) -m pytest \
	  -p netfit_reliability -p no:cacheprovider -m 'not caffe' tests \
	  --ignore tests/test_real_caffe.py --ignore tests/test_install.py \
	  --deselect tests/test_gc.py::test_unit_suite_with_a_collection_at_every_allocation
