# Caffe's own Python test suite against the project's build of its Python interface
# (included by the Makefile).
#
#   make caffe-python-tests   python/caffe/test/ of Caffe's source, which
#                             scripts/bootstrap-caffe keeps in .deps/caffe-python-tests/
#
# It runs in a pytest process of its own: the project's tests/conftest.py puts the
# recording stand-in for `caffe` first on the search path, and this suite needs the
# real one. test_draw.py is left out: it draws every net definition under models/ and
# examples/ of Caffe's source tree, which it looks for three directories above its own,
# and only the test directory is kept; what it tests (caffe.draw, through pydot and
# graphviz) is not used by netfit.

.PHONY: caffe-python-tests

CAFFE_PYTHON_TESTS := .deps/caffe-python-tests

caffe-python-tests: caffe-deps
	cd $(CAFFE_PYTHON_TESTS) && $(PY27) -m pytest -q -p no:cacheprovider --ignore=test_draw.py .

test: caffe-python-tests

# tests/test_interrupt.py starts the installed netfit-train (with the module under test
# first on PYTHONPATH), in both runs of the suite.
test asan: py27-install
