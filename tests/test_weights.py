"""The pretrained weights: between the solver's creation and its step, `run` loads the
weights that `--weights` names into the solver's net, as `caffe train --weights` does:

    if getattr(self._args, "pretrained_model", None) is not None:
        solver.net.copy_from(self._args.pretrained_model)

Parsed arguments without pretrained_model (an AttributeError from the first fetch) load
none, and the run is what it was without this statement; any other failure leaves `run`
at this statement's line. The rows are netfit_cases.WEIGHTS, which the reference-count harness runs too.
"""

import sys

import pytest

import netfit_testing as nt
from netfit_cases import WEIGHTS, WEIGHTS_PATH, weights_arguments, weights_calls, weights_solver
from netfit_testing import entry
from standins import Args, Boom, Writer


@pytest.fixture
def train(nf, monkeypatch):
    """train(args, solver) runs `run` with those parsed arguments over that solver."""
    monkeypatch.setattr(sys, 'stdout', Writer())

    def run(args, solver):
        monkeypatch.setattr(nf, 'caffe', Args(set_mode_cpu=lambda: None,
                                              SGDSolver=lambda path: solver))
        target = nf.netfit()
        target.parse_args = lambda: args
        return target.run()
    return run


@pytest.mark.parametrize('label, weights, net, error, copies', WEIGHTS,
                         ids=[row[0] for row in WEIGHTS])
def test_the_weights_rows(train, label, weights, net, error, copies):
    calls = []
    args = weights_arguments('models', 'lenet', weights)
    solver = weights_solver(calls, net)
    if error is None:
        assert train(args, solver) is None
        assert sys.exc_info() == (None, None, None)
    else:
        with pytest.raises(error) as info:
            train(args, solver)
        assert nt.module_entries(info.tb) == [entry('run', 'solver.net.copy_from')]
    assert calls == weights_calls(copies, error)
    for (name, (value,)), expected in zip(calls, copies):
        assert value is expected, 'copy_from gets the value itself'


class Reads(object):
    """Records the public attributes read from it; any it does not hold raise
    AttributeError."""

    def __init__(self, reads, label, **attributes):
        self.__dict__.update(attributes)
        object.__setattr__(self, '_reads', reads)
        object.__setattr__(self, '_label', label)

    def __getattribute__(self, name):
        if not name.startswith('_'):
            object.__getattribute__(self, '_reads').append(
                (object.__getattribute__(self, '_label'), name))
        return object.__getattribute__(self, name)


def solver_reads(reads, with_net):
    calls = []
    net = Reads(reads, 'net', copy_from=lambda w: calls.append(w))
    fields = dict(net=net) if with_net else {}
    return calls, Reads(reads, 'solver', param=Reads(reads, 'param', max_iter=2),
                        step=lambda n: None, **fields)


STEP_READS = [('solver', 'step'), ('solver', 'param'), ('param', 'max_iter')]


@pytest.mark.parametrize('weights', [None, 'no-field'])
def test_no_weights_reads_nothing_of_the_solver(train, weights):
    """None, or no field at all: the one field is read, the solver is not touched before
    its step."""
    reads = []
    fields = dict(force_cpu=1, gpu_id=0, root_dir='models', net_name='lenet')
    if weights is None:
        fields['pretrained_model'] = None
    _, solver = solver_reads(reads, with_net=False)
    assert train(Reads(reads, 'args', **fields), solver) is None
    weights_reads = [r for r in reads if r[1] == 'pretrained_model' or r[0] != 'args']
    assert weights_reads[:4] == [('args', 'pretrained_model')] + STEP_READS


def test_weights_are_tested_then_read_again_for_the_call_before_the_step(train):
    reads = []
    copies, solver = solver_reads(reads, with_net=True)
    args = Reads(reads, 'args', force_cpu=1, gpu_id=0, root_dir='models', net_name='lenet',
                 pretrained_model=WEIGHTS_PATH)
    assert train(args, solver) is None
    assert copies == [WEIGHTS_PATH]
    weights_reads = [r for r in reads if r[1] == 'pretrained_model' or r[0] != 'args']
    assert weights_reads[:7] == [('args', 'pretrained_model'), ('solver', 'net'),
                                 ('net', 'copy_from'), ('args', 'pretrained_model')] + STEP_READS


def test_an_attribute_error_of_args_itself_leaves_run_at_the_weights(nf, train, monkeypatch):
    """Only the field's own AttributeError means no weights: `_args` is read afresh at the
    statement, and a missing `_args` there is a failure."""
    class Vanishing(nf.netfit):   # a classic class: stores and misses go through these
        def __setattr__(self, name, value):
            self.__dict__['kept' if name == '_args' else name] = value

        def __getattr__(self, name):
            if name != '_args':
                raise AttributeError(name)
            self.__dict__['reads'] = self.__dict__.get('reads', 0) + 1
            if self.reads == 5:   # lines 45, 34 (in _init_caffe) and 49 read it four times
                raise AttributeError('_args')
            return self.kept

    calls = []
    solver = weights_solver(calls, 'net')
    monkeypatch.setattr(nf, 'caffe', Args(set_mode_cpu=lambda: None,
                                          SGDSolver=lambda path: solver))
    target = Vanishing()
    target.parse_args = lambda: weights_arguments('models', 'lenet', WEIGHTS_PATH)
    with pytest.raises(AttributeError) as info:
        target.run()
    assert str(info.value) == '_args'
    assert nt.module_entries(info.tb) == [entry('run', 'solver.net.copy_from')]
    assert calls == []


def test_a_null_result_of_copy_from_is_a_system_error_at_the_weights(train):
    import capi
    calls = []
    solver = weights_solver(calls, 'net')
    solver.net = Args(copy_from=capi.null_result_function('copy_from'))
    with pytest.raises(SystemError) as info:
        train(weights_arguments('models', 'lenet', WEIGHTS_PATH), solver)
    assert nt.module_entries(info.tb) == [entry('run', 'solver.net.copy_from')]
    assert calls == []


def test_weights_from_the_command_line_reach_the_double(nf, stub, argv, solver_tree,
                                                        monkeypatch):
    monkeypatch.setattr(sys, 'stdout', Writer())
    root, path = solver_tree('lenet', 3)
    argv('--cpu', '1', '--root', root, '--net', 'lenet', '--weights', 'w.h5')
    assert nf.netfit().run() is None
    assert stub.calls == [('set_mode_cpu', ()), ('SGDSolver', (path,)),
                          ('copy_from', ('w.h5',)), ('step', (3,))]
    stub.reset()
    stub.fail['copy_from'] = Boom('missing weights')
    with pytest.raises(Boom) as info:
        nf.netfit().run()
    assert nt.module_entries(info.tb) == [entry('run', 'solver.net.copy_from')]
    assert [c[0] for c in stub.calls] == ['set_mode_cpu', 'SGDSolver', 'copy_from']
