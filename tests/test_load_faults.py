"""A load that fails at one of the module's own interpreter calls, and a traceback entry
that cannot be added.

The fault is injected at the module's call itself (tests/fixtures/faults: the module's
relocation slot for the function points at a wrapper that makes its n-th call fail with
MemoryError). For each function, a counting load first tells how many calls the module
makes during a whole load; then every one of them is made to fail in turn, each in a
fresh process forked from a child interpreter that has not loaded the module yet.

Once the module object and its namespace exist, a failure leaves with the exception that
failed and one entry "init netfit" at its statement's line: line 1 for the builtins
module, the __builtins__ attribute, every string of the name table and its hash, and the
integers 0 and 1, however far the name table had got.

When the interpreter cannot add an entry to the traceback (PyTraceBack_Here fails with
MemoryError), the failure goes on with its own exception and traceback, without that
entry: for a load step, a method body and an argument check alike.
"""

import os

import pytest

import netfit_testing as nt

CHILD = '''
from netfit_testing import under_fault

def load():
    import netfit
    return 'loaded'

counted = under_fault(%(module)r, %(symbol)r, 0, load)
emit(counted)
if counted[1][0] == 'loaded':
    emit([under_fault(%(module)r, %(symbol)r, n, load) for n in range(1, counted[1][1] + 1)])
'''


def line_1(n):
    return nt.LOAD_LINE


def after_the_empty_string(n):
    # The first call makes the empty string (before the module object exists: no entry).
    return None if n == 1 else nt.LOAD_LINE


IMPORT_LINES = [nt.line('init', statement) for statement in (
    'import caffe', 'import argparse', 'import numpy', 'import sys, os', 'import sys, os')]


def zero_one_then_imports(n):
    # 0 and 1 of the name table, then the level -1 of each import: caffe, argparse,
    # numpy, sys, os.
    return ([nt.LOAD_LINE, nt.LOAD_LINE] + IMPORT_LINES)[n - 1]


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


# (interpreter function, the line of the entry for its n-th call, None: no entry)
FAULTS = [
    ('PyImport_AddModule', line_1),
    ('PyObject_SetAttrString', line_1),
    ('PyString_InternFromString', line_1),
    ('PyString_FromStringAndSize', after_the_empty_string),
    ('PyObject_Hash', line_1),
    ('PyInt_FromLong', zero_one_then_imports),
]

INTERPRETERS = [
    ('release', nt.PY27, nt.MODULE_SO, nt.DEFAULT_CHILD_PATH),
    ('debug', nt.PYDBG, nt.DEBUG_SO, nt.DEBUG_CHILD_PATH),
]


@pytest.fixture
def faults_built(built):
    if not os.path.exists(nt.FAULTS_SO):
        pytest.fail(nt.missing_build_message(nt.FAULTS_SO), pytrace=False)


@pytest.mark.parametrize('interpreter, python, module, path', INTERPRETERS,
                         ids=[i[0] for i in INTERPRETERS])
@pytest.mark.parametrize('symbol, line', FAULTS, ids=[f[0] for f in FAULTS])
def test_each_failing_call_leaves_its_exception_and_one_entry(
        faults_built, child, interpreter, python, module, path, symbol, line):
    result = child(CHILD % {'module': module, 'symbol': symbol},
                   python=python, path=path)
    values = [eval(l[len('RESULT:'):]) for l in result.out.splitlines()
              if l.startswith('RESULT:')]
    assert result.returncode == 0 and len(values) == 2, result.out + result.err
    (status, counted), failures = values
    assert status == 0 and counted[0] == 'loaded' and counted[1] > 0, counted
    wrong = []
    for n, (status, outcome) in enumerate(failures, 1):
        expected = [] if line(n) is None else [nt.entry('init', line(n))]
        if status != 0 or outcome != ('raised', 'MemoryError', (), expected):
            wrong.append((n, status, outcome, expected))
    assert wrong == [], 'calls whose failure was not reported as it should be: %r' % wrong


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
