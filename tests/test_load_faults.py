"""A load that fails at one of the module's own interpreter calls.

The fault is injected at the module's call itself (tests/fixtures/faults: the module's
relocation slot for the function points at a wrapper that makes its n-th call fail with
MemoryError). For each function, a counting load first tells how many calls the module
makes during a whole load; then every one of them is made to fail in turn, each in a
fresh process forked from a child interpreter that has not loaded the module yet.

Once the module object and its namespace exist, a failure leaves with the exception that
failed and one entry "init netfit" at its statement's line: line 1 for the builtins
module, the __builtins__ attribute, every string of the name table and its hash, and the
integers 0 and 1, however far the name table had got.
"""

import os

import pytest

import netfit_testing as nt

FAULTS_SO = os.path.join(nt.BUILD, 'test-support', 'netfit_faults.so')

CHILD = '''
import ctypes
import os

faults = ctypes.CDLL(%(faults)r)
faults.netfit_fault_arm.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_long]
faults.netfit_fault_calls.restype = ctypes.c_long

def load(fail_at):
    """In a forked process: arm the fault, import netfit, report what happened."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            if faults.netfit_fault_arm(%(module)r, %(symbol)r, fail_at) != 0:
                outcome = ('not armed',)
            else:
                try:
                    import netfit
                    outcome = ('loaded', faults.netfit_fault_calls())
                except BaseException as error:
                    outcome = ('raised', type(error).__name__, error.args,
                               module_entries(sys.exc_info()[2]))
        except BaseException as error:
            outcome = ('broken', repr(error))
        os.write(write_end, repr(outcome))
        os._exit(0)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    return (status, eval(''.join(chunks)) if chunks else None)

counted = load(0)
emit(counted)
if counted[1][0] == 'loaded':
    emit([load(n) for n in range(1, counted[1][1] + 1)])
'''


def line_1(n):
    return 1


def after_the_empty_string(n):
    # The first call makes the empty string (before the module object exists: no entry).
    return None if n == 1 else 1


def zero_one_then_imports(n):
    # 0 and 1 of the name table, then the level -1 of each import: caffe, argparse,
    # numpy, sys, os.
    return [1, 1, 1, 2, 3, 4, 4][n - 1]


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
    ('debug', nt.PYDBG, nt.DEBUG_SO, (nt.BUILD, nt.STUB, nt.DBG_FIXTURES, nt.HELPERS)),
]


@pytest.fixture
def faults_built(built):
    if not os.path.exists(FAULTS_SO):
        pytest.fail(nt.missing_build_message(FAULTS_SO), pytrace=False)


@pytest.mark.parametrize('interpreter, python, module, path', INTERPRETERS,
                         ids=[i[0] for i in INTERPRETERS])
@pytest.mark.parametrize('symbol, line', FAULTS, ids=[f[0] for f in FAULTS])
def test_each_failing_call_leaves_its_exception_and_one_entry(
        faults_built, child, interpreter, python, module, path, symbol, line):
    result = child(CHILD % {'faults': FAULTS_SO, 'module': module, 'symbol': symbol},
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
