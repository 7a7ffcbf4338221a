"""Reference-count check of netfit's paths, on the debug interpreter.

    /usr/bin/python2.7-dbg scripts/reliability/refcount_harness.py [--only TEXT] [--list] [--verbose]
                                                     [--self-test]

Every path is a named callable in a registry (``path()`` / ``register()``).  Each
one is called a few times to warm up, then in rounds of several calls; after each
round the interpreter's total reference count (``sys.gettotalrefcount()``) is
compared with the one after the previous round.  A path whose count grows in
every round leaks and is named.  A path that does not behave as it should (it
raises what it should not, or not what it should) is named as broken.  The last
line is ``refcount paths: N checked, M leaking``; the exit status is 0 only when
nothing leaks and nothing is broken.

Paths in the phase 'load' run first, before netfit has ever loaded: the
interpreter calls the module's entry again only for a load that failed.

sys.path starts with build/ (netfit_d.so is the debug interpreter's choice),
the Caffe double and the stand-in NumPy of tests/fixtures.

``--self-test`` checks the measurement instead: a path that leaks one reference
per call must be reported and an empty one must not.
"""

import collections
import gc
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), 'tests', 'fixtures',
                                'helpers'))

import netfit_testing as nt  # noqa: E402
import standins  # noqa: E402

sys.path[:0] = [nt.BUILD, nt.STUB, nt.DBG_FIXTURES]
from netfit_cases import (ARGUMENT_ERRORS, BODY_RUNS, DELETE_ERRORS, DELETES,  # noqa: E402
                          FIRST_BODY_LINE, MODES, NO_BYTE_FORM_KEYWORDS, PARSE_ARGS_CALL_LINES,
                          WEIGHTS, WEIGHTS_PATH, WRITE_ERRORS, WRITES, P, call_with,
                          reset_function, weights_arguments, weights_calls, weights_solver)
from netfit_testing import entry  # noqa: E402
from standins import Args, Boom, Eq, RaisingEq, SlotWriter, Undecidable, Writer  # noqa: E402

WARMUP = 3
ROUNDS = 4          # the first round is measured but not judged
REPS = 4

Path = collections.namedtuple('Path', 'name call phase')
REGISTRY = collections.OrderedDict()


def register(name, call, phase='loaded'):
    if name in REGISTRY:
        raise ValueError('path registered twice: %s' % name)
    REGISTRY[name] = Path(name, call, phase)


def path(name, phase='loaded'):
    """Decorator: registers the function as the path ``name``."""
    def add(call):
        register(name, call, phase)
        return call
    return add


class Broken(Exception):
    """The path did not take the way it should have."""


def expect(exc_type, entries, call, *args, **kwargs):
    """Calls; it must raise exc_type, with exactly these module entries (None: any)."""
    try:
        call(*args, **kwargs)
    except exc_type:
        if entries is not None:
            found = nt.module_entries(sys.exc_info()[2])
            if found != entries:
                raise Broken('entries %r, expected %r' % (found, entries))
        return
    raise Broken('did not raise %s' % exc_type.__name__)


def returns(expected, call, *args, **kwargs):
    result = call(*args, **kwargs)
    if result is not expected:
        raise Broken('returned %r, expected %r' % (result, expected))


_MISSING = object()
DELETE = object()


class patched(object):
    """Context manager: sets (or, with DELETE, removes) an attribute, then restores it."""

    def __init__(self, target, name, value):
        self.target, self.name, self.value = target, name, value

    def __enter__(self):
        self.old = getattr(self.target, self.name, _MISSING)
        if self.value is DELETE:
            if self.old is not _MISSING:
                delattr(self.target, self.name)
        else:
            setattr(self.target, self.name, self.value)
        return self

    def __exit__(self, *exc):
        if self.old is _MISSING:
            if hasattr(self.target, self.name):
                delattr(self.target, self.name)
        else:
            setattr(self.target, self.name, self.old)
        self.old = None


class Sink(object):
    """Stand-in for sys.stdout and sys.stderr while paths run."""

    softspace = 0

    def write(self, text):
        pass

    def flush(self):
        pass


def measure(call):
    """Deltas of the total reference count over ROUNDS rounds of REPS calls."""
    i = 0
    while i < WARMUP:
        call()
        i += 1
    deltas = [0] * ROUNDS
    r = 0
    cur = prev = None
    sys.exc_clear()
    gc.collect()
    cur = prev = sys.gettotalrefcount()
    while r < ROUNDS:
        i = 0
        while i < REPS:
            call()
            i += 1
        sys.exc_clear()
        gc.collect()
        cur = sys.gettotalrefcount()
        deltas[r] = cur - prev
        prev = cur
        r += 1
    return deltas


def check(paths, report, verbose=False):
    leaking, broken = [], []
    real_out, real_err = sys.stdout, sys.stderr
    for p in paths:
        sys.stdout = sys.stderr = Sink()
        try:
            deltas = measure(p.call)
        except Exception as error:
            deltas = None
            problem = '%s: %s' % (type(error).__name__, error)
        finally:
            sys.stdout, sys.stderr = real_out, real_err
        if deltas is None:
            broken.append(p.name)
            report('BROKEN %s (%s)' % (p.name, problem))
        elif all(d > 0 for d in deltas[1:]):
            leaking.append(p.name)
            report('LEAK %s: deltas %r over %d calls per round' % (p.name, deltas, REPS))
        elif verbose:
            report('ok %s: deltas %r' % (p.name, deltas))
        sys.exc_clear()
    return leaking, broken


# ======================================================================= load

def _load_failing(kind, name):
    def attempt():
        import __builtin__
        real_import = __builtin__.__import__
        if kind == 'refused':
            replacement = nt.answering_import({name: Boom(name)})
            expected = Boom
        else:
            replacement = real_import
            expected = ImportError
        saved = sys.modules.get(name, _MISSING)
        if kind == 'missing':
            sys.modules[name] = None
        __builtin__.__import__ = replacement
        try:
            statement = 'import sys, os' if name in ('sys', 'os') else 'import ' + name
            expect(expected, [entry('init', statement)], real_import, 'netfit')
        finally:
            __builtin__.__import__ = real_import
            if kind == 'missing':
                if saved is _MISSING:
                    del sys.modules[name]
                else:
                    sys.modules[name] = saved
            sys.modules.pop('netfit', None)
    return attempt


for _name in ('caffe', 'argparse', 'numpy', 'sys', 'os'):
    register('load.refused.%s' % _name, _load_failing('refused', _name), phase='load')
for _name in ('caffe', 'numpy'):
    register('load.missing.%s' % _name, _load_failing('missing', _name), phase='load')


# ======================================================================= set-up for the loaded module

def set_up():
    """Imports netfit and makes what the paths share; returns the module."""
    global nf, caffe, F, ROOT, TREE, NULL, KEPT
    import caffe as stub
    import netfit
    import capi
    caffe, nf = stub, netfit
    F = dict((m, nf.netfit.__dict__[m]) for m in nt.METHODS)
    TREE = tempfile.mkdtemp(prefix='netfit_refcount_')
    ROOT = TREE
    for net, max_iter in (('lenet', 3), ('zero', 0)):
        os.makedirs(os.path.join(ROOT, 'prototxt', net))
        with open(os.path.join(ROOT, 'prototxt', net, 'solver.prototxt'), 'w') as out:
            out.write('max_iter: %d\n' % max_iter)
    NULL = capi.null_result_function()
    KEPT = []
    register_loaded_paths()
    return netfit


def tear_down():
    shutil.rmtree(TREE, ignore_errors=True)


class ProbeError(Exception):
    pass


class Probe(object):
    def __getattr__(self, name):
        raise ProbeError(name)

    def __setattr__(self, name, value):
        raise ProbeError(name)


def argv_of(*options):
    return ['netfit'] + list(options)


def with_argv(options, call):
    def run_with_argv():
        with patched(sys, 'argv', argv_of(*options)):
            call()
    return run_with_argv


def register_loaded_paths():
    import capi
    cls = nf.netfit
    probe = Probe()
    refusing = standins.Refusing(ProbeError)

    # ------------------------------------------------------------ class and __init__
    register('class.call', lambda: cls())
    register('class.call.two-given',
             lambda: expect(TypeError, [entry('__init__', 'def __init__(')], cls, 1))
    register('class.call.unexpected-keyword',
             lambda: expect(TypeError, [entry('__init__', 'def __init__(')], cls, foo=1))
    register('init.native', lambda: returns(None, F['__init__'], Args()))
    store = 'self._args = None'
    store_path = 'init.line%d.' % nt.line('__init__', store)
    register(store_path + 'int',
             lambda: expect(AttributeError, [entry('__init__', store)], F['__init__'], 1))
    register(store_path + 'refusing', lambda: expect(Boom, [entry('__init__', store)],
                                                     F['__init__'], standins.RefusesStores()))

    class Sub(cls):
        def __setattr__(self, name, value):
            raise Boom(name)
    register(store_path + 'class-call', lambda: expect(Boom, [entry('__init__', store)], Sub))

    # ------------------------------------------------------------ calling contract
    calls = ([(label, positional, keywords, 'body') for label, positional, keywords in BODY_RUNS]
             + [(row[0], row[1], row[2], 'error') for row in ARGUMENT_ERRORS]
             + [('unicode-key-without-byte-form', (P,), NO_BYTE_FORM_KEYWORDS, 'any')])

    def calling(method, positional, keywords, outcome):
        function = F[method]
        if outcome == 'body':
            exc_type, entries = ProbeError, [entry(method, FIRST_BODY_LINE[method])]
        elif outcome == 'error':
            exc_type, entries = TypeError, [entry(method, nt.DEF_LINES[method])]
        else:
            exc_type, entries = Exception, None

        def call():
            with patched(nf, 'argparse', refusing):
                expect(exc_type, entries, call_with, function, probe, positional, keywords)
        return call

    for method in nt.METHODS:
        for label, positional, keywords, outcome in calls:
            register('call.%s.%s' % (method, label),
                     calling(method, positional, keywords, outcome))

    def bound_calls():
        instance = cls()
        expect(TypeError, [entry('run', 'def run(')], instance.run, 1)
        expect(TypeError, [entry('run', 'def run(')], instance.run, self=instance)
        expect(TypeError, [], cls.run)
        expect(TypeError, [], cls.run, 1)
    register('call.bound-and-unbound-errors', bound_calls)
    register('call.empty-keywords-through-instance',
             lambda: expect(AttributeError, [entry('_init_caffe', 'force_cpu == 1')],
                            cls()._init_caffe, **{}))
    register('call.through-type', lambda: expect(
        ProbeError, None, type(F['run']).__call__, F['run'], probe))

    # ------------------------------------------------------------ attributes
    fn = F['run']
    for method in nt.METHODS:
        for attribute in ('__doc__', 'func_doc', '__name__', 'func_name', '__qualname__',
                          '__self__', '__dict__', 'func_dict', '__globals__', 'func_globals',
                          '__closure__', 'func_closure', '__code__', 'func_code',
                          '__defaults__', 'func_defaults', '__kwdefaults__',
                          '__annotations__', '__module__'):
            register('attr.read.%s.%s' % (method, attribute),
                     lambda f=F[method], a=attribute: getattr(f, a))

    def label(attribute, value):
        return ('%s=%r' % (attribute, value)).replace(' ', '')

    def writing(attribute, value, readers):
        def write():
            setattr(fn, attribute, value)
            if any(getattr(fn, reader) is not value for reader in readers):
                raise Broken('the written value does not read back')
            reset_function(fn, 'run')
        return write

    for attribute, value, readers in WRITES:
        register('attr.write.' + label(attribute, value), writing(attribute, value, readers))

    def annotations_set_none():
        fn.__annotations__ = None
        if fn.__annotations__ != {}:
            raise Broken('no new annotations dictionary')
    register('attr.write.__annotations__=None', annotations_set_none)

    for attribute, value, exc_type, _ in WRITE_ERRORS:
        register('attr.write-error.' + label(attribute, value),
                 lambda a=attribute, v=value, e=exc_type: expect(e, None, setattr, fn, a, v))

    def deleting(attribute, first, after):
        def delete():
            setattr(fn, attribute, first)
            delattr(fn, attribute)
            if getattr(fn, attribute) is not after:
                raise Broken('%r after the delete' % (getattr(fn, attribute),))
            reset_function(fn, 'run')
        return delete

    for attribute, first, after in DELETES:
        register('attr.delete.' + label(attribute, first), deleting(attribute, first, after))

    def annotations_delete():
        fn.__annotations__ = {'a': object()}
        del fn.__annotations__
        if fn.__annotations__ != {}:
            raise Broken('no new annotations dictionary')
    register('attr.delete.__annotations__', annotations_delete)

    for attribute, exc_type, _ in DELETE_ERRORS:
        register('attr.delete-error.%s' % attribute,
                 lambda a=attribute, e=exc_type: expect(e, None, delattr, fn, a))

    def arbitrary():
        fn.label = object()
        fn.label
        del fn.label
        expect(AttributeError, None, getattr, fn, 'label')
        expect(AttributeError, None, delattr, fn, 'label')
    register('attr.arbitrary', arbitrary)

    def restricted_module_write():
        try:
            exec 'f.__module__ = 5' in {'__builtins__': {}, 'f': fn}
        except RuntimeError:
            return
        raise Broken('__module__ written in restricted execution')
    register('attr.write-error.__module__-restricted', restricted_module_write)

    def annotations_cycle():
        fn.__annotations__['x'] = object()
        fn.__annotations__ = None
        fn.__annotations__
    register('attr.annotations-emptied', annotations_cycle)

    import cPickle
    import weakref

    def pickled():
        with patched(nf, 'run', fn):
            if cPickle.loads(cPickle.dumps(fn, 2)) is not fn:
                raise Broken('pickle')
    register('attr.pickle', pickled)
    register('attr.reduce', lambda: fn.__reduce__(1, 2))
    register('attr.repr', lambda: repr(fn))
    register('attr.str', lambda: str(fn))
    register('attr.hash-and-eq', lambda: (hash(fn), fn == fn, fn != F['__init__']))
    register('attr.weakref', lambda: weakref.ref(fn)())
    register('attr.weakref-callback', lambda: weakref.ref(fn, lambda r: None))
    register('attr.get-referents', lambda: gc.get_referents(fn))
    register('attr.bind-instance', lambda: fn.__get__(probe, object))
    register('attr.bind-none', lambda: fn.__get__(None, cls))
    register('type.subclass', lambda: expect(TypeError, None, type, 'X', (type(fn),), {}))
    register('type.instantiate', lambda: expect(TypeError, None, type(fn)))

    # ------------------------------------------------------------ parse_args
    instance = cls()
    parse = instance.parse_args
    register('parse_args.defaults', with_argv((), parse))
    register('parse_args.all-options', with_argv(
        ('--cpu', '1', '--gpu', '3', '--root', '/r', '--net', 'n', '--weights', 'w',
         '--demo', 'yes'), parse))
    for label, options in [('cpu-without-value', ('--cpu',)), ('bad-int', ('--gpu', 'x')),
                           ('unknown', ('--bogus', '1')), ('positional', ('lenet',)),
                           ('help', ('--help',))]:
        register('parse_args.exit.%s' % label, with_argv(
            options, lambda: expect(SystemExit, [entry('parse_args', 'parser.parse_args()')],
                                    parse)))

    class Parser(object):
        fail_at = None
        count = 0

        def __init__(self, **kwargs):
            Parser._step()

        @staticmethod
        def _step():
            Parser.count += 1
            if Parser.fail_at == Parser.count - 1:
                raise Boom(Parser.count)

        def add_argument(self, *args, **kwargs):
            Parser._step()
            return object()

        def parse_args(self):
            Parser._step()
            return Args()

    standin = Args(ArgumentParser=Parser)

    def standin_failure(position, line):
        def call():
            Parser.count, Parser.fail_at = 0, position
            with patched(nf, 'argparse', standin):
                expect(Boom, [entry('parse_args', line)], parse)
        return call

    for position, line in enumerate(PARSE_ARGS_CALL_LINES):
        register('parse_args.fails.line%d-call%d' % (line, position),
                 standin_failure(position, line))

    class KeepingParser(object):
        def __init__(self, **kwargs):
            pass

        add_argument = capi.tuple_keeping_function(KEPT, 'add_argument')

        def parse_args(self):
            del KEPT[:]

    def keeping():
        with patched(nf, 'argparse', Args(ArgumentParser=KeepingParser)):
            parse()
    register('parse_args.c-level-add_argument', keeping)

    def standin_ok():
        Parser.count, Parser.fail_at = 0, None
        with patched(nf, 'argparse', standin):
            parse()
    register('parse_args.standin', standin_ok)

    class NoAdd(object):
        def __init__(self, **kwargs):
            pass

    class NoParse(NoAdd):
        def add_argument(self, *args, **kwargs):
            pass

    for label, module, line in [('ArgumentParser', Args(), 'argparse.ArgumentParser'),
                                ('add_argument', Args(ArgumentParser=NoAdd), "'--cpu'"),
                                ('parse_args', Args(ArgumentParser=NoParse),
                                 'parser.parse_args()'),
                                ('null-ArgumentParser', Args(ArgumentParser=NULL),
                                 'argparse.ArgumentParser')]:
        exc_type = SystemError if label.startswith('null') else AttributeError
        register('parse_args.missing.%s' % label,
                 lambda m=module, l=line, e=exc_type: _with(
                     patched(nf, 'argparse', m),
                     lambda: expect(e, [entry('parse_args', l)], parse)))

    import __builtin__
    register('parse_args.argparse-missing', lambda: _with(
        patched(nf, 'argparse', DELETE),
        lambda: expect(NameError, [entry('parse_args', 'argparse.ArgumentParser')], parse)))

    def argparse_from_builtins():
        Parser.count, Parser.fail_at = 0, None
        with patched(nf, 'argparse', DELETE):
            with patched(__builtin__, 'argparse', standin):
                parse()
    register('parse_args.argparse-from-builtins', argparse_from_builtins)

    # ------------------------------------------------------------ _init_caffe
    def init_caffe_with(force_cpu, **extra):
        target = cls()
        values = dict(force_cpu=force_cpu, gpu_id=0)
        values.update(extra)
        target._args = Args(**values)

        def call():
            target._init_caffe()
            del caffe.calls[:]
        return call

    for value, _ in MODES:
        label = '%s:%r' % (type(value).__name__, value)
        register('init_caffe.mode.' + label.replace(' ', ''), init_caffe_with(value))
    register('init_caffe.cpu-without-gpu_id', lambda: _init_caffe_of(Args(force_cpu=1)))

    def init_caffe_fails(make_args, exc_type, line, setup=None):
        def call():
            target = Args() if make_args is None else Args(_args=make_args())
            try:
                if setup is None:
                    expect(exc_type, [entry('_init_caffe', line)], F['_init_caffe'], target)
                else:
                    with setup():
                        expect(exc_type, [entry('_init_caffe', line)], F['_init_caffe'],
                               target)
            finally:
                caffe.reset()
        return call

    gpu = lambda **kw: Args(force_cpu=0, gpu_id=0, **kw)  # noqa: E731
    cpu = lambda: Args(force_cpu=1)  # noqa: E731
    register('init_caffe.fails.fresh-instance', lambda: expect(
        AttributeError, [entry('_init_caffe', 'force_cpu == 1')], cls()._init_caffe))
    for label, make_args, exc_type, line, setup in [
            ('no-_args', None, AttributeError, 'force_cpu == 1', None),
            ('no-force_cpu', lambda: Args(gpu_id=0), AttributeError, 'force_cpu == 1', None),
            ('raising-eq', lambda: Args(force_cpu=RaisingEq()), Boom, 'force_cpu == 1', None),
            ('raising-truth', lambda: Args(force_cpu=Eq(Undecidable())), Boom, 'force_cpu == 1',
             None),
            ('caffe-missing-set_mode_cpu', cpu, NameError, 'set_mode_cpu',
             lambda: patched(nf, 'caffe', DELETE)),
            ('caffe-missing-set_mode_gpu', gpu, NameError, 'set_mode_gpu',
             lambda: patched(nf, 'caffe', DELETE)),
            ('hidden-set_mode_cpu', cpu, AttributeError, 'set_mode_cpu', _hiding('set_mode_cpu')),
            ('hidden-set_mode_gpu', gpu, AttributeError, 'set_mode_gpu', _hiding('set_mode_gpu')),
            ('hidden-set_device', gpu, AttributeError, 'set_device', _hiding('set_device')),
            ('failing-set_mode_cpu', cpu, Boom, 'set_mode_cpu', _failing('set_mode_cpu')),
            ('failing-set_mode_gpu', gpu, Boom, 'set_mode_gpu', _failing('set_mode_gpu')),
            ('failing-set_device', gpu, Boom, 'set_device', _failing('set_device')),
            ('no-gpu_id', lambda: Args(force_cpu=0), AttributeError, 'set_device', None),
            ('null-set_mode_cpu', cpu, SystemError, 'set_mode_cpu', _nulling('set_mode_cpu')),
            ('null-set_mode_gpu', gpu, SystemError, 'set_mode_gpu', _nulling('set_mode_gpu')),
            ('null-set_device', gpu, SystemError, 'set_device', _nulling('set_device'))]:
        register('init_caffe.fails.%s' % label, init_caffe_fails(make_args, exc_type, line, setup))

    def caffe_from_builtins():
        target = Args(_args=gpu())
        with patched(nf, 'caffe', DELETE):
            with patched(__builtin__, 'caffe', caffe):
                F['_init_caffe'](target)
        del caffe.calls[:]
    register('init_caffe.caffe-from-builtins', caffe_from_builtins)

    def recursion():
        target = cls()
        target._args = cpu()
        with patched(caffe, 'set_mode_cpu', target._init_caffe):
            expect(RuntimeError, None, target._init_caffe)
        target._args = None
    register('init_caffe.recursion-limit', recursion)

    # ------------------------------------------------------------ run
    lenet = ('--root', ROOT, '--net', 'lenet')

    def run_ok(*options):
        def call():
            target = cls()
            with patched(sys, 'argv', argv_of(*(lenet + options))):
                returns(None, target.run)
            del caffe.calls[:]
        return call

    register('run.cpu', run_ok('--cpu', '1'))
    register('run.gpu', run_ok('--gpu', '2'))
    register('run.weights-demo', run_ok('--cpu', '1', '--weights', 'w', '--demo', 'yes'))

    def run_zero():
        with patched(sys, 'argv', argv_of('--root', ROOT, '--net', 'zero', '--cpu', '1')):
            cls().run()
        del caffe.calls[:]
    register('run.max-iter-zero', run_zero)

    def run_twice():
        target = cls()
        with patched(sys, 'argv', argv_of(*(lenet + ('--cpu', '1')))):
            target.run()
            target.run()
        del caffe.calls[:]
    register('run.twice', run_twice)

    def run_with_stdout(make_stdout, softspace=0):
        def call():
            out = make_stdout()
            if softspace:
                out.softspace = 1
            with patched(sys, 'stdout', out):
                with patched(sys, 'argv', argv_of(*(lenet + ('--cpu', '1')))):
                    cls().run()
            del caffe.calls[:]
        return call

    devnull = open(os.devnull, 'w')
    closed = open(os.devnull, 'w')
    closed.close()
    register('run.stdout.softspace', run_with_stdout(Writer, softspace=1))
    register('run.stdout.slot-writer', run_with_stdout(SlotWriter))
    register('run.stdout.file', run_with_stdout(lambda: devnull))
    register('run.stdout.file-softspace', run_with_stdout(lambda: devnull, softspace=1))

    def run_fails(label, entries, exc_type, prepare, options=('--cpu', '1')):
        def call():
            target = cls()
            undo = []
            try:
                with patched(sys, 'argv', argv_of(*(lenet + options))):
                    for manager in prepare(target):
                        manager.__enter__()
                        undo.append(manager)
                    expect(exc_type, [entry(m, l) for m, l in entries], target.run)
            finally:
                for manager in reversed(undo):
                    manager.__exit__()
                caffe.reset()
        # The path's name starts with the line of run's entry, as the table's texts give it.
        register('run.fails.%d.%s' % (nt.line(*entries[0]), label), call)

    def raising(error_type):
        def fail(*args):
            raise error_type('raised')
        return fail

    solver_without_param = lambda path: Args(step=lambda n: None)  # noqa: E731
    solver_without_step = lambda path: Args(param=Args(max_iter=1))  # noqa: E731
    solver_null_step = lambda path: Args(param=Args(max_iter=1), step=NULL)  # noqa: E731

    def end_snapshot_solver(take_snapshot, **param):
        return lambda path: Args(param=Args(max_iter=1, **param), step=lambda n: None,
                                 iter=1, snapshot=take_snapshot)
    at_end = dict(snapshot_after_train=True, snapshot=0)
    for label, entries, exc_type, prepare in [
            ('parse_args-raises', [('run', 'self.parse_args()')], Boom,
             lambda t: [patched(t, 'parse_args', raising(Boom))]),
            ('null-parse_args', [('run', 'self.parse_args()')], SystemError,
             lambda t: [patched(t, 'parse_args', NULL)]),
            ('write-raises', [('run', 'print "Called with args:"')], Boom,
             lambda t: [patched(sys, 'stdout', Writer(fail_at=0, error=Boom()))]),
            ('newline-raises', [('run', 'print "Called with args:"')], Boom,
             lambda t: [patched(sys, 'stdout', Writer(fail_at=1, error=Boom()))]),
            ('lost-stdout', [('run', 'print "Called with args:"')], RuntimeError,
             lambda t: [patched(sys, 'stdout', DELETE)]),
            ('stdout-none', [('run', 'print "Called with args:"')], AttributeError,
             lambda t: [patched(sys, 'stdout', None)]),
            ('null-write', [('run', 'print "Called with args:"')], SystemError,
             lambda t: [patched(sys, 'stdout', Args(write=NULL))]),
            ('write-not-callable', [('run', 'print "Called with args:"')], TypeError,
             lambda t: [patched(sys, 'stdout', Args(write=5))]),
            ('closed-file', [('run', 'print "Called with args:"')], ValueError,
             lambda t: [patched(sys, 'stdout', closed)]),
            ('unicode-args', [('run', 'self._init_caffe()'), ('_init_caffe', 'force_cpu == 1')],
             AttributeError,
             lambda t: [patched(t, 'parse_args', lambda: u'caf\u00e9')]),
            ('write-raises', [('run', 'print self._args')], Boom,
             lambda t: [patched(sys, 'stdout', Writer(fail_at=2, error=Boom()))]),
            ('unprintable', [('run', 'print self._args')], Boom,
             lambda t: [patched(t, 'parse_args', lambda: standins.Unprintable())]),
            ('init_caffe-raises', [('run', 'self._init_caffe()')], Boom,
             lambda t: [patched(t, '_init_caffe', raising(Boom))]),
            ('null-init_caffe', [('run', 'self._init_caffe()')], SystemError,
             lambda t: [patched(t, '_init_caffe', NULL)]),
            ('set_mode_cpu-fails', [('run', 'self._init_caffe()'), ('_init_caffe', 'set_mode_cpu')],
             Boom,
             lambda t: [_failing('set_mode_cpu')()]),
            ('os-missing', [('run', 'os.path.join')], NameError,
             lambda t: [patched(nf, 'os', DELETE)]),
            ('no-join', [('run', 'os.path.join')], AttributeError,
             lambda t: [patched(nf, 'os', Args(path=Args()))]),
            ('null-join', [('run', 'os.path.join')], SystemError,
             lambda t: [patched(nf, 'os', Args(path=Args(join=NULL)))]),
            ('SGDSolver-raises', [('run', 'caffe.SGDSolver')], Boom,
             lambda t: [_failing('SGDSolver')()]),
            ('SGDSolver-hidden', [('run', 'caffe.SGDSolver')], AttributeError,
             lambda t: [_hiding('SGDSolver')()]),
            ('null-SGDSolver', [('run', 'caffe.SGDSolver')], SystemError,
             lambda t: [_nulling('SGDSolver')()]),
            ('caffe-missing', [('run', 'caffe.SGDSolver')], NameError,
             lambda t: [patched(t, '_init_caffe', lambda: None), patched(nf, 'caffe', DELETE)]),
            ('no-param', [('run', 'solver.step')], AttributeError,
             lambda t: [patched(caffe, 'SGDSolver', solver_without_param)]),
            ('no-step', [('run', 'solver.step')], AttributeError,
             lambda t: [patched(caffe, 'SGDSolver', solver_without_step)]),
            ('step-raises', [('run', 'solver.step')], Boom, lambda t: [_failing('step')()]),
            ('null-step', [('run', 'solver.step')], SystemError,
             lambda t: [patched(caffe, 'SGDSolver', solver_null_step)]),
            ('snapshot-raises', [('run', 'solver.snapshot()')], Boom, lambda t: [patched(
                caffe, 'SGDSolver', end_snapshot_solver(raising(Boom), **at_end))]),
            ('null-snapshot', [('run', 'solver.snapshot()')], SystemError, lambda t: [patched(
                caffe, 'SGDSolver', end_snapshot_solver(NULL, **at_end))]),
            ('no-period', [('run', 'solver.snapshot()')], AttributeError, lambda t: [patched(
                caffe, 'SGDSolver', end_snapshot_solver(None, snapshot_after_train=True))]),
            ('iter-not-a-number', [('run', 'solver.snapshot()')], TypeError, lambda t: [patched(
                caffe, 'SGDSolver', lambda path: Args(
                    param=Args(max_iter=1, snapshot_after_train=True, snapshot=3),
                    step=lambda n: None, iter=object()))]),
            ('undecidable-field', [('run', 'solver.snapshot()')], Boom, lambda t: [patched(
                caffe, 'SGDSolver', end_snapshot_solver(None, snapshot_after_train=Undecidable()))])]:
        run_fails(label, entries, exc_type, prepare)
    run_fails('solver-file-missing', [('run', 'caffe.SGDSolver')], IOError, lambda t: [],
              options=('--net', 'alexnet', '--cpu', '1'))
    for label, options in [('no-root', ('--net', 'lenet')), ('no-net', ('--root', ROOT))]:
        register('run.fails.%d.%s' % (nt.line('run', 'os.path.join'), label), with_argv(
            options, lambda: _run_expect((AttributeError, TypeError),
                                         [entry('run', 'os.path.join')])))
    for label, options in [('help', ('--help',)), ('bad-option', ('--cpu',))]:
        register('run.fails.%d.parser-exit.%s' % (nt.line('run', 'self.parse_args()'), label),
                 with_argv(options, lambda: _run_expect(SystemExit, [
                     entry('run', 'self.parse_args()'),
                     entry('parse_args', 'parser.parse_args()')])))

    class Overrides(cls):
        def parse_args(self):
            return Args(force_cpu=1, root_dir=ROOT, net_name='lenet')

        def _init_caffe(self):
            pass

    def overrides():
        Overrides().run()
        del caffe.calls[:]
    register('run.subclass-overrides', overrides)

    def rebound_caffe():
        solver = Args(param=Args(max_iter=2), step=lambda n: None)
        other = Args(set_mode_cpu=lambda: None, SGDSolver=lambda path: solver)
        with patched(nf, 'caffe', other):
            with patched(sys, 'argv', argv_of(*(lenet + ('--cpu', '1')))):
                cls().run()
    register('run.rebound-caffe', rebound_caffe)

    def end_snapshot(**param):
        def call():
            solver = Args(param=Args(max_iter=4, **param), step=lambda n: None, iter=4,
                          snapshot=lambda: None)
            with patched(caffe, 'SGDSolver', lambda path: solver):
                with patched(sys, 'argv', argv_of(*(lenet + ('--cpu', '1')))):
                    returns(None, cls().run)
            del caffe.calls[:]
        return call
    for label, param in [('taken', dict(snapshot_after_train=True, snapshot=0)),
                         ('taken-off-period', dict(snapshot_after_train=True, snapshot=3)),
                         ('at-a-period', dict(snapshot_after_train=True, snapshot=2)),
                         ('not-asked', dict(snapshot_after_train=False))]:
        register('run.end-snapshot.%s' % label, end_snapshot(**param))

    def weights(pretrained_model, net, error, copies, make_solver=weights_solver):
        def call():
            calls = []
            target = cls()
            target.parse_args = lambda: weights_arguments(ROOT, 'lenet', pretrained_model)
            with patched(caffe, 'SGDSolver', lambda path: make_solver(calls, net)):
                if error is None:
                    returns(None, target.run)
                else:
                    expect(error, [entry('run', 'solver.net.copy_from')], target.run)
            if calls != weights_calls(copies, error):
                raise Broken('calls %r' % (calls,))
            del caffe.calls[:]
        return call
    for label, pretrained_model, net, error, copies in WEIGHTS:
        register('run.weights.%s' % label, weights(pretrained_model, net, error, copies))

    def null_copy_from(calls, net):
        solver = weights_solver(calls, net)
        solver.net = Args(copy_from=NULL)
        return solver
    register('run.weights.null-copy_from', weights(WEIGHTS_PATH, 'net', SystemError, [],
                                                   make_solver=null_copy_from))

    def module_sys_ignored():
        with patched(nf, 'sys', Args(stdout=Writer())):
            with patched(sys, 'argv', argv_of(*(lenet + ('--cpu', '1')))):
                cls().run()
        del caffe.calls[:]
    register('run.module-sys-ignored', module_sys_ignored)


def _run_expect(exc_type, entries):
    try:
        expect(exc_type, entries, nf.netfit().run)
    finally:
        caffe.reset()


def _init_caffe_of(args):
    F['_init_caffe'](Args(_args=args))
    del caffe.calls[:]


def _with(manager, call):
    with manager:
        call()


class _configured(object):
    """Context manager over the Caffe double: hide, fail or null one function."""

    def __init__(self, how, name):
        self.how, self.name = how, name

    def __enter__(self):
        if self.how == 'hide':
            caffe.hide(self.name)
        elif self.how == 'fail':
            caffe.fail[self.name] = Boom(self.name)
        else:
            setattr(caffe, self.name, NULL)
        return self

    def __exit__(self, *exc):
        caffe.reset()


def _hiding(name):
    return lambda: _configured('hide', name)


def _failing(name):
    return lambda: _configured('fail', name)


def _nulling(name):
    return lambda: _configured('null', name)


# ======================================================================= self-test

_LEAKED = []


def register_self_test():
    REGISTRY.clear()
    register('control.noop', lambda: None)
    register('control.leak', lambda: _LEAKED.append(object()))
    register('control.balanced', lambda: [object() for _ in range(3)])


# ======================================================================= main

def main(argv):
    if not hasattr(sys, 'gettotalrefcount'):
        sys.stderr.write('refcount_harness.py needs a debug interpreter (%s)\n' % nt.PYDBG)
        return 2
    only = None
    if '--only' in argv:
        only = argv[argv.index('--only') + 1]

    def report(line):
        sys.stdout.write(line + '\n')
        sys.stdout.flush()

    if '--self-test' in argv:
        register_self_test()
        leaking, broken = check(REGISTRY.values(), report)
        report('refcount paths: %d checked, %d leaking' % (len(REGISTRY), len(leaking)))
        return 1 if leaking or broken else 0

    if not os.path.exists(nt.DEBUG_SO):
        report(nt.missing_build_message(nt.DEBUG_SO))
        return 2
    selected = lambda p: only is None or only in p.name  # noqa: E731
    load_paths = [p for p in REGISTRY.values() if p.phase == 'load' and selected(p)]
    verbose = '--verbose' in argv
    leaking, broken = check(load_paths, report, verbose)
    for p in load_paths:
        REGISTRY.pop(p.name)
    set_up()
    try:
        if os.path.realpath(nf.__file__) != os.path.realpath(nt.DEBUG_SO):
            report('netfit was loaded from %s, not %s' % (nf.__file__, nt.DEBUG_SO))
            return 2
        if '--list' in argv:
            for name in [p.name for p in load_paths] + list(REGISTRY):
                report(name)
            return 0
        loaded_paths = [p for p in REGISTRY.values() if selected(p)]
        more_leaking, more_broken = check(loaded_paths, report, verbose)
    finally:
        tear_down()
    leaking += more_leaking
    broken += more_broken
    checked = len(load_paths) + len(loaded_paths)
    if broken:
        report('refcount paths broken: %d (%s)' % (len(broken), ', '.join(broken)))
    report('refcount paths: %d checked, %d leaking' % (checked, len(leaking)))
    return 1 if leaking or broken or not checked else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
