# Measures one side of the comparison in one process: the compiled module (--side module)
# or the interpreted launcher (--side interp), on /work/main/.py27/bin/python.
#
#   --mode callgrind   under valgrind --tool=callgrind --instr-atstart=no: every window
#                      is framed by client requests (zero, instrumentation on, loop,
#                      instrumentation off, dump "<label>|call"), and so is an empty loop
#                      of the same length ("<label>|empty"); the runner subtracts one
#                      from the other.
#   --mode wall        the same windows timed with time.time(), --repeats times each,
#                      each repeat next to an empty loop of the same length.
#   --mode import      times only the import of the launcher (one sample per process).
#
# What the windows share on both sides:
#   - numpy, argparse, os, sys and the recording Caffe stand-in are imported before any
#     window, so the launcher's own imports find them loaded;
#   - after the import window the launcher's module-level `caffe` is rebound to a
#     stand-in that costs next to nothing: set_mode_cpu, set_mode_gpu and set_device are
#     one native callable object that returns None (called through its type's tp_call
#     like Caffe's Boost.Python functions, so neither side has a shortcut for it), and
#     SGDSolver is a str subclass whose step is that object (bound to the solver like a
#     Boost.Python method) and whose param.max_iter is 2000. A window thus counts the
#     launcher, not the stand-in;
#   - the stubbed run gets its parsed arguments from an instance attribute parse_args
#     (a built-in callable returning a prepared object) and prints to /dev/null; its
#     variant "run stubbed join" also rebinds the launcher's `os` to a stand-in whose
#     path.join is the built-in max;
#   - the cyclic collector is off inside a window (gc.collect() before it).
import gc
import itertools
import json
import os
import sys
import time
import types


def options(argv):
    opts = {'repeats': '5', 'only': ''}
    i = 0
    while i < len(argv):
        key = argv[i]
        if not key.startswith('--') or i + 1 >= len(argv):
            raise SystemExit('harness: bad arguments %r' % (argv,))
        opts[key[2:].replace('-', '_')] = argv[i + 1]
        i += 2
    for need in ('side', 'mode', 'module_dir', 'peer_dir', 'stub_dir', 'tools_dir', 'out'):
        if need not in opts:
            raise SystemExit('harness: --%s is missing' % need.replace('_', '-'))
    return opts


OPTS = options(sys.argv[1:])
SIDE = OPTS['side']
MODE = OPTS['mode']
TARGET_DIR = OPTS['module_dir'] if SIDE == 'module' else OPTS['peer_dir']
TARGET_NAME = 'netfit' if SIDE == 'module' else 'netfit_py'

sys.path[0:0] = [TARGET_DIR, OPTS['stub_dir'], OPTS['tools_dir']]
import _cgctl  # noqa: E402
# The launcher's imports, made here so that they cost the same (nothing) on both sides.
import numpy  # noqa: E402,F401
import argparse  # noqa: E402
import caffe as recording_caffe  # noqa: E402

if not recording_caffe.__file__.startswith(OPTS['stub_dir']):
    raise SystemExit('harness: caffe came from %s, not the stand-in' % recording_caffe.__file__)

ON_VALGRIND = _cgctl.on_valgrind()
if MODE == 'callgrind' and not ON_VALGRIND:
    raise SystemExit('harness: --mode callgrind outside valgrind')

ARGV = ['netfit', '--cpu', '1', '--root', 'examples', '--net', 'digits']
now = time.time


# ---------------------------------------------------------------------------------------
# The loops: the measured one and the empty one differ only in the call.
# ---------------------------------------------------------------------------------------

def call_loop(f, n):
    for _ in itertools.repeat(None, n):
        f()


def empty_loop(f, n):
    for _ in itertools.repeat(None, n):
        pass


def counted(label, loop, f, n):
    gc.collect()
    gc.disable()
    _cgctl.zero()
    _cgctl.start()
    loop(f, n)
    _cgctl.stop()
    _cgctl.dump(label)
    gc.enable()


def timed(loop, f, n):
    gc.collect()
    gc.disable()
    t0 = now()
    loop(f, n)
    t1 = now()
    gc.enable()
    return t1 - t0


# ---------------------------------------------------------------------------------------
# The import window
# ---------------------------------------------------------------------------------------

def import_launcher():
    gc.collect()
    gc.disable()
    if MODE == 'callgrind':
        _cgctl.zero()
        _cgctl.start()
        module = __import__(TARGET_NAME)
        _cgctl.stop()
        _cgctl.dump('import|call')
        seconds = None
    else:
        t0 = now()
        module = __import__(TARGET_NAME)
        seconds = now() - t0
    gc.enable()
    return module, seconds


launcher, import_seconds = import_launcher()
expected = os.path.join(TARGET_DIR, 'netfit.so' if SIDE == 'module' else 'netfit_py.pyc')
if os.path.realpath(launcher.__file__) != os.path.realpath(expected):
    raise SystemExit('harness: loaded %s, expected %s' % (launcher.__file__, expected))

if MODE == 'import':
    with open(OPTS['out'], 'a') as out:
        out.write(json.dumps({'side': SIDE, 'label': 'import', 'seconds': import_seconds}) + '\n')
    sys.exit(0)


# ---------------------------------------------------------------------------------------
# Stand-ins shared by both sides
# ---------------------------------------------------------------------------------------

class _Param(object):
    __slots__ = ()
    max_iter = 2000


class _Solver(str):
    __slots__ = ()
    step = _cgctl.noop_method
    param = _Param()


trivial_caffe = types.ModuleType('caffe')
trivial_caffe.set_mode_cpu = _cgctl.noop_method
trivial_caffe.set_mode_gpu = _cgctl.noop_method
trivial_caffe.set_device = _cgctl.noop_method
trivial_caffe.SGDSolver = _Solver
launcher.caffe = trivial_caffe


class _Args(str):
    __slots__ = ()
    force_cpu = 1
    gpu_id = 0
    root_dir = 'examples'
    net_name = 'digits'
    pretrained_model = None
    demo = 'False'


prepared_args = _Args("Namespace(demo='False', force_cpu=1, gpu_id=0, net_name='digits', "
                      "pretrained_model=None, root_dir='examples')")

cls = launcher.netfit


def instance_with(force_cpu):
    inst = cls()
    inst._args = argparse.Namespace(force_cpu=force_cpu, gpu_id=0, root_dir='examples',
                                    net_name='digits', pretrained_model=None, demo='False')
    return inst


cpu_instance = instance_with(1)
gpu_instance = instance_with(0)
parse_instance = cls()
run_instance = cls()
run_instance.parse_args = itertools.repeat(prepared_args).next
devnull = open(os.devnull, 'w')

# The same run with os.path.join a built-in as well (max of its four arguments), to see
# the launcher without the interpreted posixpath.join that both sides call.
join_instance = cls()
join_instance.parse_args = itertools.repeat(prepared_args).next
trivial_path = types.ModuleType('os.path')
trivial_path.join = max
trivial_os = types.ModuleType('os')
trivial_os.path = trivial_path


def run_with_trivial_join():
    launcher.os = trivial_os
    try:
        return join_instance.run()
    finally:
        launcher.os = os


# The interpreter's own share of a call, the same on both sides: a native method that does
# nothing, and a classic class whose native __init__ only stores None as _args.
class _NoopHolder:
    noop = _cgctl.noop_method


class _Bare:
    __init__ = _cgctl.store_args_method


noop_bound = _NoopHolder().noop

# (label, callable, calls under callgrind, calls per wall-time repeat, module side only)
WINDOWS = [
    ('netfit()', cls, 2000, 200000, False),
    ('_init_caffe cpu', cpu_instance._init_caffe, 2000, 200000, False),
    ('_init_caffe gpu', gpu_instance._init_caffe, 2000, 200000, False),
    ('parse_args', parse_instance.parse_args, 20, 400, False),
    ('run stubbed', run_instance.run, 1000, 50000, False),
    ('run stubbed join', None, 1000, 50000, False),
    ('ref noop method', noop_bound, 2000, 200000, True),
    ('ref class store_args', _Bare, 2000, 200000, True),
]
if OPTS['only']:
    WINDOWS = [w for w in WINDOWS if w[0] in OPTS['only'].split(',')]
if SIDE != 'module':
    WINDOWS = [w for w in WINDOWS if not w[4]]


def check_effects():
    """The stand-ins are really used and the methods really run."""
    sys.argv = list(ARGV)
    parsed = parse_instance.parse_args()
    assert (parsed.force_cpu, parsed.root_dir, parsed.net_name) == (1, 'examples', 'digits')
    assert cls()._args is None
    assert _Bare()._args is None and noop_bound() is None
    saved, sys.stdout = sys.stdout, devnull
    try:
        assert run_instance.run() is None
        assert run_with_trivial_join() is None
    finally:
        sys.stdout = saved
    assert run_instance._args is prepared_args


check_effects()
records = []
for label, f, cg_calls, wall_calls, _ in WINDOWS:
    sys.argv = list(ARGV)
    saved_stdout = sys.stdout
    if label.startswith('run'):
        sys.stdout = devnull
    if label == 'run stubbed join':
        launcher.os = trivial_os
        f = join_instance.run
    try:
        for _ in range(3):  # warm the caches the first calls fill
            f()
        if MODE == 'callgrind':
            counted(label + '|empty', empty_loop, f, cg_calls)
            counted(label + '|call', call_loop, f, cg_calls)
            records.append({'side': SIDE, 'label': label, 'calls': cg_calls})
        else:
            samples = []
            for _ in range(int(OPTS['repeats'])):
                empty = timed(empty_loop, f, wall_calls)
                full = timed(call_loop, f, wall_calls)
                samples.append((full - empty) / wall_calls)
            records.append({'side': SIDE, 'label': label, 'per_call': samples})
    finally:
        sys.stdout = saved_stdout
        launcher.os = os

with open(OPTS['out'], 'a') as out:
    for record in records:
        out.write(json.dumps(record) + '\n')
