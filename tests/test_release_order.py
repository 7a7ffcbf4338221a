"""The order in which each statement releases what it fetched, as finalisers see it.

Every attribute read of a recording stand-in makes a new object, named after the
attribute (a second read of the same name gets "#2", and so on), whose __del__ logs
"del <name>"; calls, comparisons, truth tests and remainders log too. A statement's
releases are then visible in the log, in order, wherever the statement's own reference
is the last one. Each table runs in a child interpreter, release and debug.
"""

import pytest

import netfit_testing as nt

CHILD = r'''
import sys
import netfit

LOG = []
COUNTS = {}
TRUTH = {}


class Rec(object):
    def __init__(self, label):
        object.__setattr__(self, '_label', label)

    def __getattr__(self, name):
        if name.startswith('__'):
            raise AttributeError(name)
        n = COUNTS[name] = COUNTS.get(name, 0) + 1
        return Rec(name if n == 1 else '%s#%d' % (name, n))

    def __setattr__(self, name, value):
        LOG.append('set ' + name)

    def __call__(self, *args, **kwargs):
        LOG.append('call ' + self._label)
        return Rec(self._label + '()')

    def __eq__(self, other):
        LOG.append('eq ' + self._label)
        return Rec(self._label + '==')

    def __mod__(self, other):
        LOG.append('mod ' + self._label)
        return Rec(self._label + '%')

    def __nonzero__(self):
        LOG.append('truth ' + self._label)
        return TRUTH.get(self._label, True)

    def __str__(self):
        return self._label

    def __del__(self):
        LOG.append('del ' + self._label)


class Out(object):
    softspace = 0

    def write(self, text):
        pass


F = netfit.netfit.__dict__
netfit.caffe, netfit.argparse, netfit.os = Rec('caffe'), Rec('argparse'), Rec('os')
sys.stdout = Out()

results = {}
for label, method, truth in ROWS:
    del LOG[:]
    COUNTS.clear()
    TRUTH.clear()
    TRUTH.update(truth)
    self = Rec('self')
    try:
        kept = F[method](self)
    except Exception as error:
        kept = error
    log = list(LOG)
    del kept, self
    results[label] = log
sys.stdout = sys.__stdout__
emit(results)
'''


def calls(label):
    """A call of a fetched object, then the object and its result released."""
    return ['call ' + label, 'del ' + label, 'del %s()' % label]


FORCE_CPU_TEST = ['del _args', 'eq force_cpu', 'del force_cpu', 'truth force_cpu==',
                  'del force_cpu==']
GPU_BRANCH = (calls('set_mode_gpu') +
              ['del _args#2', 'call set_device', 'del set_device', 'del gpu_id',
               'del set_device()'])

PARSE_ARGS = (['call ArgumentParser', 'del ArgumentParser'] +
              sum([calls('add_argument' + ('#%d' % k if k > 1 else ''))
                   for k in range(1, 7)], []) +
              ['call parse_args', 'del parse_args', 'del ArgumentParser()'])

RUN_TO_STEP = (
    ['call parse_args', 'del parse_args', 'set _args', 'del parse_args()',  # 42
     'del _args'] +                                                          # 45
    calls('_init_caffe') +                                                   # 47
    ['call join', 'del path', 'del _args#2', 'del _args#3', 'del root_dir',  # 49
     'del net_name', 'del join',
     'call SGDSolver', 'del SGDSolver',                                      # 50
     'del _args#4', 'del pretrained_model', 'del net', 'del _args#5',        # 51
     'call copy_from', 'del pretrained_model#2', 'del copy_from()', 'del copy_from',
     'del param', 'call step', 'del max_iter', 'del step()', 'del step'])    # 52
AFTER_TRAIN = ['del param#2', 'truth snapshot_after_train', 'del snapshot_after_train']
PERIODIC = ['del param#3', 'truth snapshot', 'del snapshot']
NOT_AT_A_PERIOD = ['del param#4', 'mod iter', 'del iter', 'del snapshot#2', 'truth iter%',
                   'del iter%']
# The solver's snapshot, fetched after the param's snapshot was read once or twice.
SNAPSHOT, SNAPSHOT_3 = calls('snapshot#2'), calls('snapshot#3')
RUN_LOCALS = ['del join()', 'del SGDSolver()']   # solver_path, then solver

# (label, method, truth of the logged values by name, the log)
ORDERS = [
    ('_init_caffe.cpu', '_init_caffe', {}, FORCE_CPU_TEST + calls('set_mode_cpu')),
    ('_init_caffe.gpu', '_init_caffe', {'force_cpu==': False}, FORCE_CPU_TEST + GPU_BRANCH),
    ('parse_args', 'parse_args', {}, PARSE_ARGS),
    ('run.end-snapshot', 'run', {},
     RUN_TO_STEP + AFTER_TRAIN + PERIODIC + NOT_AT_A_PERIOD + SNAPSHOT_3 + RUN_LOCALS),
    ('run.snapshot-at-the-last-period', 'run', {'iter%': False},
     RUN_TO_STEP + AFTER_TRAIN + PERIODIC + NOT_AT_A_PERIOD + RUN_LOCALS),
    ('run.no-periodic-snapshots', 'run', {'snapshot': False},
     RUN_TO_STEP + AFTER_TRAIN + PERIODIC + SNAPSHOT + RUN_LOCALS),
    ('run.no-end-snapshot', 'run', {'snapshot_after_train': False},
     RUN_TO_STEP + AFTER_TRAIN + RUN_LOCALS),
]

INTERPRETERS = [
    ('release', nt.PY27, nt.DEFAULT_CHILD_PATH),
    ('debug', nt.PYDBG, nt.DEBUG_CHILD_PATH),
]


@pytest.fixture(scope='module', params=INTERPRETERS, ids=[i[0] for i in INTERPRETERS])
def logs(request, tmpdir_factory):
    """Each row's log, from one child of the interpreter."""
    _, python, path = request.param
    rows = [(label, method, truth) for label, method, truth, _ in ORDERS]
    return nt.child_value(CHILD.replace('ROWS', repr(rows)), python=python, path=path,
                          workdir=str(tmpdir_factory.mktemp('orders')))


@pytest.mark.parametrize('label, method, truth, expected', ORDERS, ids=[o[0] for o in ORDERS])
def test_finalisers_see_the_statements_release_order(built, logs, label, method, truth,
                                                     expected):
    assert logs[label] == expected
