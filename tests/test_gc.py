"""The cyclic garbage collector and the native functions: what they report, what cycles
through them are collected, weak references when they go, and the whole unit suite with
a collection at nearly every allocation.
"""

import gc
import os
import subprocess
import sys

import pytest

import netfit_testing as nt
from netfit_cases import reset_function
from netfit_testing import native
from standins import Dict, Str

RELIABILITY = os.path.join(nt.ROOT, 'scripts', 'reliability')


# Every slot a native function holds, how to fill it with an object of the test's own,
# and how to empty it again.
HELD = [  # slot, value maker, attribute, reset value
    ('name', lambda: Str('held_name'), '__name__', None),
    ('qualname', lambda: Str('held.qualname'), '__qualname__', None),
    ('doc', lambda: ['held doc'], '__doc__', None),
    ('dict', lambda: Dict(), '__dict__', None),
    ('defaults', lambda: (object(),), '__defaults__', None),
    ('kwdefaults', lambda: Dict(), '__kwdefaults__', None),
    ('annotations', lambda: Dict(), '__annotations__', None),
    ('module', lambda: ['held module'], '__module__', None),
]


@pytest.fixture
def run_function(nf):
    """`run`'s native function, its writable attributes put back afterwards."""
    f = native(nf, 'run')
    yield f
    reset_function(f, 'run')


@pytest.mark.parametrize('method', nt.METHODS)
def test_tracked_from_creation(nf, method):
    assert gc.is_tracked(native(nf, method))


@pytest.mark.parametrize('slot, make, attribute, reset', HELD, ids=[h[0] for h in HELD])
def test_collector_sees_each_held_object(run_function, slot, make, attribute, reset):
    value = make()
    setattr(run_function, attribute, value)
    assert any(held is value for held in gc.get_referents(run_function))
    # Replaced, the object is no longer reported: the slot is the one that holds it.
    setattr(run_function, attribute, make())
    assert not any(held is value for held in gc.get_referents(run_function))


def test_collector_sees_namespace_and_code(nf, run_function):
    referents = gc.get_referents(run_function)
    assert any(held is vars(nf) for held in referents)
    assert any(held is run_function.__code__ for held in referents)


# Cycles through a native function that has left its class: each must be collected,
# with nothing left in gc.garbage, and the weak references to the function and to the
# other member of the cycle cleared (their callbacks run).
CYCLES = [  # id, code that ties `f` and `member` into a cycle
    ('dict', "f.__dict__['member'] = member; member.f = f"),
    ('dict-replaced', "f.__dict__ = {'member': member}; member.f = f"),
    ('dict-self', "f.me = f; f.__dict__['member'] = member"),
    ('annotations', "f.__annotations__['member'] = member; member.f = f"),
    ('annotations-set', "f.__annotations__ = {'return': member}; member.f = f"),
    ('kwdefaults', "f.__kwdefaults__ = {'member': member}; member.f = f"),
    ('defaults', "f.__defaults__ = (member,); member.f = f"),
    ('doc', "f.__doc__ = [member]; member.f = f"),
    ('module', "f.__module__ = member; member.f = f"),
    ('name', "f.__name__ = Str('x'); f.__name__.member = member; member.f = f"),
    ('qualname', "f.__qualname__ = Str('x'); f.__qualname__.member = member; member.f = f"),
]

CYCLE_CHILD = r'''
import gc, weakref
import netfit
from standins import Str
class Member(object):
    pass
gone = []
f = netfit.netfit.__dict__[%(method)r]
member = Member()
f_ref = weakref.ref(f, lambda r: gone.append('function'))
member_ref = weakref.ref(member, lambda r: gone.append('member'))
%(tie)s
del netfit.netfit.%(method)s
gc.collect()
del f, member
before = (f_ref() is not None, member_ref() is not None)
gc.set_debug(gc.DEBUG_SAVEALL if %(saveall)r else 0)
found = gc.collect()
facts = dict(alive_before=before, found=found, garbage=len(gc.garbage),
             alive_after=(f_ref() is not None, member_ref() is not None), gone=sorted(gone),
             kinds=sorted(set(type(o).__name__ for o in gc.garbage)
                          & set(['netfit_function', 'Member'])))
emit(facts)
'''


@pytest.mark.parametrize('method', ['run', '__init__'])
@pytest.mark.parametrize('tie', [c[1] for c in CYCLES], ids=[c[0] for c in CYCLES])
def test_cycle_through_a_native_function_is_collected(child_value, tie, method):
    facts = child_value(CYCLE_CHILD % dict(method=method, tie=tie, saveall=False))
    # Only the collector can free them: reference counting alone keeps the cycle.
    assert facts['alive_before'] == (True, True)
    assert facts['found'] >= 2
    assert facts['garbage'] == 0
    assert facts['alive_after'] == (False, False)
    assert facts['gone'] == ['function', 'member']


def test_cycle_members_are_what_the_collector_finds(child_value):
    """With DEBUG_SAVEALL the collector keeps what it found: the function is among it."""
    facts = child_value(CYCLE_CHILD % dict(method='run', tie=CYCLES[0][1], saveall=True))
    assert facts['kinds'] == ['Member', 'netfit_function']


WEAKREF_CHILD = r'''
import gc, weakref
import netfit
gone = []
refs = {}
for method in %(methods)r:
    refs[method] = weakref.ref(netfit.netfit.__dict__[method],
                               lambda r, method=method: gone.append(method))
proxy = weakref.proxy(netfit.netfit.__dict__['run'])
alive = sorted(m for m, r in refs.items() if r() is not None)
%(drop)s
gc.collect()
try:
    proxy.__name__
    proxy_state = 'alive'
except ReferenceError:
    proxy_state = 'dead'
emit(dict(alive_before=alive, alive_after=sorted(m for m, r in refs.items() if r() is not None),
          gone=sorted(gone), proxy=proxy_state))
'''

# The class namespace holds the module's only references to the functions. Deleting the
# class from the module is not enough: the interpreter keeps a copy of an extension
# module's namespace (for a later re-import), and that copy holds the class.
DROPS = [  # id, how the last references to the functions go
    ('deleted-from-the-class', "for m in %r:\n    delattr(netfit.netfit, m)" % (nt.METHODS,)),
    ('class-namespace-cleared', "netfit.netfit.__dict__.clear()"),
    ('class-and-module-dropped', "netfit.netfit.__dict__.clear()\ndel netfit.netfit\n"
                                 "del sys.modules['netfit']\ndel netfit"),
    ('bound-methods-dropped-last', "inst = netfit.netfit()\nbound = [inst.run, inst.parse_args]\n"
                                   "netfit.netfit.__dict__.clear()\ndel inst, bound"),
]


@pytest.mark.parametrize('drop', [d[1] for d in DROPS], ids=[d[0] for d in DROPS])
def test_weak_references_are_cleared_when_the_functions_go(child_value, drop):
    facts = child_value(WEAKREF_CHILD % dict(methods=list(nt.METHODS), drop=drop))
    assert facts['alive_before'] == sorted(nt.METHODS)
    assert facts['alive_after'] == []
    assert facts['gone'] == sorted(nt.METHODS)
    assert facts['proxy'] == 'dead'


def test_weak_references_stay_while_the_class_holds_the_functions(child_value):
    facts = child_value(WEAKREF_CHILD % dict(methods=list(nt.METHODS), drop="x = 1"))
    assert facts['alive_after'] == sorted(nt.METHODS)
    assert facts['gone'] == []
    assert facts['proxy'] == 'alive'


def test_runs_with_a_collection_at_every_allocation(child_value, tmpdir):
    """Whole runs, failures and attribute churn with gc.set_threshold(1) in a child."""
    facts = child_value(r'''
import gc, os
gc.set_threshold(1)
import caffe, netfit
os.makedirs('models/prototxt/lenet')
with open('models/prototxt/lenet/solver.prototxt', 'w') as definition:
    definition.write('max_iter: 2\n')
sys.argv = ['netfit', '--cpu', '1', '--root', 'models', '--net', 'lenet']
class Quiet(object):
    def write(self, text):
        pass
real, sys.stdout = sys.stdout, Quiet()
failures = 0
for i in range(60):
    inst = netfit.netfit()
    inst.run()
    f = netfit.netfit.__dict__['run']
    f.__dict__['cycle'] = [f, inst]
    f.__annotations__['n'] = i
    del f.__dict__['cycle']
    try:
        netfit.netfit.__dict__['_init_caffe'](netfit.netfit())
    except AttributeError:
        failures += 1
    try:
        inst.run(1, x=2)
    except TypeError:
        failures += 1
sys.stdout = real
steps = sum(1 for name, args in caffe.calls if name == 'step')
emit((steps, failures, gc.get_threshold()[0], len(gc.garbage)))
''')
    assert facts == (60, 120, 1, 0)


def test_unit_suite_with_a_collection_at_every_allocation(built):
    """The unit suite (without the real-Caffe and install tests, which run elsewhere, and
    without this file) in a pytest of its own with gc.set_threshold(1) for every test."""
    env = dict(os.environ)
    env['NETFIT_GC_THRESHOLD'] = '1'
    env['NETFIT_HYPOTHESIS_PROFILE'] = 'quick'
    env['PYTHONPATH'] = RELIABILITY + os.pathsep + env.get('PYTHONPATH', '')
    command = [sys.executable, '-m', 'pytest', '-p', 'netfit_reliability',
               '-p', 'no:cacheprovider', '-m', 'not caffe', 'tests',
               '--ignore', os.path.join('tests', 'test_gc.py'),
               '--ignore', os.path.join('tests', 'test_real_caffe.py'),
               '--ignore', os.path.join('tests', 'test_install.py')]
    process = subprocess.Popen(command, cwd=nt.ROOT, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    out, _ = process.communicate()
    tail = '\n'.join(out.splitlines()[-40:])
    assert process.returncode == 0, tail
    assert 'gc threshold: (1,' in out, tail
