"""A load that fails at one of the module's own interpreter calls, and a traceback entry
that cannot be added.

The fault is injected at the module's call itself (tests/fixtures/faults: each of the
module's relocation slots bound to an interpreter function points at a counting
trampoline, which can make the n-th call of one function fail with MemoryError). Which
functions the load calls, and in what order, is read from one whole load; then every
call of every function that can fail is made to fail in turn, each in a fresh process
forked from a child interpreter that has not loaded the module yet. A function that the
load starts calling is thus covered as soon as it is called; what it returns on failure
comes from its declaration in the interpreter's headers.

Before the module object and its namespace exist, a failure leaves with its exception
and no entry. Afterwards it leaves with the exception that failed and one entry "init
netfit" at the line of the load's step that was running: line 1 for the builtins module,
the __builtins__ attribute, every string of the name table and its hash, and the integers
0 and 1, however far the name table had got; the line of the option's registration for
its option tuple; the method's line for its variable names and code object, and for its
native function and that function's store in the class namespace.

When the interpreter cannot add an entry to the traceback (PyTraceBack_Here fails with
MemoryError), the failure goes on with its own exception and traceback, without that
entry: for a load step, a method body and an argument check alike.
"""

import os

import pytest

import netfit_testing as nt

# What the load imports is imported before the forks, so that each case is quick; the
# module's own calls are the same either way.
PRELUDE = '''
import argparse, numpy, os, sys
import caffe
import netfit_testing as nt

def load():
    import netfit
    return 'loaded'
'''

CALLS_CHILD = PRELUDE + '''
emit(nt.calls_of(%(module)r, load))
'''

PROBES_CHILD = PRELUDE + '''
emit(nt.under_faults(%(module)r, %(cases)r, load))
'''

# Interpreter functions whose result is no failure, and whose calls are therefore never
# failed: what each returns instead.
NO_FAILURE = {
    'Py_GetVersion': 'the version text, a static string',
    'PyOS_snprintf': 'the length of the text it formatted',
    'PyErr_ExceptionMatches': 'whether the pending exception matches',
}

# The load's steps in their order: the line a failure in the step reports (None: no
# entry, the module's namespace does not exist yet), and the call that ends the step, as
# the function and how many of its calls the step makes. A call belongs to the step that
# is running when it is made; the last step runs to the end of the load.
IMPORT_LINES = [nt.line('init', statement) for statement in (
    'import caffe', 'import argparse', 'import numpy', 'import sys, os', 'import sys, os')]
CLASS_LINE = nt.line('init', 'class netfit')
LOAD_STEPS = [
    (None, 'PyModule_GetDict', 1),  # up to and including the module's namespace
    (nt.LOAD_LINE, 'PyInt_FromLong', 2),  # builtins, __builtins__, the name table, 0, 1
] + [
    (line, 'PyTuple_Pack', 1)  # the option tuples
    for line in nt.lines('parse_args', 'parser.add_argument(')
] + [
    (nt.DEF_LINES[method], 'PyCode_New', 1)  # each method's variable names and code object
    for method in nt.METHODS
] + [
    (line, 'PyDict_SetItem', 1)  # each import and its binding
    for line in IMPORT_LINES
] + [
    (CLASS_LINE, 'PyObject_SetItem', 2),  # the class namespace, __module__, __qualname__
] + [
    (nt.DEF_LINES[method], 'PyDict_SetItem', 1)  # each method's native function and its store
    for method in nt.METHODS
] + [
    (CLASS_LINE, 'PyDict_SetItem', 1),  # metaclass, the class, its binding as netfit
    (nt.LOAD_LINE, None, 0),  # __test__ and its binding
]


def step_lines(names, sequence):
    """The line of the step that each call of the load is made in, in call order."""
    lines, steps = [], list(LOAD_STEPS)
    line, end, left = steps.pop(0)
    for index in sequence:
        lines.append(line)
        if names[index] == end:
            left -= 1
            if left == 0 and steps:
                line, end, left = steps.pop(0)
    assert not steps and end is None, (
        'the load ended before the step ending with its %s call (%s to come)' % (end, steps))
    return lines


def load_probes(names, sequence):
    """(symbol, n, failure value, line of its entry or None) for every call of the load
    of a function that can fail."""
    declared = nt.interpreter_results()
    undeclared = sorted(set(n for n in names if n not in declared))
    assert undeclared == [], 'interpreter functions without a declaration: %r' % undeclared
    probes, made, unknown = [], {}, set()
    for index, line in zip(sequence, step_lines(names, sequence)):
        symbol = names[index]
        made[symbol] = made.get(symbol, 0) + 1
        result = declared[symbol]
        if symbol in NO_FAILURE or result == 'void':
            continue
        failure = nt.failure_value(result)
        if failure is None:
            unknown.add((symbol, result))
            continue
        probes.append((symbol, made[symbol], failure, line))
    assert not unknown, 'no failure value known for these results: %r' % sorted(unknown)
    return probes


INTERPRETERS = [
    ('release', nt.PY27, nt.MODULE_SO, nt.DEFAULT_CHILD_PATH),
    ('debug', nt.PYDBG, nt.DEBUG_SO, nt.DEBUG_CHILD_PATH),
]


@pytest.fixture
def faults_built(built):
    if not os.path.exists(nt.FAULTS_SO):
        pytest.fail(nt.missing_build_message(nt.FAULTS_SO), pytrace=False)


def test_the_functions_without_a_failure_are_the_interpreter_s():
    declared = nt.interpreter_results()
    assert [n for n in sorted(NO_FAILURE) if n not in declared] == []
    # The declarations are read as the linker sees them: the renamed module function.
    assert declared['Py_InitModule4_64'] == declared['Py_InitModule4TraceRefs_64'] == \
        'PyObject *'
    assert [nt.failure_value(declared[n]) for n in
            ('PyTuple_Pack', 'PyDict_SetItem', 'PyObject_Hash', 'PyErr_Clear')] == [0, -1, -1, None]


@pytest.mark.parametrize('interpreter, python, module, path', INTERPRETERS,
                         ids=[i[0] for i in INTERPRETERS])
def test_each_failing_call_of_the_load_leaves_its_exception_and_one_entry(
        faults_built, child_value, interpreter, python, module, path):
    status, counted = child_value(CALLS_CHILD % {'module': module}, python=python, path=path)
    assert status == 0 and counted[0] == 'loaded', counted
    _, names, sequence, made = counted
    assert len(sequence) == made, 'more calls than the injector keeps: %d' % made
    probes = load_probes(names, sequence)
    # Every function the load is known to call: at least these are probed.
    probed = set(p[0] for p in probes)
    assert probed >= set(['PyImport_AddModule', 'PyString_InternFromString', 'PyTuple_Pack',
                          'PyCode_New', 'PyObject_CallFunctionObjArgs', 'PyDict_SetItem',
                          'PyObject_Call']), sorted(probed)
    cases = [(symbol, n, failure) for symbol, n, failure, _ in probes]
    results = child_value(PROBES_CHILD % {'module': module, 'cases': cases},
                          python=python, path=path)
    assert len(results) == len(probes)
    wrong = []
    for (symbol, n, _, line), (status, outcome) in zip(probes, results):
        expected = [] if line is None else [nt.entry('init', line)]
        if status != 0 or outcome != ('raised', 'MemoryError', (), expected):
            wrong.append((symbol, n, status, outcome, expected))
    assert wrong == [], '%d of %d failing calls not reported as they should be:\n%s' % (
        len(wrong), len(probes), '\n'.join(repr(w) for w in wrong))


ENTRY_CHILD = '''
import netfit_testing as nt
from netfit_testing import under_fault

MODULE = %(module)r

def load():
    return nt.load_module(MODULE)

def action():
    %(call)s

emit([under_fault(MODULE, 'PyTraceBack_Here', n, action) for n in (0, 1)])
'''


# (kind of entry, a call that fails, its exception's type and args, the entry it gets)
ENTRY_FAULTS = [
    ('load step',
     "nt.loading_with_import(nt.answering_import({'caffe': ImportError('no caffe')}), MODULE)()",
     'ImportError', ('no caffe',), nt.entry('init', 'import caffe')),
    ('method body', 'load().netfit()._init_caffe()',
     'AttributeError', ("'NoneType' object has no attribute 'force_cpu'",),
     nt.entry('_init_caffe', 'force_cpu == 1')),
    ('argument check', 'load().netfit().run(1)',
     'TypeError', ('run() takes exactly 1 positional argument (2 given)',),
     nt.entry('run', 'def run(')),
]


@pytest.mark.parametrize('interpreter, python, module, path', INTERPRETERS,
                         ids=[i[0] for i in INTERPRETERS])
@pytest.mark.parametrize('kind, call, error, args, entry', ENTRY_FAULTS,
                         ids=[f[0] for f in ENTRY_FAULTS])
def test_an_entry_that_cannot_be_added_leaves_the_exception_as_it_was(
        faults_built, child_value, interpreter, python, module, path, kind, call, error, args,
        entry):
    unarmed, failing = child_value(ENTRY_CHILD % {'module': module, 'call': call},
                                   python=python, path=path)
    # Nothing failing: the module's one PyTraceBack_Here call adds the entry.
    assert unarmed == (0, ('raised', error, args, [entry])), unarmed
    # Its first (and only) call failing: the same exception, no entry of the module.
    assert failing == (0, ('raised', error, args, [])), failing
