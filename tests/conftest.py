"""Fixtures of netfit's tests.

In-process tests import the built module from build/ with the recording Caffe
double of tests/fixtures/stub in place of Caffe; whatever must start from a
fresh import (load failures, the version warning, the end of a function) runs
in a child interpreter.
"""

import functools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fixtures', 'helpers'))

import netfit_testing as nt  # noqa: E402

for _path in (nt.HELPERS, nt.STUB, nt.BUILD):
    if _path in sys.path:
        sys.path.remove(_path)
sys.path[:0] = [nt.BUILD, nt.STUB, nt.HELPERS]


def require_build(path=nt.MODULE_SO):
    if not os.path.exists(path):
        pytest.fail(nt.missing_build_message(path), pytrace=False)


@pytest.fixture
def built():
    """Fails the test, with a clear message, when the module has not been built."""
    require_build()


@pytest.fixture(scope='session')
def real_caffe():
    """Skips when .py27 has no real Caffe; fails instead under CI, where it must be there."""
    nt.require_py27_import('caffe')


@pytest.fixture
def stub():
    """The recording Caffe double, reset before and after the test."""
    import caffe
    assert hasattr(caffe, 'calls') and hasattr(caffe, 'reset'), (
        'caffe is not the test double of tests/fixtures/stub: %r' % (caffe,))
    caffe.reset()
    yield caffe
    caffe.reset()


@pytest.fixture
def nf(built, stub):
    """The built module, loaded over the Caffe double."""
    import netfit
    assert os.path.realpath(netfit.__file__) == os.path.realpath(nt.MODULE_SO), netfit.__file__
    assert netfit.caffe is stub
    return netfit


@pytest.fixture
def argv(monkeypatch):
    """argv(*options) makes the process's command line ``netfit OPTIONS...``."""
    def set_argv(*options):
        monkeypatch.setattr(sys, 'argv', ['netfit'] + list(options))
    set_argv()
    return set_argv


@pytest.fixture
def child(built, tmpdir):
    """child(code, **kw) runs code in a fresh interpreter (see netfit_testing.run_child)."""
    return functools.partial(nt.run_child, workdir=str(tmpdir))


@pytest.fixture
def child_value(built, tmpdir):
    """child_value(code, **kw) runs code in a child and returns the one value it emit()s."""
    return functools.partial(nt.child_value, workdir=str(tmpdir))


@pytest.fixture
def solver_tree(tmpdir):
    """solver_tree(net, max_iter) writes ROOT/prototxt/NET/solver.prototxt; returns (root, path)."""
    def make(net='lenet', max_iter=7):
        root = tmpdir.join('models')
        definition = root.join('prototxt', net, 'solver.prototxt')
        definition.write('net: "train_val.prototxt"\nbase_lr: 0.01\nmax_iter: %d\n' % max_iter,
                         ensure=True)
        return str(root), str(definition)
    return make
