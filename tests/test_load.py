"""Loading netfit: the namespace it builds, the class, the code objects, and failed loads."""

import os
import shutil
import subprocess
import types

import pytest

import netfit_testing as nt

IMPORTS = [  # (imported name, bound as, the import statement)
    ('caffe', 'caffe', 'import caffe'),
    ('argparse', 'argparse', 'import argparse'),
    ('numpy', 'np', 'import numpy as np'),
    ('sys', 'sys', 'import sys, os'),
    ('os', 'os', 'import sys, os'),
]
MODULE_DEFAULTS = {'__name__', '__doc__', '__package__'}

# Each method's code object says what the interpreted launcher's says.
CODE_OBJECTS = [(method, nt.INTERPRETED_CODE[method]) for method in nt.METHODS]


def test_namespace_after_a_successful_load(child_value):
    facts = child_value('''
import __builtin__, argparse, os, types
import caffe, numpy
import netfit
ns = vars(netfit)
emit(dict(
    caffe_calls=caffe.calls,
    keys=sorted(ns),
    same=dict((k, ns[k] is v) for k, v in [('__builtins__', __builtin__), ('caffe', caffe),
              ('argparse', argparse), ('np', numpy), ('sys', sys), ('os', os)]),
    test=(type(ns['__test__']).__name__, ns['__test__']),
    doc=ns['__doc__'],
    name=ns['__name__'],
    functions=sorted(k for k, v in ns.items()
                     if isinstance(v, (types.BuiltinFunctionType, types.FunctionType))),
    classic=type(ns['netfit']) is types.ClassType,
))
''')
    assert facts['keys'] == sorted(MODULE_DEFAULTS | {
        '__file__', '__builtins__', 'caffe', 'argparse', 'np', 'sys', 'os', 'netfit', '__test__'})
    assert facts['same'] == dict.fromkeys(
        ['__builtins__', 'caffe', 'argparse', 'np', 'sys', 'os'], True)
    assert facts['test'] == ('dict', {})
    assert facts['doc'] is None
    assert facts['name'] == 'netfit'
    assert facts['functions'] == []
    assert facts['classic']
    assert facts['caffe_calls'] == [], 'nothing of the launcher runs at load'


def test_the_class(nf):
    cls = nf.netfit
    assert type(cls) is types.ClassType
    assert cls.__name__ == 'netfit'
    assert cls.__bases__ == ()
    assert cls.__doc__ is None
    assert cls.__module__ == 'netfit' and cls.__qualname__ == 'netfit'
    assert cls.__module__ is intern('netfit') and cls.__qualname__ is intern('netfit')
    assert sorted(cls.__dict__) == sorted(
        ['__module__', '__qualname__', '__doc__'] + list(nt.METHODS))
    instance = cls()
    assert instance.__qualname__ == 'netfit' and instance.__module__ == 'netfit'
    assert isinstance(instance, types.InstanceType)
    assert instance.__dict__ == {'_args': None}


@pytest.mark.parametrize('method, interpreted', CODE_OBJECTS, ids=nt.METHODS)
def test_code_objects(nf, method, interpreted):
    code = nf.netfit.__dict__[method].__code__
    assert isinstance(code, types.CodeType)
    facts = lambda c: (c.co_argcount, c.co_nlocals, c.co_varnames, c.co_firstlineno,  # noqa
                       c.co_name, c.co_filename, c.co_flags & 3)
    assert facts(code) == facts(interpreted)
    assert (code.co_argcount, code.co_varnames[0], code.co_flags, code.co_stacksize) == (
        1, 'self', 3, 0)
    assert (code.co_code, code.co_lnotab) == ('', '')
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()


def _bound_before(failing):
    names = [bound for _, bound, _ in IMPORTS]
    return names[:[name for name, _, _ in IMPORTS].index(failing)]


FAILED_LOAD_REPORT = '''
half = sys.modules.get('netfit')
emit(dict(
    kind=type(error).__name__,
    message=str(error),
    entries=module_entries(tb),
    globals_are_namespace=[g is vars(half) for g in nt.load_entry_globals(tb)],
    registered=half is not None,
    keys=sorted(vars(half)) if half is not None else None,
    builtins=half is not None and vars(half).get('__builtins__') is __import__('__builtin__'),
))
'''

CHILD_HELPERS = '''
import netfit_testing as nt
'''


@pytest.mark.parametrize('failing, bound_as, line', IMPORTS, ids=[i[0] for i in IMPORTS])
def test_failing_import_reports_its_line(child_value, failing, bound_as, line):
    facts = child_value(CHILD_HELPERS + '''
import __builtin__
real_import = __builtin__.__import__
class RefusedImport(Exception):
    pass
refused = RefusedImport('no %(failing)s today')
def refusing_import(name, *args):
    if name == %(failing)r and args and args[0].get('__name__') == 'netfit':
        raise refused
    return real_import(name, *args)
__builtin__.__import__ = refusing_import
try:
    import netfit
except RefusedImport as error:
    tb = sys.exc_info()[2]
    same = error is refused
__builtin__.__import__ = real_import
''' % {'failing': failing} + FAILED_LOAD_REPORT.replace('kind=', 'same=same, kind='))
    assert facts['same'], 'the exception of __import__ must reach the importer unchanged'
    assert facts['entries'] == [nt.entry('init', line)]
    assert facts['globals_are_namespace'] == [True]
    assert facts['registered']
    assert facts['builtins']
    assert facts['keys'] == sorted(MODULE_DEFAULTS | {'__builtins__'} | set(_bound_before(failing)))


@pytest.mark.parametrize('missing, line, bound', [
    ('caffe', 'import caffe', []),
    ('numpy', 'import numpy as np', ['caffe', 'argparse']),
])
def test_missing_module_fails_the_load(child_value, missing, line, bound):
    facts = child_value(CHILD_HELPERS + '''
sys.modules[%r] = None   # the import system then reports the module as missing
try:
    import netfit
except ImportError as error:
    tb = sys.exc_info()[2]
''' % missing + FAILED_LOAD_REPORT)
    assert (facts['kind'], facts['message']) == ('ImportError', 'No module named ' + missing)
    assert facts['entries'] == [nt.entry('init', line)]
    assert facts['globals_are_namespace'] == [True]
    assert facts['keys'] == sorted(MODULE_DEFAULTS | {'__builtins__'} | set(bound))


def test_replacement_import_sees_the_five_imports(child_value):
    facts = child_value('''
import __builtin__
real_import = __builtin__.__import__
seen = []
def recording_import(*args, **kwargs):
    if len(args) > 1 and isinstance(args[1], dict) and args[1].get('__name__') == 'netfit':
        seen.append((args, kwargs))
    return real_import(*args, **kwargs)
__builtin__.__import__ = recording_import
import netfit
__builtin__.__import__ = real_import
ns = vars(netfit)
locals_dicts = [a[2] for a, _ in seen]
fromlists = [a[3] for a, _ in seen]
emit(dict(
    names=[a[0] for a, _ in seen],
    name_types=[type(a[0]).__name__ for a, _ in seen],
    counts=[len(a) for a, _ in seen],
    keywords=[k for _, k in seen],
    globals_ok=[a[1] is ns for a, _ in seen],
    locals=[(type(d).__name__, d) for d in locals_dicts],
    fromlists=[(type(l).__name__, l) for l in fromlists],
    distinct=len(set(map(id, locals_dicts + fromlists))),
    levels=[(type(a[4]).__name__, a[4]) for a, _ in seen],
))
''')
    assert facts['names'] == ['caffe', 'argparse', 'numpy', 'sys', 'os']
    assert facts['name_types'] == ['str'] * 5
    assert facts['counts'] == [5] * 5
    assert facts['keywords'] == [{}] * 5
    assert facts['globals_ok'] == [True] * 5
    assert facts['locals'] == [('dict', {})] * 5
    assert facts['fromlists'] == [('list', [])] * 5
    assert facts['distinct'] == 10, 'each import gets a new locals dict and a new from-list'
    assert facts['levels'] == [('int', -1)] * 5


def test_import_function_is_fetched_afresh_for_every_import(child_value):
    facts = child_value('''
import __builtin__
real_import = __builtin__.__import__
first, second = [], []
def second_import(name, *args):
    if args and args[0].get('__name__') == 'netfit':
        second.append(name)
    return real_import(name, *args)
def first_import(name, *args):
    if args and args[0].get('__name__') == 'netfit':
        first.append(name)
        __builtin__.__import__ = second_import
    return real_import(name, *args)
__builtin__.__import__ = first_import
import netfit
__builtin__.__import__ = real_import
emit((first, second))
''')
    assert facts == (['caffe'], ['argparse', 'numpy', 'sys', 'os'])


def _v26_build():
    path = nt.version_build('2.6')
    if not os.path.exists(path):
        pytest.fail('no build for Python 2.6 (%s): run `make build`' % path, pytrace=False)
    return path


VERSION_BUILDS = nt.version_builds() or [('2.6', nt.version_build('2.6'))]

PRELOAD = 'import numpy, caffe, argparse, os, warnings\n'


@pytest.mark.parametrize('built_for, path', VERSION_BUILDS, ids=[v for v, _ in VERSION_BUILDS])
def test_version_mismatch_warns_and_loads(child_value, built_for, path):
    assert os.path.exists(path), nt.missing_build_message(path)
    code = PRELOAD + '''
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    import netfit  # the importing statement
    instance = netfit.netfit()
emit(dict(
    warnings=[(w.category.__name__, str(w.message), w.filename, w.lineno) for w in seen],
    file=netfit.__file__, args=instance._args, script=__file__))
'''
    facts = child_value(code, path=[os.path.dirname(path), nt.STUB, nt.HELPERS])
    lines = nt.child_script(code).splitlines()
    import_line = lines.index('    import netfit  # the importing statement') + 1
    message = ("compiletime version %s of module 'netfit' does not match runtime version 2.7"
               % built_for)
    assert facts['warnings'] == [('RuntimeWarning', message, facts['script'], import_line)]
    assert facts['file'] == path and facts['args'] is None


def test_the_v26_build_exists():
    assert os.path.exists(_v26_build())


def test_version_warning_as_error_fails_the_load_before_the_module_exists(child_value):
    path = _v26_build()
    facts = child_value(PRELOAD + '''
outcome = []
try:
    import netfit
except Exception as error:
    outcome = [type(error).__name__, str(error), module_entries(sys.exc_info()[2]),
               'netfit' in sys.modules]
# With the warning shown instead, the same library loads.
warnings.resetwarnings()
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter('always')
    import netfit
emit(dict(outcome=outcome, second=[str(w.message) for w in seen], loaded=hasattr(netfit, 'netfit')))
''', path=[os.path.dirname(path), nt.STUB, nt.HELPERS], interpreter_args=['-W', 'error'])
    message = "compiletime version 2.6 of module 'netfit' does not match runtime version 2.7"
    assert facts['outcome'] == ['RuntimeWarning', message, [], False]
    assert facts['second'] == [message] and facts['loaded']


def test_matching_version_loads_without_warning(child_value):
    facts = child_value(PRELOAD + '''
import netfit
emit(netfit.__file__)
''', interpreter_args=['-W', 'error'])
    assert facts == nt.MODULE_SO


@pytest.mark.parametrize('library', ['netfit.so', 'netfit_d.so'])
def test_only_the_entry_is_exported(built, library):
    path = os.path.join(nt.BUILD, library)
    assert os.path.exists(path), nt.missing_build_message(path)
    listing = subprocess.check_output(['nm', '-D', '--defined-only', path])
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ['initnetfit']


def test_loaded_inside_a_package_imports_from_the_package_first(child_value, tmpdir):
    package = tmpdir.mkdir('pkg')
    package.join('__init__.py').write('')
    package.join('caffe.py').write('OWNER = "pkg"\n')
    shutil.copy(nt.MODULE_SO, str(package.join('netfit.so')))
    facts = child_value('''
import argparse
import pkg.netfit
import pkg.caffe
module = sys.modules['pkg.netfit']
emit(dict(name=module.__name__, caffe=module.caffe is pkg.caffe,
          argparse=module.argparse is argparse, cls=hasattr(module, 'netfit')))
''', path=[str(tmpdir), nt.STUB, nt.HELPERS])
    assert facts == dict(name='pkg.netfit', caffe=True, argparse=True, cls=True)
