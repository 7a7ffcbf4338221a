"""run: a whole training run over the recording Caffe double, and every way it can fail."""

import argparse
import cStringIO
import os
import StringIO
import sys

import pytest

import netfit_testing as nt
import standins
from netfit_testing import entry
from standins import Args, Boom, SlotWriter, Writer

HEADING = 'Called with args:'


@pytest.fixture
def redirect(monkeypatch):
    """redirect() puts a Writer in place of sys.stdout and returns it.

    Called from the test body: pytest installs its own capture between set-up and call.
    """
    def install(**config):
        writer = Writer(**config)
        monkeypatch.setattr(sys, 'stdout', writer)
        return writer
    return install


@pytest.fixture
def instance(nf):
    return nf.netfit()


@pytest.fixture
def training(argv, solver_tree):
    """training(*options, max_iter=N): a solver tree and a command line pointing at it."""
    def make(*options, **kwargs):
        root, path = solver_tree('lenet', kwargs.get('max_iter', 7))
        argv('--root', root, '--net', 'lenet', *options)
        return root, path
    return make


def namespace(**values):
    defaults = dict(force_cpu=0, gpu_id=0, root_dir=None, net_name=None, pretrained_model=None,
                    demo='False')
    defaults.update(values)
    return argparse.Namespace(**defaults)


def printed(args):
    return [HEADING, '\n', str(args), '\n']


@pytest.mark.parametrize('options, values, mode_calls', [
    (('--cpu', '1'), dict(force_cpu=1), [('set_mode_cpu', ())]),
    ((), {}, [('set_mode_gpu', ()), ('set_device', (0,))]),
    (('--gpu', '2'), dict(gpu_id=2), [('set_mode_gpu', ()), ('set_device', (2,))]),
    (('--cpu', '1', '--gpu', '3'), dict(force_cpu=1, gpu_id=3), [('set_mode_cpu', ())]),
])
def test_training_run(instance, stub, redirect, training, options, values, mode_calls):
    out = redirect()
    root, path = training(*options)
    assert instance.run() is None
    assert isinstance(instance._args, argparse.Namespace)
    assert instance._args == namespace(root_dir=root, net_name='lenet', **values)
    assert out.writes == printed(instance._args)
    assert all(type(text) is str for text in out.writes)
    assert path == os.path.join(root, 'prototxt', 'lenet', 'solver.prototxt')
    assert stub.calls == mode_calls + [('SGDSolver', (path,)), ('step', (7,))]


def test_weights_initialise_the_net_and_demo_only_shows(instance, stub, redirect, training):
    out = redirect()
    root, path = training('--cpu', '1', '--weights', 'w.caffemodel', '--demo', 'yes')
    instance.run()
    assert "pretrained_model='w.caffemodel'" in out.writes[2]
    assert "demo='yes'" in out.writes[2]
    assert stub.calls == [('set_mode_cpu', ()), ('SGDSolver', (path,)),
                          ('copy_from', ('w.caffemodel',)), ('step', (7,))]


def test_second_run_parses_and_prints_again(instance, stub, redirect, training, argv):
    out = redirect()
    root, path = training('--cpu', '1')
    instance.run()
    first = instance._args
    argv('--root', root, '--net', 'lenet', '--gpu', '1')
    instance.run()
    assert instance._args is not first and instance._args.gpu_id == 1
    assert out.writes == printed(first) + printed(instance._args)
    assert stub.calls == [('set_mode_cpu', ()), ('SGDSolver', (path,)), ('step', (7,)),
                          ('set_mode_gpu', ()), ('set_device', (1,)), ('SGDSolver', (path,)),
                          ('step', (7,))]


def test_max_iter_zero_steps_zero(instance, stub, redirect, training):
    redirect()
    training('--cpu', '1', max_iter=0)
    assert instance.run() is None
    assert stub.calls[-1] == ('step', (0,))


class Recorder(object):
    """Attribute reads and calls of a chain of stand-ins, in order, in ``events``."""

    def __init__(self, events, label, attributes=None, result=None):
        self._events, self._label = events, label
        self._attributes, self._result = attributes or {}, result

    def __getattr__(self, name):
        if name.startswith('_'):
            raise AttributeError(name)
        self._events.append(('get', self._label, name))
        if name not in self._attributes:
            raise AttributeError(name)
        return self._attributes[name]

    def __call__(self, *args, **kwargs):
        self._events.append(('call', self._label, args, kwargs))
        return self._result


def test_values_flow_from_statement_to_statement(nf, instance, redirect, monkeypatch):
    redirect()
    events = []
    solver_path, max_iter = object(), object()
    args = Recorder(events, 'args', dict(root_dir='R', net_name='N'))
    monkeypatch.setattr(instance, 'parse_args', lambda: args)
    monkeypatch.setattr(instance, '_init_caffe', lambda: events.append(('init',)))
    join = Recorder(events, 'join', result=solver_path)
    monkeypatch.setattr(nf, 'os', Recorder(events, 'os', dict(
        path=Recorder(events, 'path', dict(join=join)))))
    solver = Recorder(events, 'solver', dict(
        step=Recorder(events, 'step', result='dropped'),
        param=Recorder(events, 'param', dict(max_iter=max_iter))))
    monkeypatch.setattr(nf, 'caffe', Recorder(events, 'caffe', dict(
        SGDSolver=Recorder(events, 'SGDSolver', result=solver))))
    assert instance.run() is None
    assert instance._args is args
    assert events == [
        ('init',),
        ('get', 'os', 'path'), ('get', 'path', 'join'),
        ('get', 'args', 'root_dir'), ('get', 'args', 'net_name'),
        ('call', 'join', ('R', 'prototxt', 'N', 'solver.prototxt'), {}),
        ('get', 'caffe', 'SGDSolver'), ('call', 'SGDSolver', (solver_path,), {}),
        # Arguments without pretrained_model load no weights.
        ('get', 'args', 'pretrained_model'),
        ('get', 'solver', 'step'), ('get', 'solver', 'param'), ('get', 'param', 'max_iter'),
        ('call', 'step', (max_iter,), {}),
        # The end snapshot's first read: a parameter without snapshot_after_train asks
        # for none.
        ('get', 'solver', 'param'), ('get', 'param', 'snapshot_after_train'),
    ]
    assert type(events[5][2][1]) is str and type(events[5][2][3]) is str


def test_module_level_sys_plays_no_part_in_printing(nf, instance, redirect, training,
                                                     monkeypatch):
    out = redirect()
    training('--cpu', '1')
    elsewhere = Writer()
    monkeypatch.setattr(nf, 'sys', Args(stdout=elsewhere))
    instance.run()
    monkeypatch.delattr(nf, 'sys')
    instance.run()
    assert elsewhere.writes == []
    assert out.writes == printed(instance._args) * 2


def _file_output(tmpdir):
    handle = open(str(tmpdir.join('out.txt')), 'w')

    def read():
        handle.close()
        return open(handle.name).read()
    return handle, read


@pytest.mark.parametrize('kind', ['writer', 'slot-writer', 'file', 'StringIO', 'cStringIO'])
def test_printing_through_whatever_stdout_is(instance, stub, training, monkeypatch, tmpdir,
                                             kind):
    training('--cpu', '1')
    if kind == 'writer':
        out = Writer()
        read = lambda: ''.join(out.writes)
    elif kind == 'slot-writer':
        out = SlotWriter()
        read = lambda: ''.join(out.writes)
    elif kind == 'file':
        out, read = _file_output(tmpdir)
    else:
        out = (StringIO.StringIO if kind == 'StringIO' else cStringIO.StringIO)()
        read = out.getvalue
    monkeypatch.setattr(sys, 'stdout', out)
    instance.run()
    monkeypatch.undo()
    assert read() == '%s\n%s\n' % (HEADING, instance._args)


def test_soft_space_set_gives_one_space_before_the_heading(instance, redirect, training):
    out = redirect()
    training('--cpu', '1')
    print 'x',
    assert out.softspace == 1
    instance.run()
    assert out.writes == ['x', ' '] + printed(instance._args)
    assert out.softspace == 0


def test_soft_space_of_a_real_file(instance, training, monkeypatch, tmpdir):
    training('--cpu', '1')
    out, read = _file_output(tmpdir)
    monkeypatch.setattr(sys, 'stdout', out)
    print 'x',
    instance.run()
    assert out.softspace == 0
    monkeypatch.undo()
    assert read() == 'x %s\n%s\n' % (HEADING, instance._args)


HEADING_LINE = 'print "Called with args:"'
ARGS_LINE = 'print self._args'


@pytest.mark.parametrize('fail_at, line', [(0, HEADING_LINE), (1, HEADING_LINE),
                                           (2, ARGS_LINE), (3, ARGS_LINE)])
def test_failing_write(instance, stub, training, monkeypatch, fail_at, line):
    training('--cpu', '1')
    error = Boom(fail_at)
    out = Writer(fail_at=fail_at, error=error)
    monkeypatch.setattr(sys, 'stdout', out)
    with pytest.raises(Boom) as info:
        instance.run()
    assert info.value is error
    assert nt.module_entries(info.tb) == [entry('run', line)]
    assert out.writes == printed(instance._args)[:fail_at]
    assert isinstance(instance._args, argparse.Namespace)
    assert stub.calls == []


def test_lost_stdout(instance, stub, training, monkeypatch):
    training('--cpu', '1')
    monkeypatch.delattr(sys, 'stdout')
    with pytest.raises(RuntimeError) as info:
        instance.run()
    assert str(info.value) == 'lost sys.stdout'
    assert nt.module_entries(info.tb) == [entry('run', 'print "Called with args:"')]
    assert isinstance(instance._args, argparse.Namespace)
    assert stub.calls == []


def _closed_file(tmpdir):
    handle = open(str(tmpdir.join('closed.txt')), 'w')
    handle.close()
    return handle


@pytest.mark.parametrize('make_stdout, exc_type', [
    (lambda tmpdir: None, AttributeError),
    (lambda tmpdir: Args(write=5), TypeError),
    (_closed_file, ValueError),
], ids=['None', 'write-not-callable', 'closed-file'])
def test_stdout_that_cannot_be_written(instance, stub, training, monkeypatch, tmpdir,
                                       make_stdout, exc_type):
    training('--cpu', '1')
    monkeypatch.setattr(sys, 'stdout', make_stdout(tmpdir))
    with pytest.raises(exc_type) as info:
        instance.run()
    assert nt.module_entries(info.tb) == [entry('run', 'print "Called with args:"')]
    assert stub.calls == []


def test_unicode_arguments_are_written_as_they_are(instance, redirect, monkeypatch):
    out = redirect()
    text = u'caf\u00e9'
    monkeypatch.setattr(instance, 'parse_args', lambda: text)
    with pytest.raises(AttributeError) as info:
        instance.run()
    assert nt.module_entries(info.tb) == [entry('run', 'self._init_caffe()'),
                                          entry('_init_caffe', 'force_cpu == 1')]
    assert out.writes[:2] == [HEADING, '\n'] and out.writes[2] is text


def _raise(error):
    def raising(*args):
        raise error
    return raising


def _setup(case, nf, instance, stub, monkeypatch, argv, root):
    """Prepares one failure of run; returns the expected exception type."""
    if case == 'parse_args raises':
        monkeypatch.setattr(instance, 'parse_args', _raise(Boom()))
    elif case == 'args unprintable':
        monkeypatch.setattr(instance, 'parse_args', lambda: standins.Unprintable())
    elif case == '_init_caffe raises':
        monkeypatch.setattr(instance, '_init_caffe', _raise(Boom()))
    elif case == 'set_mode_gpu fails':
        argv('--root', root, '--net', 'lenet')
        stub.fail['set_mode_gpu'] = Boom()
    elif case == 'no --root':
        argv('--net', 'lenet')
    elif case == 'no --net':
        argv('--root', root)
    elif case == 'os.path without join':
        monkeypatch.setattr(nf, 'os', Args(path=Args()))
    elif case == 'SGDSolver raises':
        stub.fail['SGDSolver'] = Boom()
    elif case == 'solver file missing':
        argv('--root', root, '--net', 'alexnet', '--cpu', '1')
        return IOError
    elif case == 'SGDSolver hidden':
        stub.hide('SGDSolver')
        return AttributeError
    elif case == 'caffe missing':
        monkeypatch.setattr(instance, '_init_caffe', lambda: None)
        monkeypatch.delattr(nf, 'caffe')
        return NameError
    elif case == 'solver without param':
        stub.SGDSolver = lambda path: Args(step=lambda n: None)
        return AttributeError
    elif case == 'solver without step':
        stub.SGDSolver = lambda path: Args(param=Args(max_iter=1))
        return AttributeError
    elif case == 'param without max_iter':
        stub.SGDSolver = lambda path: Args(step=lambda n: None, param=Args())
        return AttributeError
    elif case == 'step raises':
        stub.fail['step'] = Boom()
    else:
        raise AssertionError(case)
    return AttributeError if case in ('no --root', 'no --net', 'os.path without join') else Boom


RUN_FAILURES = [  # (case, entries, lines printed by run before the failure)
    ('parse_args raises', [('run', 'self.parse_args()')], 0),
    ('args unprintable', [('run', 'print self._args')], 1),
    ('_init_caffe raises', [('run', 'self._init_caffe()')], 2),
    ('set_mode_gpu fails', [('run', 'self._init_caffe()'), ('_init_caffe', 'set_mode_gpu')], 2),
    ('no --root', [('run', 'os.path.join')], 2),
    ('no --net', [('run', 'os.path.join')], 2),
    ('os.path without join', [('run', 'os.path.join')], 2),
    ('SGDSolver raises', [('run', 'caffe.SGDSolver')], 2),
    ('solver file missing', [('run', 'caffe.SGDSolver')], 2),
    ('SGDSolver hidden', [('run', 'caffe.SGDSolver')], 2),
    ('caffe missing', [('run', 'caffe.SGDSolver')], 2),
    ('solver without param', [('run', 'solver.step')], 2),
    ('solver without step', [('run', 'solver.step')], 2),
    ('param without max_iter', [('run', 'solver.step')], 2),
    ('step raises', [('run', 'solver.step')], 2),
]


@pytest.mark.parametrize('case, entries, lines', RUN_FAILURES, ids=[f[0] for f in RUN_FAILURES])
def test_failure_lines(nf, instance, stub, redirect, monkeypatch, training, argv,
                       case, entries, lines):
    out = redirect()
    root, _ = training('--cpu', '1')
    expected = _setup(case, nf, instance, stub, monkeypatch, argv, root)
    with pytest.raises(expected) as info:
        instance.run()
    assert nt.module_entries(info.tb) == [entry(m, l) for m, l in entries]
    assert len(out.writes) == 2 * lines
    assert out.writes[:2] == ([HEADING, '\n'] if lines else [])
    if lines:
        assert instance._args is not None, '_args is kept after a later failure'


@pytest.mark.parametrize('missing', ['--root', '--net'])
def test_missing_path_component_fails_after_mode_selection(instance, stub, redirect, argv,
                                                           missing):
    out = redirect()
    options = {'--root': '/models', '--net': 'lenet'}
    del options[missing]
    argv('--gpu', '1', *[x for item in options.items() for x in item])
    with pytest.raises(Exception) as info:
        instance.run()
    assert nt.module_entries(info.tb) == [entry('run', 'os.path.join')]
    assert out.writes == printed(instance._args)
    assert stub.calls == [('set_mode_gpu', ()), ('set_device', (1,))]


@pytest.mark.parametrize('options, code', [(['--help'], 0), (['--cpu'], 2), (['--gpu', 'x'], 2),
                                           (['--unknown', '1'], 2)])
def test_parser_exit_passes_through_run(instance, stub, redirect, argv, capsys, options, code):
    out = redirect()
    argv(*options)
    with pytest.raises(SystemExit) as info:
        instance.run()
    assert info.value.code == code
    assert nt.module_entries(info.tb) == [entry('run', 'self.parse_args()'),
                                          entry('parse_args', 'parser.parse_args()')]
    assert HEADING not in ''.join(out.writes)
    assert instance._args is None and stub.calls == []


def test_subclass_overrides_are_used(nf, stub, redirect, solver_tree):
    out = redirect()
    root, path = solver_tree('vgg', 3)
    supplied = Args(force_cpu='1', gpu_id='device-7', root_dir=root, net_name='vgg')
    events = []

    class Custom(nf.netfit):
        def parse_args(self):
            events.append('parse_args')
            return supplied

    class Quiet(Custom):
        def _init_caffe(self):
            events.append('_init_caffe')

    custom = Custom()
    custom.run()
    assert custom._args is supplied
    assert out.writes == printed(supplied)
    assert stub.calls == [('set_mode_gpu', ()), ('set_device', ('device-7',)),
                          ('SGDSolver', (path,)), ('step', (3,))]
    stub.reset()
    Quiet().run()
    assert events == ['parse_args', 'parse_args', '_init_caffe']
    assert stub.calls == [('SGDSolver', (path,)), ('step', (3,))]


def test_rebound_caffe_is_used(nf, instance, stub, redirect, training, monkeypatch):
    redirect()
    training('--cpu', '1')
    made = []
    solver = Args(param=Args(max_iter=5), step=lambda n: made.append(('step', n)))
    other = Args(set_mode_cpu=lambda: made.append('cpu'),
                 SGDSolver=lambda path: made.append(('SGDSolver', path)) or solver)
    monkeypatch.setattr(nf, 'caffe', other)
    instance.run()
    assert [m[0] if isinstance(m, tuple) else m for m in made] == ['cpu', 'SGDSolver', 'step']
    assert made[-1] == ('step', 5)
    assert stub.calls == []
