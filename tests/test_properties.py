"""Generated calls against independent models: the calling contract of the four methods,
the attributes of a native function, parse_args over random command lines and the
compute-mode test over random force_cpu objects.

The number of generated examples comes from a hypothesis profile, chosen with the
environment variable NETFIT_HYPOTHESIS_PROFILE:

    default    a few thousand generated calls in all (the normal test run)
    quick      a few hundred (runs under valgrind and with a collection at every allocation)
    fuzz-long  more than 100,000 generated calls (make fuzz-long)

At the end of the module the count of calls made into the module is written to the
terminal, per property.
"""

import argparse
import collections
import ctypes
import decimal
import fractions
import os
import re
import StringIO
import sys

import numpy
import pytest
from hypothesis import HealthCheck, Phase, given, settings, strategies as st

import netfit_testing as nt
from standins import Boom, Eq, Float, Long, RaisingEq, Tuple

# ---------------------------------------------------------------------------------------
# Profiles and the count of generated calls
# ---------------------------------------------------------------------------------------

# Example counts per property; the properties make one to a few calls per example.
PROFILES = {
    'default': dict(contract=300, attributes=100, parse_args=250, force_cpu=400),
    'quick': dict(contract=40, attributes=15, parse_args=25, force_cpu=30),
    'fuzz-long': dict(contract=12000, attributes=3000, parse_args=5000, force_cpu=8000),
}
PROFILE = os.environ.get('NETFIT_HYPOTHESIS_PROFILE', 'default')
if PROFILE not in PROFILES:
    raise ValueError('NETFIT_HYPOTHESIS_PROFILE=%r: one of %s' % (PROFILE, sorted(PROFILES)))
EXAMPLES = PROFILES[PROFILE]

# NETFIT_HYPOTHESIS_SHRINK=0 reports the first failing example as found, unshrunk.
PHASES = list(Phase)
if os.environ.get('NETFIT_HYPOTHESIS_SHRINK', '1') == '0':
    PHASES.remove(Phase.shrink)

# No deadline and no health check that depends on time: the suite also runs under
# valgrind, AddressSanitizer and a collection at every allocation. No example database:
# this hypothesis release spends minutes optimising the saved front of examples; a
# failure prints its reproduction blob instead. The example counts are set per property.
settings.register_profile('netfit', deadline=None, print_blob=True, database=None,
                          suppress_health_check=[HealthCheck.too_slow], phases=PHASES)
settings.load_profile('netfit')

CALLS = collections.Counter()  # property -> calls made into the module
OUTCOMES = collections.Counter()  # (property, expected outcome) -> generated examples


@pytest.fixture(scope='module', autouse=True)
def report_call_counts(request):
    yield
    capture = request.config.pluginmanager.getplugin('capturemanager')
    terminal = request.config.pluginmanager.getplugin('terminalreporter')
    if terminal is None:
        return
    parts = ', '.join('%s %d' % item for item in sorted(CALLS.items()))
    with capture.global_and_fixture_disabled():
        terminal.write_line('')
        terminal.write_line('generated calls into netfit (profile %s): %d (%s)'
                            % (PROFILE, sum(CALLS.values()), parts))
        for prop in sorted(set(p for p, _ in OUTCOMES)):
            terminal.write_line('  %s outcomes: %s' % (prop, ', '.join(
                '%s %d' % (kind, n) for (p, kind), n in sorted(OUTCOMES.items()) if p == prop)))


def examples(prop):
    return settings(max_examples=EXAMPLES[prop])


# ---------------------------------------------------------------------------------------
# Calls with the very tuple and dictionary given (what the interpreter passes to tp_call)
# ---------------------------------------------------------------------------------------

_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_void_p]


def raw_call(func, args, kw):
    """func(*args, **kw) with `args` and `kw` themselves (kw None: no dictionary at all).

    A call written as f(**kw) may hand the callee a copy of kw, whose iteration order
    can differ; this one does not.
    """
    return _object_call(func, args, None if kw is None else id(kw))


def outcome(call):
    """('ok', result) or ('raised', type, exception, module entries)."""
    try:
        result = call()
    except BaseException as exc:  # noqa: B902 - SystemExit and the like are outcomes too
        return ('raised', type(exc), exc, nt.module_entries(sys.exc_info()[2]))
    return ('ok', result)


# ---------------------------------------------------------------------------------------
# 1. The calling contract of the four methods
# ---------------------------------------------------------------------------------------

class Reached(Exception):
    """Raised by a Probe when a method body touches it: carries the probe."""


class Probe(object):
    """A `self` whose attributes refuse every access, naming the probe."""

    def __init__(self, label):
        object.__setattr__(self, 'label', label)

    def __getattribute__(self, name):
        if name in ('label', '__class__', '__repr__'):
            return object.__getattribute__(self, name)
        raise Reached(self)

    def __setattr__(self, name, value):
        raise Reached(self)

    def __repr__(self):
        return '<probe %s>' % object.__getattribute__(self, 'label')


class NeverEqualStr(str):
    """A byte-string subclass whose own comparison and hash say nothing of its content."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = str.__hash__


class StrOtherHash(str):
    """Equal bytes to a plain string, but a different hash: dictionary lookups miss it."""

    def __hash__(self):
        return str.__hash__(self) ^ 0x5a5a


class NeverEqualUnicode(unicode):
    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    __hash__ = unicode.__hash__


class SelfLike(object):
    """Not a string, yet a dictionary lookup of "self" finds it."""

    def __hash__(self):
        return hash('self')

    def __eq__(self, other):
        return type(other) in (str, unicode) and other == 'self'

    def __repr__(self):
        return 'SelfLike()'


LONG_NAME = 'k' * 230  # beyond the 200 characters that the messages keep
NAME_CHARS = st.sampled_from(list('abcxyz_S') + ['\x00', 'self'])
ascii_names = st.lists(NAME_CHARS, max_size=4).map(''.join)

SPECIAL_KEYS = [
    'self', u'self', NeverEqualStr('self'), StrOtherHash('self'), NeverEqualUnicode(u'self'),
    NeverEqualStr('other'), NeverEqualUnicode(u'other'), 'Self', 'self\x00', u'self\x00x',
    LONG_NAME, unicode(LONG_NAME), u'caf\xe9', u'\u20ac', SelfLike(),
    0, 1, -7, 2.5, None, (), ('self',), frozenset(['self']), True,
]
keys = st.one_of(
    st.sampled_from(['self', u'self']),
    st.sampled_from(SPECIAL_KEYS),
    ascii_names,
    ascii_names.map(unicode),
    st.text(max_size=3),  # unicode, often without a byte form in the default encoding
    st.integers(-3, 3),
)


@st.composite
def keyword_dicts(draw):
    """None (no dictionary) or a dictionary of 0 to 4 entries, built in the drawn order."""
    if draw(st.integers(0, 4)) == 0:
        return None
    kw = {}
    for i, key in enumerate(draw(st.lists(keys, max_size=4))):
        kw[key] = Probe('kw%d' % i)
    return kw


def key_text(key):
    """The key's text in a message: its bytes up to a NUL (the %s of PyErr_Format).

    Raises UnicodeError for a unicode key without a form in the default encoding.
    """
    text = str.__str__(key) if isinstance(key, str) else unicode.encode(key)
    return text.split('\x00')[0]


def is_self_key(key):
    """Does the matcher take `key` for the parameter `self`? Content, not __eq__."""
    if isinstance(key, str):
        return str.__str__(key) == 'self'
    return unicode.__eq__(key, u'self') is True


def contract_model(name, positional, kw):
    """What a method's argument unpacker does: ('body', self) or ('error', message).

    An error message of None stands for "some exception" (a unicode key without a byte
    form: the message text cannot be made, and what is raised is the module's choice).
    """
    n = len(positional)
    count_error = ('error', '%s() takes exactly 1 positional argument (%d given)' % (name, n))
    if kw is None:
        return ('body', positional[0]) if n == 1 else count_error
    if n > 1:
        return count_error
    remaining = len(kw)
    if n == 1:
        self = positional[0]
    else:
        if 'self' not in kw:  # the dictionary's own lookup
            return count_error
        self = kw['self']
        remaining -= 1
    if remaining == 0:
        return ('body', self)
    for key, value in kw.iteritems():  # the dictionary's iteration order
        if not isinstance(key, basestring):
            return ('error', '%s() keywords must be strings' % name)
        if is_self_key(key):
            if n == 0:
                self = value
                continue
            return ('error', "%s() got multiple values for keyword argument '%s'"
                    % (name, key_text(key)))
        try:
            text = key_text(key)
        except UnicodeError:
            return ('error', None)
        return ('error', "%s() got an unexpected keyword argument '%s'" % (name, text[:200]))
    return ('body', self)


def contract_kind(name, expected):
    """A short name for an expected outcome of the contract model, for the report."""
    if expected[0] == 'body':
        return 'body'
    if expected[1] is None:
        return 'key without byte form'
    for kind in ('takes exactly', 'must be strings', 'multiple values', 'unexpected'):
        if kind in expected[1]:
            return kind
    raise AssertionError(expected)


# What each body does first with a Probe as `self`, as (line, entry) of the failure;
# parse_args never touches `self` and returns the parsed command line instead.
BODY_FIRST = {'__init__': 8, '_init_caffe': 34, 'run': 42}

positional_probes = st.sampled_from([0, 0, 1, 1, 1, 2, 3]).map(lambda n: tuple(Probe('p%d' % i) for i in range(n)))


@pytest.mark.parametrize('method', nt.METHODS)
@pytest.mark.parametrize('through', ['function', 'bound-method'])
def test_calling_contract(nf, argv, method, through):
    func = nf.netfit.__dict__[method]
    instance = Probe('instance')
    callee = func if through == 'function' else func.__get__(instance, nf.netfit)

    @examples('contract')
    @given(positional=positional_probes, kw=keyword_dicts())
    def check(positional, kw):
        received = (instance,) + positional if through == 'bound-method' else positional
        expected = contract_model(method, received, kw)
        OUTCOMES['contract', contract_kind(method, expected)] += 1
        CALLS['contract'] += 1
        got = outcome(lambda: raw_call(callee, positional, kw))
        if expected[0] == 'error':
            assert got[0] == 'raised', got
            if expected[1] is not None:
                assert (got[1], str(got[2])) == (TypeError, expected[1])
            assert got[3] == [nt.entry(method, nt.DEF_LINES[method])]
        elif method == 'parse_args':
            assert got[0] == 'ok', got
            assert got[1] == argparse.Namespace(force_cpu=0, gpu_id=0, root_dir=None,
                                                net_name=None, pretrained_model=None,
                                                demo='False')
        else:
            assert got[0] == 'raised' and got[1] is Reached, got
            assert got[2].args[0] is expected[1]
            assert got[3] == [nt.entry(method, BODY_FIRST[method])]

    check()


# ---------------------------------------------------------------------------------------
# 2. The attributes of a native function
# ---------------------------------------------------------------------------------------

class KeyRefusingDict(dict):
    def __getitem__(self, key):  # attribute lookup uses the dictionary itself, not this
        raise KeyError(key)


SPELLINGS = {  # attribute -> the value slot it reaches
    '__doc__': 'doc', 'func_doc': 'doc',
    '__name__': 'name', 'func_name': 'name',
    '__qualname__': 'qualname',
    '__dict__': 'dict', 'func_dict': 'dict',
    '__defaults__': 'defaults', 'func_defaults': 'defaults',
    '__kwdefaults__': 'kwdefaults',
    '__annotations__': 'annotations',
    '__module__': 'module',
    '__self__': 'self', '__globals__': 'globals', 'func_globals': 'globals',
    '__closure__': 'closure', 'func_closure': 'closure',
    '__code__': 'code', 'func_code': 'code',
}
READ_ONLY = ('self', 'globals', 'closure', 'code')
FREE_NAMES = ('tag', 'x', 'spam_eggs')
ATTRIBUTES = sorted(SPELLINGS) + list(FREE_NAMES)

values = st.one_of(
    st.sampled_from([None, 0, 5, -1, True, 2.5, '', 'text', 'other\x00tail', u'uni',
                     u'\xe9', (), (1,), [], [1], {}, {'return': 1}, object, len]),
    st.builds(NeverEqualStr, ascii_names), st.builds(Tuple, st.lists(st.integers(), max_size=2)),
    st.builds(dict, st.dictionaries(ascii_names, st.integers(), max_size=2)),
    st.builds(KeyRefusingDict, st.dictionaries(ascii_names, st.integers(), max_size=2)),
    st.builds(object),
)
operations = st.lists(st.tuples(st.sampled_from(['read', 'write', 'delete']),
                                st.sampled_from(ATTRIBUTES), values), max_size=8)

TYPE_ERRORS = {
    'name': '__name__ must be set to a string object',
    'qualname': '__qualname__ must be set to a string object',
    'defaults': '__defaults__ must be set to a tuple object',
    'kwdefaults': '__kwdefaults__ must be set to a dict object',
    'annotations': '__annotations__ must be set to a dict object',
}


class FunctionModel(object):
    """The attribute table of a native function, from the state observed at the start."""

    EMPTY = object()  # an empty annotations slot: the next read makes a new dictionary

    def __init__(self, f):
        self.type_name = type(f).__name__
        self.slots = dict(doc=f.__doc__, name=f.__name__, qualname=f.__qualname__,
                          dict=f.__dict__, defaults=f.__defaults__,
                          kwdefaults=f.__kwdefaults__, annotations=f.__annotations__,
                          module=f.__module__, self=None, globals=f.__globals__,
                          closure=None, code=f.__code__)
        self.free = dict(f.__dict__)  # what the attribute dictionary holds

    def not_writable(self, attribute):
        return (AttributeError, "attribute '%s' of '%s' objects is not writable"
                % (attribute, self.type_name))

    def read(self, attribute):
        """('value', object, same) - same: the very object is expected - or ('error', ...)."""
        slot = SPELLINGS.get(attribute)
        if slot is None:
            if attribute in self.free:
                return ('value', self.free[attribute], True)
            return ('error', AttributeError, "'%s' object has no attribute '%s'"
                    % (self.type_name, attribute))
        value = self.slots[slot]
        if slot == 'annotations' and value is self.EMPTY:
            return ('value', {}, 'new')
        return ('value', value, True)

    def write(self, attribute, value):
        slot = SPELLINGS.get(attribute)
        if slot is None:
            self.free[attribute] = value
            return None
        if slot in READ_ONLY:
            return ('error',) + self.not_writable(attribute)
        if slot in ('name', 'qualname') and not isinstance(value, str):
            return ('error', TypeError, TYPE_ERRORS[slot])
        if slot == 'dict':
            if not isinstance(value, dict):
                return ('error', TypeError, "setting function's dictionary to a non-dict")
            self.free = dict(dict.items(value))
        elif slot == 'defaults' and not (value is None or isinstance(value, tuple)):
            return ('error', TypeError, TYPE_ERRORS[slot])
        elif slot in ('kwdefaults', 'annotations') and not (
                value is None or isinstance(value, dict)):
            return ('error', TypeError, TYPE_ERRORS[slot])
        if slot == 'annotations' and value is None:
            value = self.EMPTY
        self.slots[slot] = value
        return None

    def delete(self, attribute):
        slot = SPELLINGS.get(attribute)
        if slot is None:
            if attribute not in self.free:
                return ('error', AttributeError, attribute)
            del self.free[attribute]
            return None
        if slot in READ_ONLY:
            return ('error',) + self.not_writable(attribute)
        if slot in ('name', 'qualname'):
            return ('error', TypeError, TYPE_ERRORS[slot])
        if slot == 'dict':
            return ('error', TypeError, "function's dictionary may not be deleted")
        self.slots[slot] = {'annotations': self.EMPTY}.get(slot, None)
        return None


@pytest.fixture
def restored(nf):
    """Puts every writable attribute of the four native functions back after the test."""
    saved = []
    for method in nt.METHODS:
        f = nf.netfit.__dict__[method]
        saved.append((f, f.__doc__, f.__name__, f.__qualname__, f.__dict__, dict(f.__dict__),
                      f.__defaults__, f.__kwdefaults__, f.__module__))
    yield
    for f, doc, name, qualname, fdict, content, defaults, kwdefaults, module in saved:
        f.__doc__, f.__name__, f.__qualname__ = doc, name, qualname
        fdict.clear()
        fdict.update(content)
        f.__dict__ = fdict
        f.__defaults__, f.__kwdefaults__, f.__module__ = defaults, kwdefaults, module
        f.__annotations__ = None


def attempt(action):
    try:
        return ('ok', action())
    except Exception as exc:
        return ('error', type(exc), str(exc))


@pytest.mark.parametrize('method', nt.METHODS)
def test_attributes(nf, restored, method):
    f = nf.netfit.__dict__[method]

    @examples('attributes')
    @given(ops=operations)
    def check(ops):
        model = FunctionModel(f)
        try:
            for op, attribute, value in ops:
                CALLS['attributes'] += 1
                if op == 'read':
                    expected = model.read(attribute)
                    got = attempt(lambda: getattr(f, attribute))
                    if expected[0] == 'error':
                        assert got == expected
                    elif expected[2] == 'new':
                        # A new empty dictionary, stored: the next read gives it again.
                        assert got[0] == 'ok' and type(got[1]) is dict and got[1] == {}
                        assert getattr(f, attribute) is got[1]
                        model.slots['annotations'] = got[1]
                    else:
                        assert got[0] == 'ok' and got[1] is expected[1], (attribute, got)
                elif op == 'write':
                    expected = model.write(attribute, value)
                    got = attempt(lambda: setattr(f, attribute, value))
                    assert got == (expected or ('ok', None))
                else:
                    expected = model.delete(attribute)
                    got = attempt(lambda: delattr(f, attribute))
                    assert got == (expected or ('ok', None))
                # The attribute dictionary holds exactly the free attributes.
                assert dict(dict.items(f.__dict__)) == model.free
            # Whatever the metadata says now, the method keeps its bare name and one
            # parameter `self`, and the printable form follows the qualified name.
            CALLS['attributes'] += 3
            assert f.__reduce__() == method
            with pytest.raises(TypeError) as info:
                raw_call(f, (), None)
            assert str(info.value) == '%s() takes exactly 1 positional argument (0 given)' % method
            qualname = str.__str__(model.slots['qualname'])
            if '\x00' not in qualname:
                assert re.match(r'^<\S+ %s at 0x[0-9a-f]+>$' % re.escape(qualname),
                                repr(f)), repr(f)
        finally:
            f.__name__, f.__qualname__ = method, 'netfit.' + method
            f.__dict__ = {}
            f.__doc__ = f.__defaults__ = f.__kwdefaults__ = f.__annotations__ = None
            f.__module__ = 'netfit'

    check()


# ---------------------------------------------------------------------------------------
# 3. parse_args over random command lines
# ---------------------------------------------------------------------------------------

OPTION_TABLE = [  # option, destination (None: derived by the parser), help, default, type
    ('--cpu', 'force_cpu', 'force to use CPU instead of GPU', 0, int),
    ('--gpu', 'gpu_id', 'GPU device id to use [0]', 0, int),
    ('--root', 'root_dir', 'root path', None, str),
    ('--net', 'net_name', 'network name (e.g., "AlexNet")', None, str),
    ('--weights', 'pretrained_model', 'initialize with pretrained model weights', None, str),
    ('--demo', None, 'just for testing few iters', 'False', str),
]


def model_parser():
    """The parser that parse_args is documented to build, made here with argparse."""
    parser = argparse.ArgumentParser(description='Train a network')
    for option, dest, help_text, default, kind in OPTION_TABLE:
        keywords = dict(help=help_text, default=default, type=kind)
        if dest is not None:
            keywords['dest'] = dest
        parser.add_argument(option, **keywords)
    return parser


class Streams(object):
    """sys.stdout and sys.stderr as StringIO objects for the duration of a `with`."""

    def __enter__(self):
        self.saved = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = self.out, self.err = StringIO.StringIO(), StringIO.StringIO()
        return self

    def __exit__(self, *exc_info):
        sys.stdout, sys.stderr = self.saved

    def text(self):
        return self.out.getvalue(), self.err.getvalue()


OPTIONS = ['--cpu', '--gpu', '--root', '--net', '--weights', '--demo']
ABBREVIATIONS = ['--c', '--cp', '--g', '--gp', '--r', '--ro', '--n', '--ne', '--w', '--d',
                 '--de']  # unique prefixes are accepted by the parser, '--c'... are not
JUNK_OPTIONS = ['--bogus', '-x', '-c', '--CPU', '--', '-', '---cpu']
INT_VALUES = ['0', '1', '2', '-1', '+3', ' 4 ', '007', '1.0', '1e3', '0x10', 'ten', '', '1_0']
TEXT_VALUES = ['lenet', '/tmp/models', 'a b', '', '-5', '--', '=', 'caf\xc3\xa9', 'False']


@st.composite
def command_lines(draw):
    """Mostly well-formed options with values of the right or the wrong kind, some
    abbreviations, unknown options, stray words, missing values and -h/--help."""
    words = []
    for _ in range(draw(st.integers(0, 4))):
        kind = draw(st.integers(0, 11))
        option = draw(st.sampled_from(OPTIONS))
        values = INT_VALUES if option in ('--cpu', '--gpu') else TEXT_VALUES
        value = draw(st.one_of(st.sampled_from(values), st.integers(-10 ** 9, 10 ** 9).map(str)))
        if kind < 5:
            words += [option, value]
        elif kind < 7:
            words.append('%s=%s' % (option, value))
        elif kind < 8:
            words += [draw(st.sampled_from(ABBREVIATIONS)), value]
        elif kind < 9:
            words.append(option)  # the value is missing, unless a later word serves
        elif kind < 10:
            words.append(draw(st.sampled_from(JUNK_OPTIONS)))
        elif kind < 11:
            words.append(draw(st.sampled_from(TEXT_VALUES)))
        else:
            words.append(draw(st.sampled_from(['-h', '--help', '--he'])))
    return words


def parse_with_model(words):
    with Streams() as streams:
        got = outcome(lambda: model_parser().parse_args(words))
    return got, streams.text()


class Stop(Exception):
    pass


@pytest.mark.parametrize('through', ['method', 'run'])
def test_parse_args_over_random_command_lines(nf, argv, through):
    class Launcher(nf.netfit):
        def _init_caffe(self):
            raise Stop()

    @examples('parse_args')
    @given(words=command_lines())
    def check(words):
        argv(*words)
        expected, expected_text = parse_with_model(words)
        OUTCOMES['parse_args', 'parsed' if expected[0] == 'ok'
                 else 'exit %s' % (expected[2].code,)] += 1
        instance = Launcher()
        CALLS['parse_args'] += 1
        with Streams() as streams:
            if through == 'method':
                got = outcome(instance.parse_args)
            else:
                got = outcome(instance.run)
        out, err = streams.text()
        if expected[0] == 'ok':
            if through == 'method':
                assert got[0] == 'ok', got
                assert type(got[1]) is argparse.Namespace
                assert vars(got[1]) == vars(expected[1])
                assert [type(v) for v in sorted(vars(got[1]).items())] == \
                    [type(v) for v in sorted(vars(expected[1]).items())]
                assert (out, err) == ('', '')
            else:
                assert got[0] == 'raised' and got[1] is Stop, got
                assert got[3] == [nt.entry('run', 'self._init_caffe()')]
                assert vars(instance._args) == vars(expected[1])
                assert (out, err) == ('Called with args:\n%s\n' % (expected[1],), '')
        else:
            # Only the parser's own exit, at parser.parse_args() (and run's call of
            # parse_args above it).
            assert expected[1] is SystemExit, expected
            assert got[0] == 'raised' and got[1] is SystemExit, got
            assert got[2].code == expected[2].code
            lines = [nt.entry('parse_args', 'parser.parse_args()')]
            if through == 'run':
                lines.insert(0, nt.entry('run', 'self.parse_args()'))
                assert instance._args is None
            assert got[3] == lines
            assert (out, err) == expected_text

    check()


# ---------------------------------------------------------------------------------------
# 4. The compute-mode test over random force_cpu objects
# ---------------------------------------------------------------------------------------

class Truth(object):
    """An object whose truth is `value` (or raises, or is of the wrong kind)."""

    def __init__(self, value):
        self.value = value

    def __nonzero__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return 'Truth(%r)' % (self.value,)


class IntSub(int):
    """Equal to everything but the integers its value equals."""

    def __eq__(self, other):
        return int.__cmp__(self, other) != 0


class Classic:
    def __init__(self, cmp_result):
        self.cmp_result = cmp_result

    def __cmp__(self, other):
        return self.cmp_result


class ClassicEq:
    def __eq__(self, other):
        return other == 1


truths = st.one_of(st.booleans(), st.integers(-2, 2), st.sampled_from(
    ['', 'x', None, 0.0, [], [0], Boom('no truth'), ValueError('bad truth')]))

force_cpu_values = st.one_of(
    st.integers(-3, 3),
    st.integers(),
    st.integers().map(long),
    st.sampled_from([long(1), long(0), long(-1), 2 ** 30 + 1, 2 ** 64 + 1, -(2 ** 64) + 1]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([1.0, 0.9999999999999999, 1.0000000000000002, -0.0, float('nan')]),
    st.booleans(),
    st.builds(IntSub, st.integers(-2, 2)),
    st.builds(Long, st.integers(-2, 2)),
    st.builds(Float, st.sampled_from([1.0, 0.5, float('nan')])),
    st.builds(complex, st.sampled_from([1, 0, 1.5]), st.sampled_from([0, 1])),
    st.sampled_from([decimal.Decimal(1), decimal.Decimal('1.0'), decimal.Decimal(2),
                     fractions.Fraction(1), fractions.Fraction(1, 2), decimal.Decimal('NaN')]),
    st.sampled_from(['1', u'1', '', None, (), [1], (1,), object(), type, 1j]),
    st.sampled_from([numpy.int64(1), numpy.int32(0), numpy.float32(1.0), numpy.float64('nan'),
                     numpy.bool_(True), numpy.uint8(1), numpy.array([1]), numpy.array([1, 1]),
                     numpy.array(1.0)]),
    st.builds(Eq, truths.map(lambda t: Truth(t) if isinstance(t, BaseException) else t)),
    st.builds(Eq, st.builds(Truth, truths)),
    st.builds(RaisingEq),
    st.builds(Classic, st.integers(-1, 1)),
    st.builds(ClassicEq),
)


def force_cpu_model(value):
    """('cpu'|'gpu', None) or ('raised', (type, message)): Python's own `value == 1`."""
    try:
        cpu = bool(value == 1)
    except Exception as exc:
        return ('raised', (type(exc), str(exc)))
    return ('cpu' if cpu else 'gpu', None)


class Arguments(object):
    def __init__(self, force_cpu, gpu_id):
        self.force_cpu = force_cpu
        self.gpu_id = gpu_id


def test_force_cpu_over_random_objects(nf, stub):
    instance = nf.netfit()
    device = object()

    @examples('force_cpu')
    @given(value=force_cpu_values)
    def check(value):
        expected, error = force_cpu_model(value)
        OUTCOMES['force_cpu', expected] += 1
        stub.reset()
        instance._args = Arguments(value, device)
        CALLS['force_cpu'] += 1
        got = outcome(instance._init_caffe)
        if expected == 'raised':
            assert got[0] == 'raised', got
            assert (got[1], str(got[2])) == error
            assert got[3] == [nt.entry('_init_caffe', 'force_cpu == 1')]
            assert stub.calls == []
        else:
            assert got == ('ok', None)
            if expected == 'cpu':
                assert stub.calls == [('set_mode_cpu', ())]
            else:
                assert len(stub.calls) == 2 and stub.calls[0] == ('set_mode_gpu', ())
                assert stub.calls[1][0] == 'set_device' and stub.calls[1][1][0] is device

    check()


def test_force_cpu_model_is_python_equality():
    """The model's few fixed points, so that a broken model cannot pass unnoticed."""
    assert force_cpu_model(1) == ('cpu', None)
    assert force_cpu_model(True) == ('cpu', None)
    assert force_cpu_model(1.0) == ('cpu', None)
    assert force_cpu_model(long(1)) == ('cpu', None)
    assert force_cpu_model(2) == ('gpu', None)
    assert force_cpu_model(float('nan')) == ('gpu', None)
    assert force_cpu_model('1') == ('gpu', None)
    assert force_cpu_model(IntSub(1)) == ('gpu', None)
    assert force_cpu_model(RaisingEq()) == ('raised', (Boom, 'eq'))
    kind, (exc_type, _) = force_cpu_model(numpy.array([1, 1]))
    assert (kind, exc_type) == ('raised', ValueError)
