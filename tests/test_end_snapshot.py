"""The end-of-training snapshot: after `step`, `run` asks the solver for the snapshot that
Caffe's own full solve writes at the end (Solver::Solve):

    if param.snapshot_after_train and (not param.snapshot or solver.iter % param.snapshot):
        solver.snapshot()

A solver parameter without snapshot_after_train asks for none, and the run is what it was
without this statement; any other failure leaves `run` at this statement's line.
"""

import sys

import pytest

import netfit_testing as nt
from netfit_testing import entry
from standins import Args, AttributeErrorSubclass, Boom, Undecidable, Writer


class Param(object):
    def __init__(self, max_iter, **fields):
        self.max_iter = max_iter
        self.__dict__.update(fields)


class SteppingSolver(object):
    """A solver whose step advances `iter` the way Caffe's does, recording its calls."""

    def __init__(self, calls, param, iter=0):
        self.calls, self.param = calls, param
        self.__dict__['iter'] = iter

    def step(self, n):
        self.calls.append(('step', n))
        self.__dict__['iter'] += n

    def snapshot(self):
        self.calls.append(('snapshot',))


@pytest.fixture
def train(nf, argv, monkeypatch):
    """train(solver) runs `run` over that solver; returns what run returned."""
    argv('--cpu', '1', '--root', 'models', '--net', 'digits')
    monkeypatch.setattr(sys, 'stdout', Writer())

    def run(solver):
        monkeypatch.setattr(nf, 'caffe', Args(set_mode_cpu=lambda: None,
                                              SGDSolver=lambda path: solver))
        return nf.netfit().run()
    return run


# (snapshot_after_train, snapshot, max_iter, whether the end snapshot is taken)
RULE = [
    (True, 0, 300, True),        # no periodic snapshots: only the end one
    (True, 1000, 2500, True),    # the last 500 iterations after the last periodic one
    (True, 100, 300, False),     # step wrote one at 300 already
    (True, 1, 7, False),
    (True, 1000, 0, False),      # iteration 0 is a multiple of every period
    (True, 0, 0, True),
    (False, 0, 300, False),
    (False, 1000, 2500, False),
    (1, 0L, 5, True),            # any values with the truth of Caffe's fields
    (0, 1, 5, False),
]


@pytest.mark.parametrize('after_train, every, max_iter, taken', RULE)
def test_the_end_snapshot_follows_caffes_rule(train, after_train, every, max_iter, taken):
    calls = []
    solver = SteppingSolver(calls, Param(max_iter, snapshot_after_train=after_train,
                                         snapshot=every))
    assert train(solver) is None
    assert calls == [('step', max_iter)] + ([('snapshot',)] if taken else [])


class Strict(object):
    """An object with exactly the given attributes: any other read raises AttributeError."""

    def __init__(self, reads, **attributes):
        self.__dict__.update(attributes)
        object.__setattr__(self, '_reads', reads)

    def __getattribute__(self, name):
        if not name.startswith('_'):
            object.__getattribute__(self, '_reads').append(name)
        return object.__getattribute__(self, name)


class Raising(object):
    def __init__(self, error):
        self.error = error

    def __get__(self, obj, cls):
        raise self.error


def test_a_parameter_without_the_field_asks_for_no_snapshot(train):
    """Only step and param.max_iter, as the plain interface offers: nothing more is read
    than the one field, nothing is called, and the run returns None."""
    reads, calls = [], []
    param = Strict(reads, max_iter=4)
    solver = Strict(reads, param=param, step=lambda n: calls.append(('step', n)))
    assert train(solver) is None
    assert calls == [('step', 4)]
    assert reads == ['step', 'param', 'max_iter', 'param', 'snapshot_after_train']
    assert sys.exc_info() == (None, None, None)


def test_an_attribute_error_of_a_subclass_also_means_no_snapshot(train):
    class P(Param):
        snapshot_after_train = Raising(AttributeErrorSubclass('gone'))
    calls = []
    assert train(SteppingSolver(calls, P(3, snapshot=0))) is None
    assert calls == [('step', 3)]


def raise_boom(*args):
    raise Boom('raised')


def with_class_attributes(base, **attributes):
    """A subclass of `base` with these class attributes (properties, say)."""
    return type(base.__name__, (base,), attributes)


def missing(*args):
    raise AttributeError('missing')


def null_function():
    import capi
    return capi.null_result_function('snapshot')


def make(param=None, solver=None, **fields):
    """make(...)(calls): a solver of class `solver` over a Param of class `param`."""
    def build(calls):
        return (solver or SteppingSolver)(calls, (param or Param)(5, **fields))
    return build


AT_ZERO = dict(snapshot_after_train=True, snapshot=0)
EVERY_7 = dict(snapshot_after_train=True, snapshot=7)

# (label, solver maker, the exception that leaves run at the end snapshot's line)
FAILURES = [
    ('snapshot-raises', make(solver=with_class_attributes(SteppingSolver, snapshot=raise_boom),
                             **AT_ZERO), Boom),
    ('snapshot-missing', make(solver=with_class_attributes(
        SteppingSolver, snapshot=property(missing)), **AT_ZERO), AttributeError),
    ('snapshot-returns-null', make(solver=with_class_attributes(
        SteppingSolver, snapshot=property(lambda self: null_function())), **AT_ZERO), SystemError),
    ('period-missing', make(snapshot_after_train=True), AttributeError),
    ('iter-missing', make(solver=with_class_attributes(SteppingSolver, iter=property(missing)),
                          **EVERY_7), AttributeError),
    ('iter-not-a-number', make(solver=with_class_attributes(
        SteppingSolver, iter=property(lambda self: object())), **EVERY_7),
     TypeError),
    ('field-raises', make(param=with_class_attributes(
        Param, snapshot_after_train=property(raise_boom))), Boom),
    ('field-truth-raises', make(snapshot_after_train=Undecidable()), Boom),
    ('period-truth-raises', make(snapshot_after_train=True, snapshot=Undecidable()), Boom),
    ('param-raises-at-its-third-read', make(solver=with_class_attributes(
        SteppingSolver, param=property(lambda self: self.read_param(),
                               lambda self, v: self.__dict__.__setitem__('p', v)),
        read_param=lambda self: (self.calls.append(('param',)), self.__dict__['p'])[1]
        if len(self.calls) < 3 else raise_boom()), **AT_ZERO), Boom),
    # Only the field's own AttributeError means "no end snapshot", not one of `param`.
    ('param-missing-at-its-third-read', make(solver=with_class_attributes(
        SteppingSolver, param=property(lambda self: self.read_param(),
                               lambda self, v: self.__dict__.__setitem__('p', v)),
        read_param=lambda self: (self.calls.append(('param',)), self.__dict__['p'])[1]
        if len(self.calls) < 3 else missing(self)), **AT_ZERO), AttributeError),
]


@pytest.mark.parametrize('label, build, error', FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_of_the_end_snapshot_leave_run_at_its_statement(train, label, build, error):
    calls = []
    with pytest.raises(error) as info:
        train(build(calls))
    assert nt.module_entries(info.tb) == [entry('run', 'solver.snapshot()')]
    assert [c for c in calls if c != ('param',)] == [('step', 5)]
