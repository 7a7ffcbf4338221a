"""pytest plugin of the reliability runs: ``-p netfit_reliability`` (this folder on PYTHONPATH).

Two environment variables, both optional:

NETFIT_BUILD_DIR
    the folder whose netfit.so / netfit_d.so / version-*/netfit.so the suite tests
    (default: build/). The sanitizer run points it at build-asan/. The test helpers
    (tests/fixtures/helpers/netfit_testing.py) read it themselves; this plugin only
    names the build in the report header.

NETFIT_GC_THRESHOLD
    ``gc.set_threshold(N)`` for the whole run, set again before every test (a test
    may change it), e.g. 1 for a collection at nearly every allocation.
"""

import gc
import os


def _gc_threshold():
    text = os.environ.get('NETFIT_GC_THRESHOLD', '').strip()
    return int(text) if text else None


def pytest_configure(config):
    threshold = _gc_threshold()
    if threshold is not None:
        gc.set_threshold(threshold)


def pytest_report_header(config):
    lines = []
    build = os.environ.get('NETFIT_BUILD_DIR')
    if build:
        lines.append('netfit build: %s' % os.path.abspath(build))
    threshold = _gc_threshold()
    if threshold is not None:
        lines.append('gc threshold: %r' % (gc.get_threshold(),))
    return lines


def pytest_runtest_setup(item):
    threshold = _gc_threshold()
    if threshold is not None:
        gc.set_threshold(threshold)
