"""Hostile surroundings: a standard output, an __import__, parsed arguments and a Caffe
that misbehave in every way they can. Each case must end in a clean exception with the
module's traceback entries at the right lines, or in a normal return, never in a crash.

Every case runs in a child interpreter of its own, so that a crash shows as a negative
exit status (the signal) instead of taking the test run with it.
"""

import argparse

import pytest

import netfit_testing as nt
from netfit_testing import entry

ARGV = ['netfit', '--cpu', '1', '--root', 'models', '--net', 'lenet']
PARSED = argparse.Namespace(force_cpu=1, gpu_id=0, root_dir='models', net_name='lenet',
                            pretrained_model=None, demo='False')
OUTPUT = 'Called with args:\n%s\n' % (PARSED,)
SOLVER = 'models/prototxt/lenet/solver.prototxt'
TRAINED = ['set_mode_cpu', 'SGDSolver', 'step']  # the Caffe calls of a whole run

# The child: a solver tree, the command line above, a recording sys.stdout, then the
# case's SETUP and its TARGET (by default a run on a new instance). It emits what the
# target did: ('returned', repr) or (exception type, text, module entries), the names
# of the Caffe calls, what reached the recording stream, and whether _args was stored.
CHILD = r'''
import os, __builtin__
if not os.path.isdir('models/prototxt/lenet'):
    os.makedirs('models/prototxt/lenet')
with open(%(solver)r, 'w') as definition:
    definition.write('net: "train_val.prototxt"\nmax_iter: 3\n')
sys.argv = %(argv)r

import netfit_testing as nt
import standins
from standins import Boom

real_stdout = sys.stdout
recorder = standins.Writer()
import caffe
LOAD = None
%(setup)s
if LOAD is None:
    import netfit
    if 'inst' not in globals():
        inst = netfit.netfit()
    TARGET = globals().get('TARGET') or inst.run
else:
    TARGET = LOAD
sys.stdout = recorder
try:
    result = TARGET()
except BaseException as exc:
    outcome = (type(exc).__name__, str(exc), module_entries(sys.exc_info()[2]))
else:
    outcome = ('returned', repr(result), [])
sys.stdout = real_stdout
stored = None
if 'inst' in globals():
    stored = inst.__dict__.get('_args') is not None
emit(dict(outcome=outcome, calls=[name for name, args in caffe.calls],
          out=''.join(getattr(recorder, 'writes', None) or []), stored=stored))
'''


def run_case(child_value, setup):
    return child_value(CHILD % dict(solver=SOLVER, argv=ARGV, setup=setup))


# run's statements that the cases fail at, by their text in the interpreted launcher
PARSE, HEADING, PRINT_ARGS, INIT_CAFFE, JOIN, MAKE_SOLVER, STEP = (
    'self.parse_args()', 'print "Called with args:"', 'print self._args', 'self._init_caffe()',
    'os.path.join', 'caffe.SGDSolver', 'solver.step')


def run_entry(statement):
    return entry('run', statement)


# ---------------------------------------------------------------------------------------
# sys.stdout
# ---------------------------------------------------------------------------------------

# A stream whose writes raise IOError('disk full') for the texts the predicate accepts.
FULL = "recorder = standins.Writer(fail_on=lambda text: %s, error=IOError('disk full'))"

STDOUT_CASES = [
    # id, setup, (exception, text, entries), caffe calls, output, _args stored
    ('write-raises', FULL % 'True',
     ('IOError', 'disk full', [run_entry(HEADING)]), [], '', True),
    ('write-raises-on-the-arguments', FULL % "text.startswith('Namespace')",
     ('IOError', 'disk full', [run_entry(PRINT_ARGS)]), [], 'Called with args:\n', True),
    ('write-raises-on-the-newline', FULL % "text == '\\n'",
     ('IOError', 'disk full', [run_entry(HEADING)]), [], 'Called with args:', True),
    ('write-raises-keyboard-interrupt',
     'recorder = standins.Writer(fail_on=lambda text: True, error=KeyboardInterrupt())',
     ('KeyboardInterrupt', '', [run_entry(HEADING)]), [], '', True),
    ('write-not-callable', 'recorder = standins.Args(write=5)',
     ('TypeError', "'int' object is not callable", [run_entry(HEADING)]), [], '', True),
    ('no-write', 'recorder = object()',
     ('AttributeError', "'object' object has no attribute 'write'", [run_entry(HEADING)]), [], '',
     True),
    ('stdout-none', 'recorder = None',
     ('AttributeError', "'NoneType' object has no attribute 'write'", [run_entry(HEADING)]), [],
     '', True),
    ('stdout-deleted', r'''
def TARGET():
    del sys.stdout
    return inst.run()
''', ('RuntimeError', 'lost sys.stdout', [run_entry(HEADING)]), [], '', True),
    ('without-softspace', 'recorder = standins.SlotWriter()',
     ('returned', 'None', []), TRAINED, OUTPUT, True),
    ('softspace-raises', 'recorder = standins.RaisingSoftspace()',
     ('returned', 'None', []), TRAINED, OUTPUT, True),
    ('softspace-set', 'recorder.softspace = 1',
     ('returned', 'None', []), TRAINED, ' ' + OUTPUT, True),
    ('softspace-not-an-int', "recorder.softspace = 'yes'",
     ('returned', 'None', []), TRAINED, OUTPUT, True),
]


@pytest.mark.parametrize('setup, expected, calls, out, stored',
                         [c[1:] for c in STDOUT_CASES], ids=[c[0] for c in STDOUT_CASES])
def test_hostile_stdout(child_value, setup, expected, calls, out, stored):
    facts = run_case(child_value, setup)
    assert facts['outcome'] == expected
    assert facts['calls'] == calls
    assert facts['out'] == out
    assert facts['stored'] == stored


# ---------------------------------------------------------------------------------------
# __import__ at load
# ---------------------------------------------------------------------------------------

# LOAD loads netfit (as the import statement would, but without calling __import__
# itself) with __builtin__.__import__ replaced by a hook, put back afterwards; the hook of
# nt.answering_import answers the module's own imports from a table.
ANSWERING = 'LOAD = nt.loading_with_import(nt.answering_import(%s))'

IMPORT_CASES = [
    # id, setup, (exception or 'returned', text, entries)
    ('returns-none-for-everything',
     ANSWERING % "dict.fromkeys(['caffe', 'argparse', 'numpy', 'sys', 'os'])",
     ('returned', "'loaded'", [])),
    ('raises-for-caffe', ANSWERING % "{'caffe': Boom('no caffe')}",
     ('Boom', 'no caffe', [entry('init', 'import caffe')])),
    ('raises-for-argparse', ANSWERING % "{'argparse': Boom('no argparse')}",
     ('Boom', 'no argparse', [entry('init', 'import argparse')])),
    ('raises-for-numpy', ANSWERING % "{'numpy': ImportError('no numpy')}",
     ('ImportError', 'no numpy', [entry('init', 'import numpy')])),
    ('raises-for-os', ANSWERING % "{'os': KeyboardInterrupt()}",
     ('KeyboardInterrupt', '', [entry('init', 'import sys, os')])),
    ('not-callable', 'LOAD = nt.loading_with_import(7)',
     ('TypeError', "'int' object is not callable", [entry('init', 'import caffe')])),
    ('null-result', 'import capi\nLOAD = nt.loading_with_import(capi.null_result_function())',
     ('SystemError', 'NULL result without error in PyObject_Call',
      [entry('init', 'import caffe')])),
    ('missing', r'''
def LOAD():
    original_import = __builtin__.__import__
    del __builtin__.__import__
    try:
        nt.load_module()
    finally:
        __builtin__.__import__ = original_import
''',
     ('AttributeError', "'module' object has no attribute '__import__'",
      [entry('init', 'import caffe')])),
]


@pytest.mark.parametrize('setup, expected', [c[1:] for c in IMPORT_CASES],
                         ids=[c[0] for c in IMPORT_CASES])
def test_hostile_import(child_value, setup, expected):
    facts = run_case(child_value, setup)
    assert facts['outcome'] == expected


# The module loads with whatever __import__ returned; a run then fails where it first
# uses the odd object.
ODD_IMPORT_RUNS = [
    ('everything-none', "dict.fromkeys(['caffe', 'argparse', 'numpy', 'sys', 'os'])",
     ('AttributeError', "'NoneType' object has no attribute 'ArgumentParser'",
      [run_entry(PARSE), entry('parse_args', 'argparse.ArgumentParser')]), [], False),
    ('caffe-none', "{'caffe': None}",
     ('AttributeError', "'NoneType' object has no attribute 'set_mode_cpu'",
      [run_entry(INIT_CAFFE), entry('_init_caffe', 'set_mode_cpu')]), [], True),
    ('os-an-int', "{'os': 42}",
     ('AttributeError', "'int' object has no attribute 'path'", [run_entry(JOIN)]),
     ['set_mode_cpu'], True),
    ('sys-refuses-everything', "{'sys': Refusing(), 'numpy': Refusing()}",
     ('returned', 'None', []), TRAINED, True),
]


@pytest.mark.parametrize('values, expected, calls, stored', [c[1:] for c in ODD_IMPORT_RUNS],
                         ids=[c[0] for c in ODD_IMPORT_RUNS])
def test_run_after_odd_imports(child_value, values, expected, calls, stored):
    facts = run_case(child_value, r'''
Refusing = standins.Refusing
original_import = __builtin__.__import__
__builtin__.__import__ = nt.answering_import(%s)
try:
    netfit = nt.load_module()
finally:
    __builtin__.__import__ = original_import
''' % values)
    assert facts['outcome'] == expected
    assert facts['calls'] == calls
    assert facts['stored'] == stored


# ---------------------------------------------------------------------------------------
# Parsed arguments and the instance
# ---------------------------------------------------------------------------------------

# Parsed is what a subclass's parse_args returns; the case adds to that class.
ARGS_SETUP = r'''
import netfit
class Parsed(object):
    force_cpu, gpu_id, root_dir, net_name = 1, 0, 'models', 'lenet'
    def __str__(self):
        return 'parsed'
%s
class Launcher(netfit.netfit):
    def parse_args(self):
        return Parsed()
inst = Launcher()
'''

ARGS_CASES = [
    # id, additions to Parsed, (exception, text, entries), caffe calls, output
    ('str-raises', "    def __str__(self):\n        raise Boom('no str')",
     ('Boom', 'no str', [run_entry(PRINT_ARGS)]), [], 'Called with args:\n'),
    ('str-not-a-string', "    def __str__(self):\n        return 5",
     ('TypeError', '__str__ returned non-string (type int)', [run_entry(PRINT_ARGS)]), [],
     'Called with args:\n'),
    ('force_cpu-raises', "    @property\n    def force_cpu(self):\n        raise Boom('cpu')",
     ('Boom', 'cpu', [run_entry(INIT_CAFFE), entry('_init_caffe', 'force_cpu == 1')]), [], None),
    ('force_cpu-missing', "    force_cpu = property(lambda self: self.missing)",
     ('AttributeError', "'Parsed' object has no attribute 'missing'",
      [run_entry(INIT_CAFFE), entry('_init_caffe', 'force_cpu == 1')]), [], None),
    ('force_cpu-truth-raises', r'''
    class Weird(object):
        def __eq__(self, other):
            return self
        def __nonzero__(self):
            raise Boom('truth')
    force_cpu = Weird()''',
     ('Boom', 'truth', [run_entry(INIT_CAFFE), entry('_init_caffe', 'force_cpu == 1')]), [], None),
    ('force_cpu-eq-raises-systemexit', r'''
    class Leaving(object):
        def __eq__(self, other):
            raise SystemExit(3)
    force_cpu = Leaving()''',
     ('SystemExit', '3', [run_entry(INIT_CAFFE), entry('_init_caffe', 'force_cpu == 1')]), [],
     None),
    ('gpu_id-raises',
     "    force_cpu = 0\n    @property\n    def gpu_id(self):\n        raise Boom('gpu')",
     ('Boom', 'gpu', [run_entry(INIT_CAFFE), entry('_init_caffe', 'set_device')]),
     ['set_mode_gpu'], None),
    ('root_dir-raises', "    @property\n    def root_dir(self):\n        raise Boom('root')",
     ('Boom', 'root', [run_entry(JOIN)]), ['set_mode_cpu'], None),
    ('net_name-raises', "    @property\n    def net_name(self):\n        raise Boom('net')",
     ('Boom', 'net', [run_entry(JOIN)]), ['set_mode_cpu'], None),
    ('root_dir-an-int', '    root_dir = 5',
     ('AttributeError', "'int' object has no attribute 'endswith'", [run_entry(JOIN)]),
     ['set_mode_cpu'], None),
    ('net_name-none', '    net_name = None',
     ('AttributeError', "'NoneType' object has no attribute 'startswith'", [run_entry(JOIN)]),
     ['set_mode_cpu'], None),
    ('getattr-returns-odd-objects', r'''
    def __getattribute__(self, name):
        if name in ('force_cpu', 'gpu_id'):
            return [name]
        return object.__getattribute__(self, name)''',
     ('returned', 'None', []), ['set_mode_gpu', 'set_device', 'SGDSolver', 'step'], None),
]


@pytest.mark.parametrize('additions, expected, calls, out', [c[1:] for c in ARGS_CASES],
                         ids=[c[0] for c in ARGS_CASES])
def test_hostile_arguments(child_value, additions, expected, calls, out):
    facts = run_case(child_value, ARGS_SETUP % additions)
    assert facts['outcome'] == expected
    assert facts['calls'] == calls
    if out is not None:
        assert facts['out'] == out
    else:
        assert facts['out'] == 'Called with args:\nparsed\n'


INSTANCE_CASES = [
    # id, setup, (exception, text, entries), caffe calls, output
    ('args-not-kept', r'''
import netfit
class Forgetful(netfit.netfit):
    def __setattr__(self, name, value):
        pass  # swallowed: _args is never stored
    def __getattr__(self, name):
        raise Boom(name)
inst = Forgetful()
''', ('Boom', '_args', [run_entry(PRINT_ARGS)]), [], 'Called with args:\n'),
    ('args-store-raises', r'''
import netfit
class Refusing(netfit.netfit):
    def __init__(self):
        pass
    def __setattr__(self, name, value):
        raise Boom('store ' + name)
inst = Refusing()
''', ('Boom', 'store _args', [run_entry(PARSE)]), [], ''),
    ('init-store-raises', r'''
import netfit
class Refusing(netfit.netfit):
    def __setattr__(self, name, value):
        raise Boom('store ' + name)
def TARGET():
    return Refusing()
''', ('Boom', 'store _args', [entry('__init__', 'self._args = None')]), [], ''),
    ('parse_args-not-callable', r'''
import netfit
class Odd(netfit.netfit):
    parse_args = 3
inst = Odd()
''', ('TypeError', "'int' object is not callable", [run_entry(PARSE)]), [], ''),
    ('init_caffe-returns-odd', r'''
import netfit
class Odd(netfit.netfit):
    def _init_caffe(self):
        return Odd
inst = Odd()
''', ('returned', 'None', []), ['SGDSolver', 'step'], OUTPUT),
]


@pytest.mark.parametrize('setup, expected, calls, out', [c[1:] for c in INSTANCE_CASES],
                         ids=[c[0] for c in INSTANCE_CASES])
def test_hostile_instance(child_value, setup, expected, calls, out):
    facts = run_case(child_value, setup)
    assert facts['outcome'] == expected
    assert facts['calls'] == calls
    assert facts['out'] == out


# ---------------------------------------------------------------------------------------
# Caffe
# ---------------------------------------------------------------------------------------

# BaseSolver: the solver stand-in, recording into the Caffe double's calls; the rows derive
# their hostile solvers from it.
CAFFE_SETUP = r'''
import netfit
inst = netfit.netfit()
class BaseSolver(standins.Solver):
    param = standins.Args(max_iter=3)
    def __init__(self):
        standins.Solver.__init__(self, caffe.calls)
def solver_factory(solver):
    return standins.solver_factory(caffe.calls, solver)
'''

CAFFE_CASES = [
    # id, setup, (exception, text, entries), caffe calls
    ('set_mode_cpu-returns-odd', r'''
class Noisy(object):
    def __del__(self):
        raise Boom('in __del__')
caffe.set_mode_cpu = lambda: Noisy()
''', ('returned', 'None', []), ['SGDSolver', 'step']),
    ('set_mode_cpu-null-result', 'import capi\ncaffe.set_mode_cpu = capi.null_result_function()',
     ('SystemError', 'NULL result without error in PyObject_Call',
      [run_entry(INIT_CAFFE), entry('_init_caffe', 'set_mode_cpu')]), []),
    ('set_mode_cpu-raises-memoryerror', 'caffe.fail["set_mode_cpu"] = MemoryError()',
     ('MemoryError', '', [run_entry(INIT_CAFFE), entry('_init_caffe', 'set_mode_cpu')]),
     ['set_mode_cpu']),
    ('set_mode_cpu-missing', 'caffe.hide("set_mode_cpu")',
     ('AttributeError', "'module' object has no attribute 'set_mode_cpu'",
      [run_entry(INIT_CAFFE), entry('_init_caffe', 'set_mode_cpu')]), []),
    ('caffe-an-int', 'netfit.caffe = 5',
     ('AttributeError', "'int' object has no attribute 'set_mode_cpu'",
      [run_entry(INIT_CAFFE), entry('_init_caffe', 'set_mode_cpu')]), []),
    ('SGDSolver-returns-none', 'caffe.SGDSolver = solver_factory(None)',
     ('AttributeError', "'NoneType' object has no attribute 'step'", [run_entry(STEP)]),
     ['set_mode_cpu', 'SGDSolver']),
    ('SGDSolver-returns-an-int', 'caffe.SGDSolver = solver_factory(7)',
     ('AttributeError', "'int' object has no attribute 'step'", [run_entry(STEP)]),
     ['set_mode_cpu', 'SGDSolver']),
    ('SGDSolver-not-callable', 'caffe.SGDSolver = 7',
     ('TypeError', "'int' object is not callable", [run_entry(MAKE_SOLVER)]), ['set_mode_cpu']),
    ('SGDSolver-null-result', 'import capi\ncaffe.SGDSolver = capi.null_result_function()',
     ('SystemError', 'NULL result without error in PyObject_Call', [run_entry(MAKE_SOLVER)]),
     ['set_mode_cpu']),
    ('param-raises', r'''
class Bad(BaseSolver):
    @property
    def param(self):
        raise Boom('param')
caffe.SGDSolver = solver_factory(Bad())
''', ('Boom', 'param', [run_entry(STEP)]), ['set_mode_cpu', 'SGDSolver']),
    ('max_iter-missing', r'''
class Bad(BaseSolver):
    param = object()
caffe.SGDSolver = solver_factory(Bad())
''', ('AttributeError', "'object' object has no attribute 'max_iter'", [run_entry(STEP)]),
     ['set_mode_cpu', 'SGDSolver']),
    ('step-returns-odd', r'''
class Odd(BaseSolver):
    def step(self, n):
        caffe.calls.append(('step', (n,)))
        return [self] * 1000
caffe.SGDSolver = solver_factory(Odd())
''', ('returned', 'None', []), ['set_mode_cpu', 'SGDSolver', 'step']),
    ('step-null-result', r'''
import capi
class Odd(BaseSolver):
    step = capi.null_result_function()
caffe.SGDSolver = solver_factory(Odd())
''', ('SystemError', 'NULL result without error in PyObject_Call', [run_entry(STEP)]),
     ['set_mode_cpu', 'SGDSolver']),
    ('join-returns-none', r'''
class Path(object):
    join = staticmethod(lambda *parts: None)
class Os(object):
    path = Path()
netfit.os = Os()
''', ('TypeError', 'coercing to Unicode: need string or buffer, NoneType found',
      [run_entry(MAKE_SOLVER)]), ['set_mode_cpu', 'SGDSolver']),
]


@pytest.mark.parametrize('setup, expected, calls', [c[1:] for c in CAFFE_CASES],
                         ids=[c[0] for c in CAFFE_CASES])
def test_hostile_caffe(child_value, setup, expected, calls):
    facts = run_case(child_value, CAFFE_SETUP + setup)
    assert facts['outcome'] == expected
    assert facts['calls'] == calls


# ---------------------------------------------------------------------------------------
# Recursion into run
# ---------------------------------------------------------------------------------------

RECURSIONS = [
    # id, setup making the recursion, (run's statement, callee, the callee's statement) of
    # every run level
    ('set_mode_cpu', 'caffe.set_mode_cpu = lambda: inst.run()',
     [(INIT_CAFFE, '_init_caffe', 'set_mode_cpu')]),
    ('set_device', "sys.argv = ['netfit', '--cpu', '0']\n"
                   'caffe.set_device = lambda device: inst.run()',
     [(INIT_CAFFE, '_init_caffe', 'set_device')]),
    ('SGDSolver', 'caffe.SGDSolver = lambda path: inst.run()', [(MAKE_SOLVER, None, None)]),
    ('step', r'''
class Deep(BaseSolver):
    def step(self, n):
        return inst.run()
caffe.SGDSolver = solver_factory(Deep())
''', [(STEP, None, None)]),
    ('stdout-write', r'''
class Stream(standins.Writer):
    def write(self, text):
        return inst.run()
recorder = Stream()
''', [(HEADING, None, None)]),
    ('force_cpu-equality', r'''
class Deep(object):
    def __eq__(self, other):
        return inst.run()
class Launcher(netfit.netfit):
    def parse_args(self):
        return argparse.Namespace(force_cpu=Deep(), gpu_id=0, root_dir='models',
                                  net_name='lenet')
import argparse
inst = Launcher()
''', [(INIT_CAFFE, '_init_caffe', 'force_cpu == 1')]),
]

RECURSION_LIMITS = [40, 200, None, 3000]  # None: the interpreter's default (1000)


@pytest.mark.parametrize('limit', RECURSION_LIMITS, ids=lambda limit: 'limit-%s' % limit)
@pytest.mark.parametrize('setup, levels', [c[1:] for c in RECURSIONS],
                         ids=[c[0] for c in RECURSIONS])
def test_recursion_into_run_hits_the_limit(child_value, setup, levels, limit):
    set_limit = '' if limit is None else 'sys.setrecursionlimit(%d)\n' % limit
    facts = run_case(child_value, CAFFE_SETUP + setup + '\n' + set_limit)
    kind, text, entries = facts['outcome']
    assert kind == 'RuntimeError'
    assert text.startswith('maximum recursion depth exceeded'), text
    # Outermost first: every level of run reports its own line, and the callee's entry
    # where the recursion goes through _init_caffe; the innermost level may be cut
    # anywhere, at any statement of run or parse_args.
    run_statement, callee, callee_statement = levels[0]
    level = [run_entry(run_statement)] + ([entry(callee, callee_statement)] if callee else [])
    repeated = 0
    while entries[repeated * len(level):(repeated + 1) * len(level)] == level:
        repeated += 1
    assert repeated >= 2, entries
    rest = entries[repeated * len(level):]
    allowed = set(nt.entry(m, line) for m, lines in STATEMENT_LINES.items() for line in lines)
    assert len(rest) <= 2 and set(rest) <= allowed, rest


STATEMENT_LINES = dict((method, [line for text in statements for line in nt.lines(method, text)])
                       for method, statements in [  # every line a method's entries may carry
    ('__init__', ['def __init__(', 'self._args = None']),
    ('parse_args', ['def parse_args(', 'argparse.ArgumentParser(', 'parser.add_argument(',
                    'parser.parse_args()']),
    ('_init_caffe', ['def _init_caffe(', 'force_cpu == 1', 'set_mode_cpu', 'set_mode_gpu',
                     'set_device']),
    ('run', ['def run(', 'self.parse_args()', 'print "Called with args:"', 'print self._args',
             'self._init_caffe()', 'os.path.join', 'caffe.SGDSolver', 'solver.net.copy_from',
             'solver.step']),
])

