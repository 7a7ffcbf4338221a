"""Failure reporting: traceback entries, module-level name lookup, calls of other objects."""

import __builtin__

import pytest

import capi
import netfit_testing as nt
import standins
from netfit_testing import entry
from standins import Args, Writer

NULL_RESULT = capi.null_result_function()


@pytest.fixture
def instance(nf):
    return nf.netfit()


def failure(call, exc_type):
    with pytest.raises(exc_type) as info:
        call()
    return info


def test_entries_carry_name_file_line_and_the_module_namespace(nf, instance):
    info = failure(instance._init_caffe, AttributeError)
    assert nt.module_entries(info.tb) == [entry('_init_caffe', 'force_cpu == 1')]
    [frame] = nt.module_entry_frames(info.tb)
    assert frame.f_globals is vars(nf)
    assert frame.f_code.co_filename == 'netfit.py'


def test_two_entries_run_above_callee(nf, instance, argv, monkeypatch):
    argv('--root', '/nowhere', '--net', 'x')
    monkeypatch.setattr(nf.caffe, 'set_mode_gpu', None)
    info = failure(instance.run, TypeError)
    assert nt.module_entries(info.tb) == [entry('run', 'self._init_caffe()'),
                                          entry('_init_caffe', 'set_mode_gpu')]


def test_entry_names_are_fixed_whatever_the_route(nf):
    class Sub(nf.netfit):
        alias = nf.netfit.__dict__['_init_caffe']
    info = failure(Sub().alias, AttributeError)
    assert nt.module_entries(info.tb) == [entry('_init_caffe', 'force_cpu == 1')]
    info = failure(Sub()._init_caffe, AttributeError)
    assert nt.module_entries(info.tb) == [entry('_init_caffe', 'force_cpu == 1')]


# (module-level name, how to reach the statement that looks it up, method, line)
def _call_init_caffe(force_cpu):
    def call(nf, argv):
        instance = nf.netfit()
        instance._args = Args(force_cpu=force_cpu, gpu_id=0)
        return instance._init_caffe
    return call


def _call_run(nf, argv):
    argv('--root', '/models', '--net', 'lenet')
    return nf.netfit().run


def _call_parse_args(nf, argv):
    return nf.netfit().parse_args


NAME_LOOKUPS = [  # (name, how the statement is reached, method, the statement)
    ('os', _call_run, 'run', 'os.path.join'),
    ('caffe', _call_init_caffe(1), '_init_caffe', 'set_mode_cpu'),
    ('caffe', _call_init_caffe(0), '_init_caffe', 'set_mode_gpu'),
    ('argparse', _call_parse_args, 'parse_args', 'argparse.ArgumentParser'),
]
NAME_LOOKUP_IDS = ['%s-%d' % (name, nt.line(method, statement))
                   for name, _, method, statement in NAME_LOOKUPS]


@pytest.mark.parametrize('name, reach, method, line', NAME_LOOKUPS, ids=NAME_LOOKUP_IDS)
def test_name_missing_from_namespace_and_builtins(nf, argv, monkeypatch,
                                                  name, reach, method, line):
    monkeypatch.delattr(nf, name)
    assert not hasattr(__builtin__, name)
    info = failure(reach(nf, argv), NameError)
    assert str(info.value) == "name '%s' is not defined" % name
    assert nt.module_entries(info.tb) == [entry(method, line)]


@pytest.mark.parametrize('name, reach, method, line', NAME_LOOKUPS, ids=NAME_LOOKUP_IDS)
def test_lookup_ignores_the_namespace_builtins_item(nf, argv, monkeypatch,
                                                    name, reach, method, line):
    monkeypatch.delattr(nf, name)
    monkeypatch.setitem(vars(nf), '__builtins__', {name: object()})
    info = failure(reach(nf, argv), NameError)
    assert nt.module_entries(info.tb) == [entry(method, line)]


class Marker(Exception):
    pass


@pytest.mark.parametrize('name, reach, method, line, fetched', [
    lookup + (fetched,)
    for lookup, fetched in zip(NAME_LOOKUPS, ['path', 'set_mode_cpu', 'set_mode_gpu',
                                              'ArgumentParser'])
], ids=NAME_LOOKUP_IDS)
def test_name_found_only_among_the_builtins_is_used(nf, argv, monkeypatch,
                                                    name, reach, method, line, fetched):
    monkeypatch.delattr(nf, name)
    monkeypatch.setattr(__builtin__, name, standins.Refusing(Marker), raising=False)
    info = failure(reach(nf, argv), Marker)
    assert info.value.args == (fetched,)
    assert nt.module_entries(info.tb) == [entry(method, line)]


class NullParser(object):
    def __init__(self, **kwargs):
        pass

    def add_argument(self, *args, **kwargs):
        pass

    parse_args = NULL_RESULT


def _null_callee(where):
    """Set-up that makes the callee of one statement return NULL without an exception."""
    def prepare(nf, instance, monkeypatch, solver_tree, argv):
        root, _ = solver_tree()
        argv('--root', root, '--net', 'lenet', '--cpu', '1')
        if where == 'parse_args-override':
            instance.parse_args = NULL_RESULT
        elif where == '_init_caffe-override':
            instance._init_caffe = NULL_RESULT
        elif where == 'write':
            monkeypatch.setattr('sys.stdout', Writer())
            monkeypatch.setattr(Writer, 'write', staticmethod(NULL_RESULT))
        elif where == 'join':
            monkeypatch.setattr(nf, 'os', Args(path=Args(join=NULL_RESULT)))
        elif where in ('ArgumentParser', 'parser.parse_args'):
            standin = type('argparse_standin', (), {})()
            standin.ArgumentParser = NULL_RESULT if where == 'ArgumentParser' else NullParser
            monkeypatch.setattr(nf, 'argparse', standin)
        elif where == 'step':
            solver = Args(param=Args(max_iter=3), step=NULL_RESULT)
            monkeypatch.setattr(nf.caffe, 'SGDSolver', lambda path: solver)
        else:
            monkeypatch.setattr(nf.caffe, where, NULL_RESULT)
    return prepare


@pytest.mark.parametrize('where, call, expected', [
    ('set_mode_cpu', '_init_caffe', [entry('_init_caffe', 'set_mode_cpu')]),
    ('set_mode_gpu', '_init_caffe', [entry('_init_caffe', 'set_mode_gpu')]),
    ('set_device', '_init_caffe', [entry('_init_caffe', 'set_device')]),
    ('ArgumentParser', 'parse_args', [entry('parse_args', 'argparse.ArgumentParser')]),
    ('parser.parse_args', 'parse_args', [entry('parse_args', 'parser.parse_args()')]),
    ('parse_args-override', 'run', [entry('run', 'self.parse_args()')]),
    ('write', 'run', [entry('run', 'print "Called with args:"')]),
    ('_init_caffe-override', 'run', [entry('run', 'self._init_caffe()')]),
    ('join', 'run', [entry('run', 'os.path.join')]),
    ('SGDSolver', 'run', [entry('run', 'caffe.SGDSolver')]),
    ('step', 'run', [entry('run', 'solver.step')]),
])
def test_callee_returning_null_without_exception(nf, monkeypatch, solver_tree, argv,
                                                 where, call, expected):
    instance = nf.netfit()
    force_cpu = 0 if where in ('set_mode_gpu', 'set_device') else 1
    instance._args = Args(force_cpu=force_cpu, gpu_id=0)
    _null_callee(where)(nf, instance, monkeypatch, solver_tree, argv)
    info = failure(getattr(instance, call), SystemError)
    assert str(info.value) == 'NULL result without error in PyObject_Call'
    assert nt.module_entries(info.tb) == expected


@pytest.mark.parametrize('recursion, message_end', [
    # caffe.set_mode_cpu is the bound method itself: the recursion never leaves C code.
    ('instance._init_caffe', ' while calling a Python object'),
    # ... or it goes through a Python function on every level.
    ('lambda: instance._init_caffe()', ''),
])
def test_runaway_recursion_ends_in_runtime_error(child_value, recursion, message_end):
    facts = child_value('''
import netfit, caffe
from standins import Args
instance = netfit.netfit()
instance._args = Args(force_cpu=1)
caffe.set_mode_cpu = %s
try:
    instance._init_caffe()
except RuntimeError as error:
    entries = module_entries(sys.exc_info()[2])
    emit((str(error), len(entries), sorted(set(entries))))
''' % recursion)
    message, count, distinct = facts
    assert message.startswith('maximum recursion depth exceeded')
    assert message.endswith(message_end)
    assert distinct == [entry('_init_caffe', 'set_mode_cpu')]
    assert count > 100
