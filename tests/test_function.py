"""The native function type of the four methods: calling contract, binding, attributes."""

import cPickle
import gc
import pickle
import re
import types
import weakref

import pytest

import netfit_testing as nt
import standins
from netfit_cases import (ARGUMENT_ERRORS, BODY_RUNS, DELETE_ERRORS, DELETES, FIRST_BODY_LINE,
                          NO_BYTE_FORM_KEYWORDS, NOT_STRINGS, UNEXPECTED, WRITE_ERRORS, WRITES,
                          call_with, reset_function)
from netfit_testing import entry, native
from standins import Str


class ProbeError(Exception):
    pass


class Probe(object):
    """A `self` that records and refuses every attribute access, to see whether a body ran."""

    def __init__(self):
        object.__setattr__(self, 'touched', [])

    def __getattr__(self, name):
        self.touched.append(('get', name))
        raise ProbeError(name)

    def __setattr__(self, name, value):
        self.touched.append(('set', name))
        raise ProbeError(name)


class RefusingModule(object):
    def __init__(self):
        self.touched = []

    def __getattr__(self, name):
        self.touched.append(name)
        raise ProbeError(name)


@pytest.fixture
def probe(nf, monkeypatch):
    """A Probe for `self`; `argparse`, which parse_args touches first, refuses as well."""
    refusing = RefusingModule()
    monkeypatch.setattr(nf, 'argparse', refusing)
    p = Probe()
    object.__setattr__(p, 'body_touched', lambda: p.touched + refusing.touched)
    return p


@pytest.mark.parametrize('method', nt.METHODS)
@pytest.mark.parametrize('label, positional, keywords', BODY_RUNS, ids=[c[0] for c in BODY_RUNS])
def test_accepted_calls_run_the_body(nf, probe, method, label, positional, keywords):
    with pytest.raises(ProbeError) as info:
        call_with(native(nf, method), probe, positional, keywords)
    assert nt.module_entries(info.tb) == [entry(method, FIRST_BODY_LINE[method])]
    assert probe.body_touched()


@pytest.mark.parametrize('method', nt.METHODS)
def test_call_through_the_type(nf, probe, method):
    function = native(nf, method)
    with pytest.raises(ProbeError):
        type(function).__call__(function, probe)


@pytest.mark.parametrize('method', nt.METHODS)
@pytest.mark.parametrize('label, positional, keywords, template, values', ARGUMENT_ERRORS,
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors(nf, probe, method, label, positional, keywords, template, values):
    with pytest.raises(TypeError) as info:
        call_with(native(nf, method), probe, positional, keywords)
    assert str(info.value) == template % ((method,) + values)
    assert nt.module_entries(info.tb) == [entry(method, nt.DEF_LINES[method])]
    assert probe.body_touched() == [], 'the body must not run'


@pytest.mark.parametrize('method', nt.METHODS)
def test_unexpected_unicode_key_without_byte_form_fails(nf, probe, method):
    with pytest.raises(Exception) as info:
        native(nf, method)(probe, **NO_BYTE_FORM_KEYWORDS)
    assert not isinstance(info.value, ProbeError)
    assert probe.body_touched() == []


def test_instance_counts_as_a_positional_argument(nf, stub):
    instance = nf.netfit()
    with pytest.raises(TypeError) as info:
        instance.run(1)
    assert str(info.value) == 'run() takes exactly 1 positional argument (2 given)'
    assert nt.module_entries(info.tb) == [entry('run', 'def run(')]
    with pytest.raises(TypeError) as info:
        instance.run(self=instance)
    assert str(info.value) == "run() got multiple values for keyword argument 'self'"
    assert instance._args is None and stub.calls == []


def test_empty_keywords_through_an_instance_behave_like_none(nf):
    instance = nf.netfit()
    for call in (lambda: instance._init_caffe(), lambda: instance._init_caffe(**{})):
        with pytest.raises(AttributeError) as info:
            call()
        assert nt.module_entries(info.tb) == [entry('_init_caffe', 'force_cpu == 1')]


@pytest.mark.parametrize('args, got', [((), 'nothing'), ((1,), 'int instance')])
def test_unbound_method_check_comes_first(nf, args, got):
    with pytest.raises(TypeError) as info:
        nf.netfit.run(*args)
    # The interpreter's own text: it names a callable of a type that is not one of its
    # function types by the type's name (PyEval_GetFuncName / PyEval_GetFuncDesc).
    assert str(info.value) == ('unbound method netfit_function object must be called with '
                               'netfit instance as first argument (got %s instead)' % got)
    assert nt.module_entries(info.tb) == []


@pytest.mark.parametrize('args, kwargs, message', [
    ((1,), {}, '__init__() takes exactly 1 positional argument (2 given)'),
    ((), {'foo': 1}, "__init__() got an unexpected keyword argument 'foo'"),
])
def test_class_call_with_arguments(nf, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        nf.netfit(*args, **kwargs)
    assert str(info.value) == message
    assert nt.module_entries(info.tb) == [entry('__init__', 'def __init__(')]


def test_binding(nf):
    cls = nf.netfit
    instance = cls()
    for method in nt.METHODS:
        function = native(nf, method)
        bound = getattr(instance, method)
        assert type(bound) is types.MethodType
        assert (bound.im_func, bound.im_self, bound.im_class) == (function, instance, cls)
        unbound = getattr(cls, method)
        assert (unbound.im_func, unbound.im_self, unbound.im_class) == (function, None, cls)
        other = object()
        assert function.__get__(other, object).im_self is other
        assert function.__get__(None, cls).im_self is None


def test_init_sets_args_by_ordinary_assignment(nf):
    seen = []

    class Recording(object):
        def __setattr__(self, name, value):
            seen.append((name, value))

    assert native(nf, '__init__')(Recording()) is None
    assert seen == [('_args', None)]
    assert nf.netfit()._args is None


@pytest.mark.parametrize('target, exc_type, message', [
    (1, AttributeError, "'int' object has no attribute '_args'"),
    (None, AttributeError, "'NoneType' object has no attribute '_args'"),
    (standins.RefusesStores(ProbeError), ProbeError, '_args'),
])
def test_init_failing_assignment_reports_line_8(nf, target, exc_type, message):
    with pytest.raises(exc_type) as info:
        native(nf, '__init__')(target)
    assert str(info.value) == message
    assert nt.module_entries(info.tb) == [entry('__init__', 'self._args = None')]


def test_instance_creation_fails_with_init(nf):
    class Sub(nf.netfit):
        def __setattr__(self, name, value):
            raise ProbeError(name)
    with pytest.raises(ProbeError) as info:
        Sub()
    assert nt.module_entries(info.tb) == [entry('__init__', 'self._args = None')]


# ---------------------------------------------------------------- attributes

@pytest.mark.parametrize('method', nt.METHODS)
def test_attribute_reads(nf, method):
    f = native(nf, method)
    assert f.__doc__ is None and f.func_doc is None
    assert f.__name__ == method and f.func_name == method
    assert type(f.__name__) is str and f.__name__ is intern(method)
    assert f.__qualname__ == 'netfit.' + method and type(f.__qualname__) is str
    assert f.__self__ is None
    assert f.__closure__ is None and f.func_closure is None
    assert f.__defaults__ is None and f.func_defaults is None
    assert f.__kwdefaults__ is None
    assert f.__dict__ == {} and f.func_dict is f.__dict__ and type(f.__dict__) is dict
    assert f.__globals__ is vars(nf) and f.func_globals is vars(nf)
    assert f.__code__ is f.func_code and f.__code__.co_name == method
    assert f.__module__ == 'netfit'
    annotations = f.__annotations__
    assert annotations == {} and type(annotations) is dict and f.__annotations__ is annotations


@pytest.fixture
def fn(nf):
    """`run`'s native function; whatever a test changes on it is put back afterwards."""
    f = native(nf, 'run')
    yield f
    reset_function(f, 'run')


@pytest.mark.parametrize('attribute, value, readers', WRITES,
                         ids=['%s=%r' % (w[0], w[1]) for w in WRITES])
def test_attribute_writes(fn, attribute, value, readers):
    setattr(fn, attribute, value)
    for reader in readers:
        assert getattr(fn, reader) is value


def test_arbitrary_attribute_lives_in_the_dictionary(fn):
    fn.label = 'x'
    assert fn.__dict__ == {'label': 'x'}
    del fn.label
    assert fn.__dict__ == {}
    with pytest.raises(AttributeError):
        fn.label
    with pytest.raises(AttributeError):
        del fn.never_set


def test_dictionary_replacement_carries_attributes(fn):
    replacement = {'a': 1}
    fn.__dict__ = replacement
    assert fn.a == 1
    fn.b = 2
    assert replacement == {'a': 1, 'b': 2}


@pytest.mark.parametrize('attribute, value, exc_type, message', WRITE_ERRORS,
                         ids=['%s=%r' % (w[0], w[1]) for w in WRITE_ERRORS])
def test_attribute_write_errors_leave_the_value(fn, attribute, value, exc_type, message):
    before = getattr(fn, attribute)
    with pytest.raises(exc_type) as info:
        setattr(fn, attribute, value)
    assert str(info.value) == message
    assert getattr(fn, attribute) is before


@pytest.mark.parametrize('attribute, first, after', DELETES,
                         ids=['%s=%r' % (d[0], d[1]) for d in DELETES])
def test_attribute_deletes(fn, attribute, first, after):
    setattr(fn, attribute, first)
    delattr(fn, attribute)
    assert getattr(fn, attribute) is after


@pytest.mark.parametrize('attribute, exc_type, message', DELETE_ERRORS,
                         ids=[d[0] for d in DELETE_ERRORS])
def test_attribute_delete_errors_leave_the_value(fn, attribute, exc_type, message):
    before = getattr(fn, attribute)
    with pytest.raises(exc_type) as info:
        delattr(fn, attribute)
    assert str(info.value) == message
    assert getattr(fn, attribute) is before


@pytest.mark.parametrize('empty', ['set-None', 'delete'])
def test_annotations_emptied_give_a_new_dictionary(fn, empty):
    first = fn.__annotations__
    first['x'] = 1
    if empty == 'set-None':
        fn.__annotations__ = None
    else:
        del fn.__annotations__
    second = fn.__annotations__
    assert second == {} and second is not first and fn.__annotations__ is second


def test_module_cannot_be_written_in_restricted_execution(fn):
    with pytest.raises(RuntimeError) as info:
        exec 'f.__module__ = 5' in {'__builtins__': {}, 'f': fn}
    assert str(info.value) == 'restricted attribute'
    assert fn.__module__ == 'netfit'


@pytest.mark.parametrize('keys', [('foo', 1), (1, 'foo'), ('foo', 'bar'), ('zz', 'a'),
                                  (u'x', 2.5), (None, 'self_')])
def test_first_offending_key_decides(nf, probe, keys):
    keywords = dict((k, 0) for k in keys)
    first = next(iter(keywords))
    if isinstance(first, basestring):
        expected = UNEXPECTED % ('run', first)
    else:
        expected = NOT_STRINGS % 'run'
    with pytest.raises(TypeError) as info:
        native(nf, 'run')(probe, **keywords)
    assert str(info.value) == expected


def test_changed_metadata_does_not_change_the_contract(fn):
    fn.__name__ = 'renamed'
    fn.__qualname__ = 'Other.renamed'
    fn.__defaults__ = (None,)
    fn.__kwdefaults__ = {'self': None}
    with pytest.raises(TypeError) as info:
        fn()
    assert str(info.value) == 'run() takes exactly 1 positional argument (0 given)'
    assert nt.module_entries(info.tb) == [entry('run', 'def run(')]
    assert fn.__reduce__() == 'run'


@pytest.mark.parametrize('args', [(), (1,), (1, 2)])
def test_reduce_gives_the_bare_name(fn, args):
    result = fn.__reduce__(*args)
    assert result == 'run' and type(result) is str


@pytest.mark.parametrize('pickler', [pickle, cPickle], ids=['pickle', 'cPickle'])
@pytest.mark.parametrize('protocol', [0, 2])
def test_pickles_as_a_global_of_its_module(nf, fn, monkeypatch, pickler, protocol):
    monkeypatch.setattr(nf, 'run', fn, raising=False)
    fn.__name__ = 'not_the_global'
    assert pickler.loads(pickler.dumps(fn, protocol)) is fn


@pytest.mark.parametrize('method', nt.METHODS)
def test_repr(nf, method):
    f = native(nf, method)
    text = repr(f)
    found = re.match(r'^<netfit_function netfit\.%s at (0x[0-9a-f]+)>$' % re.escape(method), text)
    assert found, text
    assert int(found.group(1), 16) == id(f)
    assert str(f) == text


def test_repr_follows_the_qualified_name(fn):
    fn.__qualname__ = 'Elsewhere.thing'
    assert repr(fn).startswith('<netfit_function Elsewhere.thing at 0x')


def test_identity_equality_and_hash(nf):
    functions = [native(nf, m) for m in nt.METHODS]
    for f in functions:
        assert f == f and not f != f
        assert hash(f) == object.__hash__(f)
    assert len(set(functions)) == 4
    assert functions[0] != functions[1]


def test_weak_references(nf):
    f = native(nf, 'run')
    ref = weakref.ref(f)
    assert ref() is f
    assert weakref.proxy(f).__name__ == 'run'


def test_garbage_collector_sees_everything_held(nf, fn):
    assert gc.is_tracked(fn)
    held = dict(name=Str('n'), qualname=Str('q'), doc=object(), dict={}, defaults=(object(),),
                kwdefaults={}, annotations={})
    fn.__name__ = held['name']
    fn.__qualname__ = held['qualname']
    fn.__doc__ = held['doc']
    fn.__dict__ = held['dict']
    fn.__defaults__ = held['defaults']
    fn.__kwdefaults__ = held['kwdefaults']
    fn.__annotations__ = held['annotations']
    referents = set(map(id, gc.get_referents(fn)))
    expected = dict(held, module=fn.__module__, globals=vars(nf), code=fn.__code__)
    missing = sorted(k for k, v in expected.items() if id(v) not in referents)
    assert missing == []


@pytest.mark.parametrize('cycle', [False, True], ids=['plain', 'cycle'])
def test_function_goes_when_its_last_reference_goes(child_value, cycle):
    facts = child_value('''
import gc, weakref
import netfit
f = netfit.netfit.__dict__['run']
called = []
ref = weakref.ref(f, lambda r: called.append(r))
if %r:
    f.me = f
del netfit.netfit.run
del f
gc.collect()
emit((ref() is None, len(called)))
''' % cycle)
    assert facts == (True, 1)


def test_type_cannot_be_subclassed_nor_instantiated(nf):
    T = type(native(nf, 'run'))
    assert T.__name__ == 'netfit_function'
    assert all(type(native(nf, m)) is T for m in nt.METHODS)
    assert T not in (types.FunctionType, types.BuiltinFunctionType)
    with pytest.raises(TypeError) as info:
        type('Sub', (T,), {})
    assert str(info.value) == "type 'netfit_function' is not an acceptable base type"
    with pytest.raises(TypeError) as info:
        T()
    assert str(info.value) == "cannot create 'netfit_function' instances"
