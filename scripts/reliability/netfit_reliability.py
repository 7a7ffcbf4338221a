"""pytest plugin of the reliability runs: ``-p netfit_reliability`` (this folder on PYTHONPATH).

Two environment variables, both optional:

NETFIT_BUILD_DIR
    the folder whose netfit.so / netfit_d.so / version-*/netfit.so the suite tests
    (default: build/). The sanitizer run points it at build-asan/. Where the test
    helpers already honour the variable this changes nothing; otherwise their paths
    are repointed here before the suite's conftest reads them.

NETFIT_GC_THRESHOLD
    ``gc.set_threshold(N)`` for the whole run, set again before every test (a test
    may change it), e.g. 1 for a collection at nearly every allocation.
"""

import gc
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(os.path.dirname(_HERE))
_HELPERS = os.path.join(_ROOT, 'tests', 'fixtures', 'helpers')


def _gc_threshold():
    text = os.environ.get('NETFIT_GC_THRESHOLD', '').strip()
    return int(text) if text else None


def _repoint_build(build):
    if _HELPERS not in sys.path:
        sys.path.insert(0, _HELPERS)
    import netfit_testing as nt
    if os.path.realpath(nt.BUILD) == os.path.realpath(build):
        return
    old_build, old_path = nt.BUILD, tuple(nt.DEFAULT_CHILD_PATH)
    new_path = tuple(build if p == old_build else p for p in old_path)
    nt.BUILD = build
    nt.MODULE_SO = os.path.join(build, 'netfit.so')
    nt.DEBUG_SO = os.path.join(build, 'netfit_d.so')
    nt.DEFAULT_CHILD_PATH = new_path
    # Default arguments were bound when the helpers were imported: repoint them too.
    replace = {old_path: new_path, os.path.join(old_build, 'netfit.so'): nt.MODULE_SO}
    for fn in vars(nt).values():
        defaults = getattr(fn, '__defaults__', None)
        if callable(fn) and defaults:
            fn.__defaults__ = tuple(replace.get(d, d) if isinstance(d, (tuple, str)) else d
                                    for d in defaults)


# At import: pytest imports -p plugins before it loads the suite's conftest, which reads
# the helpers' paths as it is imported.
if os.environ.get('NETFIT_BUILD_DIR'):
    _repoint_build(os.path.abspath(os.environ['NETFIT_BUILD_DIR']))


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
