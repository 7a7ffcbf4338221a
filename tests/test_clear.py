"""A native function after the cyclic collector has cleared it.

The collector calls a type's clear slot on every member of an unreachable cycle, and
other members' finalisers (weak-reference callbacks, __del__ of objects resurrected by
them) can still reach a cleared function. Every slot must then answer with a value or a
real exception: never a crash, never a NULL without an exception. The clear is forced
through the type's own tp_clear slot with ctypes, each case in a fresh interpreter.
"""

import pytest

import netfit_testing as nt

# The child: the native function of `run`, optionally prepared, then cleared through
# the type's tp_clear slot; `probe` is what the row evaluates afterwards.
CHILD = '''
import ctypes
import sys
import netfit
from standins import Boom, Str

f = netfit.netfit.__dict__['run']
%(prepare)s

# Offset of tp_clear in PyTypeObject: 24 pointer-sized fields after the object head,
# which a trace-refs (debug) interpreter makes two pointers longer.
head = 2 if hasattr(sys, 'getobjects') else 0
word = ctypes.sizeof(ctypes.c_void_p)
slot = ctypes.c_void_p.from_address(id(type(f)) + (head + 24) * word).value
assert slot, 'the type has a clear slot'
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)  # the lock stays held
assert clear(f) == 0

class Self(object):
    def parse_args(self):
        raise Boom('parse_args ran')

def describe(value):
    if isinstance(value, (type(None), str, dict, tuple)):
        return ('value', type(value).__name__, value)
    if type(value).__name__ == 'code':
        return ('code', value.co_name, value.co_varnames, value.co_argcount)
    return ('value', type(value).__name__, repr(value))

try:
    result = describe(%(probe)s)
except Exception as error:
    result = ('raised', type(error).__name__)
emit(result)
'''

NONE = ('value', 'NoneType', None)
EMPTY_DICT = ('value', 'dict', {})
RUN_CODE = ('code', 'run', ('self', 'solver_path', 'solver'), 1)

# (label, what is done before the clear, what is read after it, what it gives)
CASES = [
    ('__doc__', '', 'f.__doc__', NONE),
    ('func_doc', 'f.__doc__ = ["held"]', 'f.func_doc', NONE),
    ('__name__', '', 'f.__name__', ('value', 'str', 'run')),
    ('func_name.read-before', 'f.__name__', 'f.func_name', ('value', 'str', 'run')),
    ('__name__.str-subclass', 'f.__name__ = Str("renamed")', 'f.__name__',
     ('value', 'str', '')),
    ('__qualname__', '', 'f.__qualname__', ('value', 'str', 'netfit.run')),
    ('__qualname__.str-subclass', 'f.__qualname__ = Str("Sub.run")', 'f.__qualname__',
     ('value', 'str', '')),
    ('__self__', '', 'f.__self__', NONE),
    ('__dict__', 'f.label = [f]', 'f.__dict__', EMPTY_DICT),
    ('func_dict', '', 'f.func_dict', EMPTY_DICT),
    ('__globals__', '', 'f.__globals__', NONE),
    ('func_globals', '', 'f.func_globals', NONE),
    ('__closure__', '', 'f.__closure__', NONE),
    ('func_closure', '', 'f.func_closure', NONE),
    ('__code__', '', 'f.__code__', RUN_CODE),
    ('func_code', '', 'f.func_code', RUN_CODE),
    ('__defaults__', 'f.__defaults__ = (f,)', 'f.__defaults__', NONE),
    ('func_defaults', '', 'f.func_defaults', NONE),
    ('__kwdefaults__', 'f.__kwdefaults__ = {"f": f}', 'f.__kwdefaults__', NONE),
    ('__annotations__', 'f.__annotations__["f"] = f', 'f.__annotations__', EMPTY_DICT),
    ('__module__', '', 'f.__module__', NONE),
    ('attribute.set-after', '', '(setattr(f, "x", 5), f.x)[1]', ('value', 'int', '5')),
    ('attribute.gone', 'f.label = 1', 'f.label', ('raised', 'AttributeError')),
    ('repr', '', 'repr(f).startswith("<netfit_function netfit.run at 0x")',
     ('value', 'bool', 'True')),
    ('repr.str-subclass-qualname', 'f.__qualname__ = Str("Sub.run")',
     'repr(f).startswith("<netfit_function  at 0x")', ('value', 'bool', 'True')),
    ('str', '', 'str(f) == repr(f)', ('value', 'bool', 'True')),
    ('call', '', 'f(Self())', ('raised', 'Boom')),
    ('call.bound', '', 'f.__get__(Self(), object)()', ('raised', 'Boom')),
    ('reduce', '', 'f.__reduce__()', ('value', 'str', 'run')),
    # __module__ reads None after the clear: cPickle refuses a None module name, pickle
    # looks for `run` in __main__.
    ('pickle', 'import cPickle', 'cPickle.dumps(f, 2)', ('raised', 'TypeError')),
    ('pickle.python', 'import pickle', 'pickle.dumps(f)', ('raised', 'PicklingError')),
]


@pytest.mark.parametrize('label, prepare, probe, expected', CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize('python', [nt.PY27, nt.PYDBG], ids=['release', 'debug'])
def test_every_slot_answers_after_a_clear(child_value, label, prepare, probe, expected, python):
    path = nt.DEBUG_CHILD_PATH if python == nt.PYDBG else nt.DEFAULT_CHILD_PATH
    assert child_value(CHILD % {'prepare': prepare, 'probe': probe}, python=python,
                       path=path) == expected
