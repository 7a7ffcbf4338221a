"""netfit.so against the interpreted launcher it mirrors (tests/fixtures/launcher).

Each scenario runs twice, each time in a fresh child interpreter over the recording Caffe
double: once through the compiled module, once through the interpreted launcher loaded
as `netfit` with its code compiled under the module's source file name. Both must leave
the same observations: the exception (type, text, arguments), every traceback line
(file, line, function), the chunks written to sys.stdout and sys.stderr, the stream's
soft-space flag afterwards, the Caffe calls made and what the instance holds.

Entry names differ by design: the module's entries are named "netfit.netfit.run" and
the like, the interpreted frames after their functions; they are mapped before the
comparison. Any other difference must be stated by the scenario itself. Since every
statement's line is compared, a line table of the module that drifts from the source
fails here.
"""

import collections

import pytest

import netfit_testing as nt

# The native entry names and the names of the interpreted frames they stand for.
ENTRY_NAME_OF_FRAME = dict((nt.ENTRY_NAMES[m], m) for m in nt.METHODS)
ENTRY_NAME_OF_FRAME[nt.LOAD_ENTRY] = '<module>'

ARGV = ('--cpu', '1', '--root', 'models', '--net', 'lenet')
SOLVER = 'models/prototxt/lenet/solver.prototxt'

# The child: a solver tree, the command line, the launcher of one side, an instance, the
# recording streams in place of sys.stdout and sys.stderr, then the scenario's SETUP and
# its call (by default inst.run()). What it observed is emitted as one literal.
CHILD = r'''
import os, re, traceback
import caffe, standins
import netfit_testing as nt
if not os.path.isdir('models/prototxt/lenet'):
    os.makedirs('models/prototxt/lenet')
with open(%(solver)r, 'w') as definition:
    definition.write('net: "train_val.prototxt"\nmax_iter: 3\n')
sys.argv = ['netfit'] + %(argv)r
if %(side)r == 'native':
    import netfit
else:
    netfit = nt.load_interpreted_launcher()
inst = netfit.netfit()
out, err = standins.Writer(), standins.Writer()
real = sys.stdout, sys.stderr
sys.stdout, sys.stderr = out, err
try:
    CALL = lambda: inst.run()
%(setup)s
    try:
        result = CALL()
    except BaseException as exc:
        tb = sys.exc_info()[2]
        outcome = ('raised', type(exc).__module__ + '.' + type(exc).__name__, str(exc),
                   repr(exc.args))
    else:
        tb = None
        outcome = ('returned', repr(result))
finally:
    sys.stdout, sys.stderr = real
script = os.path.abspath(__file__)
frames = [('<script>' if os.path.abspath(f) == script else f, line, name)
          for f, line, name, _ in traceback.extract_tb(tb)]
emit(dict(outcome=outcome, frames=frames, stdout=out.writes, stderr=err.writes,
          softspace=getattr(out, 'softspace', None), calls=caffe.calls,
          held=re.sub(' at 0x[0-9a-f]+', '', repr(sorted(vars(inst).items())))))
'''

# The interpreted launcher looks a function's globals up with the interpreter's own
# LOAD_GLOBAL, whose NameError text says "global name"; the module's lookup says "name".
NAME_ERROR = ("name '%s' is not defined", "global name '%s' is not defined")


def name_error(name):
    """The texts, module and interpreted, of the NameError for a missing global ``name``."""
    native, interpreted = (text % name for text in NAME_ERROR)
    return dict(outcome=(('raised', 'exceptions.NameError', native, repr((native,))),
                         ('raised', 'exceptions.NameError', interpreted,
                          repr((interpreted,)))))


# An add_argument call spans two or three source lines. The module reports the line the
# statement starts on; the interpreter reports the line its last argument is on.
OPTION_LINES = [  # option (the call's first argument), line of the module's entry, line of
    (nt.LAUNCHER_LINES[first - 1].split("'")[1], first, last)  # the interpreted frame
    for first, last in nt.statements('parse_args', 'parser.add_argument(')
]

Scenario = collections.namedtuple('Scenario', 'id argv setup outcome differs moved')


def scenario(id, setup='', argv=ARGV, outcome='returned', differs=None, moved=None):
    """One row: ``setup`` runs in the child before the call (it may rebind CALL); the
    outcome's first fields (returned, or raised and the exception's type) are required
    of both sides; ``differs`` maps an observation to its (module, interpreted) values;
    ``moved`` maps (function, line of the module's entry) to the interpreted frame's line."""
    return Scenario(id, tuple(argv), setup, outcome, differs or {}, moved or {})


def raised(exc_type):
    return ('raised', exc_type)


# A row for a solver whose param holds fields of its own, and whose step and snapshot are
# recorded among the Caffe calls:
#   scenario(ID, SOLVER_STAND_IN % 'max_iter=3, FIELD=VALUE', outcome=...)
SOLVER_STAND_IN = ('caffe.SGDSolver = standins.solver_factory(caffe.calls, '
                   'standins.Solver(caffe.calls, %s))')

# A solver stand-in for the end-of-training snapshot: param fields, and solver.iter
# (None: the solver has no iter); raising=True makes its snapshot() raise.
END_SNAPSHOT = """
fields = dict(max_iter=3, %s)
raising = fields.pop('raising', False)
class EndSolver(standins.Solver):
    def snapshot(self):
        standins.Solver.snapshot(self)
        if raising:
            raise standins.Boom('snapshot')
solver = EndSolver(caffe.calls, **fields)
if %r is not None:
    solver.iter = %r
caffe.SGDSolver = standins.solver_factory(caffe.calls, solver)"""

# The end-of-training statement over a solver that logs its reads of param and iter, and
# a param that logs the reads of its fields, among the Caffe calls: both sides must read
# the same fields in the same order.
#   scenario(ID, READS % 'iter=ITER, max_iter=3, FIELD=VALUE, ...')
READS = ('caffe.SGDSolver = standins.solver_factory(caffe.calls, '
         'standins.ReadLoggingSolver(caffe.calls, %s))')

SCENARIOS = [
    scenario('normal-run'),
    scenario('solver-stand-in', SOLVER_STAND_IN % 'max_iter=5'),
    scenario('normal-run-gpu', argv=('--gpu', '2', '--root', 'models', '--net', 'lenet')),
    scenario('weights-and-demo', argv=ARGV + ('--weights', 'w.caffemodel', '--demo', 'yes')),
    scenario('os-removed', 'del netfit.os', outcome=raised('exceptions.NameError'),
             differs=name_error('os')),
    scenario('caffe-removed', 'del netfit.caffe', outcome=raised('exceptions.NameError'),
             differs=name_error('caffe')),
    scenario('argparse-removed', 'del netfit.argparse', outcome=raised('exceptions.NameError'),
             differs=name_error('argparse')),
    scenario('set_mode_cpu-raises', "caffe.fail['set_mode_cpu'] = standins.Boom('no cpu')",
             outcome=raised('standins.Boom')),
    scenario('set_device-raises', "caffe.fail['set_device'] = standins.Boom('no device')",
             argv=('--root', 'models', '--net', 'lenet'), outcome=raised('standins.Boom')),
    scenario('set_mode_gpu-missing', "caffe.hide('set_mode_gpu')",
             argv=('--cpu', '0', '--root', 'models', '--net', 'lenet'),
             outcome=raised('exceptions.AttributeError')),
    scenario('stdout-deleted', 'del sys.stdout', outcome=raised('exceptions.RuntimeError')),
    scenario('softspace-set', 'out.softspace = 1'),
    scenario('stdout-write-raises', "out.fail_at, out.error = 0, IOError('disk full')",
             outcome=raised('exceptions.IOError')),
    scenario('arguments-unprintable', 'inst.parse_args = lambda: standins.Unprintable()',
             outcome=raised('standins.Boom')),
    scenario('parser-error', argv=('--cpu', 'x'), outcome=raised('exceptions.SystemExit')),
    scenario('parser-help', argv=('--help',), outcome=raised('exceptions.SystemExit')),
] + [
    scenario('add_argument-raises-for-' + option[2:],
             'netfit.argparse = standins.argparse_failing_at(%r, standins.Boom())' % option,
             outcome=raised('standins.Boom'), moved={('parse_args', line): interpreted_line})
    for option, line, interpreted_line in OPTION_LINES
] + [
    scenario('parser-parse_args-raises',
             'netfit.argparse = standins.argparse_failing_at(None, standins.Boom())',
             outcome=raised('standins.Boom')),
    scenario('root-missing', argv=('--cpu', '1', '--net', 'lenet'),
             outcome=raised('exceptions.AttributeError')),
    scenario('net-missing', argv=('--cpu', '1', '--root', 'models'),
             outcome=raised('exceptions.AttributeError')),
    scenario('force_cpu-missing', 'inst.parse_args = lambda: standins.Args()',
             outcome=raised('exceptions.AttributeError')),
    scenario('solver-constructor-raises', "caffe.fail['SGDSolver'] = standins.Boom('solver')",
             outcome=raised('standins.Boom')),
    scenario('solver-file-missing', argv=('--cpu', '1', '--root', 'models', '--net', 'vgg'),
             outcome=raised('exceptions.IOError')),
    scenario('step-raises', "caffe.fail['step'] = standins.Boom('step')",
             outcome=raised('standins.Boom')),
    scenario('solver-without-max_iter', SOLVER_STAND_IN % '',
             outcome=raised('exceptions.AttributeError')),
    # The pretrained weights.
    scenario('weights-copy_from-raises', "caffe.fail['copy_from'] = IOError('no such file')",
             argv=ARGV + ('--weights', 'missing.caffemodel'),
             outcome=raised('exceptions.IOError')),
    scenario('weights-solver-without-net', SOLVER_STAND_IN % 'max_iter=3',
             argv=ARGV + ('--weights', 'w.caffemodel'),
             outcome=raised('exceptions.AttributeError')),
    scenario('weights-none-solver-without-net', SOLVER_STAND_IN % 'max_iter=3'),
    scenario('weights-field-missing', "inst.parse_args = lambda: standins.Args("
             "force_cpu=1, root_dir='models', net_name='lenet')"),
    scenario('weights-field-raises', "inst.parse_args = lambda: type('A', (standins.Args,), "
             "dict(pretrained_model=standins.Raises(standins.Boom('field'))))("
             "force_cpu=1, root_dir='models', net_name='lenet')",
             outcome=raised('standins.Boom')),
] + [
    # The end-of-training snapshot: (param fields, solver.iter or None, outcome).
    scenario('end-snapshot-' + id, END_SNAPSHOT % (fields, iteration, iteration), outcome=outcome)
    for id, fields, iteration, outcome in [
        ('without-period', 'snapshot_after_train=True, snapshot=0', 3, 'returned'),
        ('off-period', 'snapshot_after_train=True, snapshot=2', 3, 'returned'),
        ('on-period', 'snapshot_after_train=True, snapshot=3', 3, 'returned'),
        ('not-asked', 'snapshot_after_train=False, snapshot=0', 3, 'returned'),
        ('without-iter', 'snapshot_after_train=True, snapshot=2', None,
         raised('exceptions.AttributeError')),
        ('snapshot-raises', 'snapshot_after_train=True, snapshot=0, raising=True', 3,
         raised('standins.Boom')),
    ]
] + [
    # The reads of the end-of-training statement: (solver.iter and the param's fields).
    scenario('end-snapshot-reads-' + id, READS % fields)
    for id, fields in [
        ('off-period', 'iter=3, max_iter=3, snapshot_after_train=True, snapshot=2'),
        ('on-period', 'iter=4, max_iter=3, snapshot_after_train=True, snapshot=2'),
        ('without-period', 'iter=3, max_iter=3, snapshot_after_train=True, snapshot=0'),
        ('not-asked', 'iter=3, max_iter=3, snapshot_after_train=False, snapshot=2'),
        ('without-the-field', 'iter=3, max_iter=3'),
    ]
] + [
    scenario('instance-refuses-stores', '''
class Refusing(netfit.netfit):
    def __setattr__(self, name, value):
        raise standins.Boom(name)
CALL = Refusing''', outcome=raised('standins.Boom')),
]


def observe(child_value, side, row):
    setup = '\n'.join('    ' + line for line in row.setup.splitlines())
    return child_value(CHILD % dict(solver=SOLVER, argv=list(row.argv), side=side, setup=setup))


def as_interpreted(facts, moved):
    """The module's observations with its entry names replaced by the frame names and
    the lines of ``moved`` by the interpreted ones; also the moves that were applied."""
    mapped, frames, applied = dict(facts), [], set()
    for f, line, name in facts['frames']:
        if f == nt.SOURCE_FILE:
            name = ENTRY_NAME_OF_FRAME.get(name, name)
            if (name, line) in moved:
                applied.add((name, line))
                line = moved[name, line]
        frames.append((f, line, name))
    mapped['frames'] = frames
    return mapped, applied


@pytest.mark.parametrize('row', SCENARIOS, ids=[s.id for s in SCENARIOS])
def test_module_does_what_the_interpreted_launcher_does(child_value, row):
    native = observe(child_value, 'native', row)
    interpreted = observe(child_value, 'interpreted', row)
    outcome = row.outcome if isinstance(row.outcome, tuple) else (row.outcome,)
    for side, facts in (('module', native), ('interpreted', interpreted)):
        assert facts['outcome'][:len(outcome)] == outcome, (side, facts['outcome'])
    # The module's own entries really are its own: file and entry name as it reports them.
    for f, _, name in native['frames']:
        assert (f == nt.SOURCE_FILE) == (name in ENTRY_NAME_OF_FRAME), (f, name)
    mapped, applied = as_interpreted(native, row.moved)
    assert applied == set(row.moved), 'the module reported no entry at a moved line'
    for key, (native_value, interpreted_value) in sorted(row.differs.items()):
        assert (mapped[key], interpreted[key]) == (native_value, interpreted_value), key
        del mapped[key], interpreted[key]
    assert mapped == interpreted


def test_the_interpreted_launcher_carries_the_module_s_lines(child_value):
    """The comparison is worth something only if the interpreted frames are the source's:
    the module's file name, and a failing statement at the line the module reports."""
    facts = observe(child_value, 'interpreted', scenario('probe', 'del netfit.os',
                                                    outcome=raised('exceptions.NameError')))
    assert facts['frames'][-1] == (nt.SOURCE_FILE, nt.line('run', 'os.path.join'), 'run')


def test_the_end_of_training_reads_the_period_again_for_the_remainder(child_value):
    """Off a period, the end snapshot's statement reads param.snapshot for its truth and
    again, after iter, as the divisor; each field through a fresh read of param."""
    row = [s for s in SCENARIOS if s.id == 'end-snapshot-reads-off-period'][0]
    calls = observe(child_value, 'native', row)['calls']
    after_step = calls[calls.index(('step', (3,))) + 1:]
    assert after_step == [('read', 'param'), ('read', 'snapshot_after_train'),
                          ('read', 'param'), ('read', 'snapshot'), ('read', 'iter'),
                          ('read', 'param'), ('read', 'snapshot'), ('snapshot', ())]
