"""_init_caffe: compute mode selection over the recording Caffe double."""

import __builtin__

import pytest

import netfit_testing as nt
from netfit_cases import MODES
from netfit_testing import entry
from standins import Args, Boom, Eq, Int, Long, RaisingEq, Undecidable


@pytest.fixture
def with_args(nf):
    def make(**values):
        instance = nf.netfit()
        instance._args = Args(**values)
        return instance
    return make


def expected_calls(branch, gpu_id):
    if branch == 'cpu':
        return [('set_mode_cpu', ())]
    return [('set_mode_gpu', ()), ('set_device', (gpu_id,))]


@pytest.mark.parametrize('force_cpu, branch', MODES, ids=[repr(v) for v, _ in MODES])
def test_compute_mode(stub, with_args, force_cpu, branch):
    device = object()
    values = dict(force_cpu=force_cpu)
    if branch == 'gpu':
        values['gpu_id'] = device   # the CPU branch must not need gpu_id at all
    assert with_args(**values)._init_caffe() is None
    assert stub.calls == expected_calls(branch, device)
    if branch == 'gpu':
        assert stub.calls[1][1][0] is device


@pytest.mark.parametrize('force_cpu', [v for v, _ in MODES] + [
    1 + 0j, -0.0, 0.0, float('inf'), 1e-300, 2 ** 63, -(2 ** 63), Long(0), Int(-1), 'x', (), [1],
    Eq(1), Eq(u'')], ids=repr)
def test_branch_is_python_equality(stub, with_args, force_cpu):
    with_args(force_cpu=force_cpu, gpu_id=0)._init_caffe()
    cpu = bool(force_cpu == 1)
    assert stub.calls == expected_calls('cpu' if cpu else 'gpu', 0)


@pytest.mark.parametrize('gpu_id', [0, 3, -1, '3', 2 ** 70])
def test_gpu_id_reaches_caffe_unchanged(stub, with_args, gpu_id):
    with_args(force_cpu=0, gpu_id=gpu_id)._init_caffe()
    assert stub.calls[1] == ('set_device', (gpu_id,))
    assert stub.calls[1][1][0] is gpu_id


class CountingSelf(object):
    """A `self` whose _args reads are counted."""

    def __init__(self, args):
        self.args = args
        self.reads = 0

    @property
    def _args(self):
        self.reads += 1
        return self.args


@pytest.mark.parametrize('force_cpu, hidden, reads', [
    (1, None, 1),
    (0, None, 2),              # read afresh for gpu_id
    (0, 'set_device', 1),      # set_device is fetched before gpu_id is read
])
def test_args_is_read_at_each_statement(nf, stub, force_cpu, hidden, reads):
    if hidden:
        stub.hide(hidden)
    counting = CountingSelf(Args(force_cpu=force_cpu, gpu_id=0))
    function = nf.netfit.__dict__['_init_caffe']
    if hidden:
        with pytest.raises(AttributeError):
            function(counting)
    else:
        function(counting)
    assert counting.reads == reads


def test_fresh_instance_has_no_arguments_yet(nf, stub):
    with pytest.raises(AttributeError) as info:
        nf.netfit()._init_caffe()
    assert str(info.value) == "'NoneType' object has no attribute 'force_cpu'"
    assert nt.module_entries(info.tb) == [entry('_init_caffe', 'force_cpu == 1')]
    assert stub.calls == []


@pytest.mark.parametrize('case', ['no-_args', 'no-force_cpu', 'raising-eq', 'raising-truth'])
def test_failures_of_the_test_at_line_34(nf, stub, case):
    function = nf.netfit.__dict__['_init_caffe']
    target = Args()
    expected = AttributeError
    if case == 'no-force_cpu':
        target._args = Args(gpu_id=0)
    elif case == 'raising-eq':
        target._args = Args(force_cpu=RaisingEq(), gpu_id=0)
        expected = Boom
    elif case == 'raising-truth':
        target._args = Args(force_cpu=Eq(Undecidable()), gpu_id=0)
        expected = Boom
    with pytest.raises(expected) as info:
        function(target)
    assert nt.module_entries(info.tb) == [entry('_init_caffe', 'force_cpu == 1')]
    assert stub.calls == []


@pytest.mark.parametrize('force_cpu, line', [(1, 'set_mode_cpu'), (0, 'set_mode_gpu')])
def test_caffe_missing_everywhere(nf, stub, with_args, monkeypatch, force_cpu, line):
    monkeypatch.delattr(nf, 'caffe')
    assert not hasattr(__builtin__, 'caffe')
    with pytest.raises(NameError) as info:
        with_args(force_cpu=force_cpu, gpu_id=0)._init_caffe()
    assert str(info.value) == "name 'caffe' is not defined"
    assert nt.module_entries(info.tb) == [entry('_init_caffe', line)]
    assert stub.calls == []


def test_caffe_among_the_builtins_is_used(nf, stub, with_args, monkeypatch):
    monkeypatch.delattr(nf, 'caffe')
    monkeypatch.setattr(__builtin__, 'caffe', stub, raising=False)
    with_args(force_cpu=0, gpu_id=4)._init_caffe()
    assert stub.calls == expected_calls('gpu', 4)


def test_rebound_caffe_is_used(nf, stub, with_args, monkeypatch):
    seen = []
    other = Args(set_mode_cpu=lambda: seen.append('cpu'))
    monkeypatch.setattr(nf, 'caffe', other)
    with_args(force_cpu=1)._init_caffe()
    assert seen == ['cpu'] and stub.calls == []


@pytest.mark.parametrize('force_cpu, configure, line, calls', [
    (1, 'hide set_mode_cpu', 'set_mode_cpu', []),
    (1, 'fail set_mode_cpu', 'set_mode_cpu', [('set_mode_cpu', ())]),
    (0, 'hide set_mode_gpu', 'set_mode_gpu', []),
    (0, 'fail set_mode_gpu', 'set_mode_gpu', [('set_mode_gpu', ())]),
    (0, 'hide set_device', 'set_device', [('set_mode_gpu', ())]),
    (0, 'fail set_device', 'set_device', [('set_mode_gpu', ()), ('set_device', (0,))]),
    (0, 'no gpu_id', 'set_device', [('set_mode_gpu', ())]),
])
def test_failures_in_the_branches(stub, with_args, force_cpu, configure, line, calls):
    how, _, name = configure.partition(' ')
    values = dict(force_cpu=force_cpu, gpu_id=0)
    error = Boom(name)
    expected = AttributeError
    if how == 'hide':
        stub.hide(name)
    elif how == 'fail':
        stub.fail[name] = error
        expected = Boom
    else:
        del values['gpu_id']
    with pytest.raises(expected) as info:
        with_args(**values)._init_caffe()
    if how == 'fail':
        assert info.value is error
    else:
        assert name in str(info.value)
    assert nt.module_entries(info.tb) == [entry('_init_caffe', line)]
    assert stub.calls == calls, 'nothing is undone and nothing runs after the failure'


def test_results_of_caffe_calls_are_dropped(nf, with_args, monkeypatch):
    monkeypatch.setattr(nf, 'caffe', Args(set_mode_gpu=lambda: 'gpu!', set_device=lambda d: d))
    assert with_args(force_cpu=0, gpu_id=1)._init_caffe() is None


def test_repeated_calls_apply_the_choice_again(stub, with_args):
    instance = with_args(force_cpu=0, gpu_id=2)
    instance._init_caffe()
    instance._args.force_cpu = 1
    instance._init_caffe()
    assert stub.calls == expected_calls('gpu', 2) + expected_calls('cpu', None)
