"""The thread count of the project's Caffe with OMP_NUM_THREADS unset: a pool no larger
than the CPUs of the process's affinity mask, used only by work that repays it, idle
threads that sleep (OMP_WAIT_POLICY=passive, set before libgomp loads); and a training on a
machine whose cores are partly kept busy by another process that is not much slower than
on one thread. A setting in the environment is obeyed as it is.

The children run on the real pycaffe and the project's `caffe` tool.
"""

import json
import multiprocessing
import os
import re
import subprocess
import time

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

CPUS = multiprocessing.cpu_count()


def allowed_cpus():
    """The CPUs that this process may run on (its affinity mask, which `taskset` sets and
    the children inherit), from /proc/self/status; every CPU where it is not there."""
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('Cpus_allowed_list:'):
                cpus = []
                for part in line.split(':', 1)[1].strip().split(','):
                    first, _, last = part.partition('-')
                    cpus.extend(range(int(first), int(last or first) + 1))
                return cpus
    return list(range(CPUS))


ALLOWED = allowed_cpus()

# One inner product of 64 x 2048 x 2048 (about 5 ms of one core: the pool's work), or
# of 64 x 16 x 16 (far below it), on an Input layer.
NET = """
layer { name: "data" type: "Input" top: "data"
        input_param { shape { dim: 64 dim: %(k)d } } }
layer { name: "ip" type: "InnerProduct" bottom: "data" top: "ip"
        inner_product_param { num_output: %(k)d weight_filler { type: "gaussian" } } }
"""

# The OpenMP threads that one forward pass starts: the process's threads after it, less
# those before (libgomp keeps its pool's threads once started); the wait policy that the
# package left in the environment.
CHILD = r"""
import json, os, sys
import caffe
net_path = sys.argv[1]
tasks = lambda: len(os.listdir('/proc/self/task'))
caffe.set_mode_cpu()
net = caffe.Net(net_path, caffe.TRAIN)
before = tasks()
net.forward()
sys.stdout.write('REPORT %s\n' % json.dumps({'started': tasks() - before,
                                             'wait': os.environ.get('OMP_WAIT_POLICY')}))
"""


def child_env(**settings):
    env = dict(os.environ, GLOG_logtostderr='1')
    for name in ('PYTHONPATH', 'OMP_NUM_THREADS', 'OMP_WAIT_POLICY', 'GOMP_SPINCOUNT'):
        env.pop(name, None)
    env.update(settings)
    return env


def threads_line(log):
    found = re.findall(r'\] Threads: (.*)', log)
    assert len(found) == 1, log[-3000:]
    return found[0]


POOL = re.compile(r'^up to (\d+) \((\d+) CPUs? in the affinity mask, (\d+) of them idle\)')

# (CPUs of the affinity mask, width of the inner product, environment, wait policy in the
# environment, the rest of the log line). The pool is the mask's CPUs that other processes
# leave idle: the threads that the wide inner product starts are the pool's but the
# calling one, and the narrow one starts none.
CASES = [
    ('0', 2048, {}, 'passive', 'idle threads wait as OMP_WAIT_POLICY=passive says'),
    ('0,1', 2048, {}, 'passive', ''),
    ('0,1', 16, {}, 'passive', ''),
    ('0-2', 2048, {}, 'passive', ''),
    # The user's wait policy, kept.
    ('0,1', 2048, {'OMP_WAIT_POLICY': 'active'}, 'active',
     'idle threads wait as OMP_WAIT_POLICY=active says'),
]


def mask_cpus(mask):
    ends = [int(end) for end in mask.replace('-', ',').split(',')]
    return ends[-1] - ends[0] + 1 if '-' in mask else len(ends)


def run_children(tmpdir, cases):
    """Starts the CHILD of each case under its mask, side by side; yields each case with
    its report and log."""
    started = []
    for case in cases:
        mask, width, settings = case[:3]
        net = tmpdir.join('net%d.prototxt' % width)
        net.write(NET % {'k': width})
        child = subprocess.Popen(['taskset', '-c', mask, nt.PY27, '-c', CHILD, str(net)],
                                 env=child_env(**settings), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        started.append((case, child))
    for case, child in started:
        out, err = child.communicate()
        assert child.returncode == 0, err[-3000:]
        yield case, json.loads(re.search(r'^REPORT (.*)$', out, re.M).group(1)), err


def test_the_pool_is_at_most_the_affinity_mask_and_small_work_starts_no_thread(tmpdir):
    cases = [case for case in CASES if mask_cpus(case[0]) <= CPUS]
    for (mask, width, settings, wait, rest), report, err in run_children(tmpdir, cases):
        line = threads_line(err)
        pool = POOL.search(line)
        assert pool, line
        threads, cpus, idle = [int(n) for n in pool.groups()]
        assert cpus == mask_cpus(mask), line
        assert 1 <= threads <= cpus and threads == max(1, min(cpus, idle)), line
        started = threads - 1 if width == 2048 else 0
        assert report == {'started': started, 'wait': wait}, (mask, width, settings, err)
        assert rest in line, line


def test_omp_num_threads_is_obeyed_beyond_the_mask(tmpdir):
    case = ('0', 2048, {'OMP_NUM_THREADS': '2'})
    [(_, report, err)] = list(run_children(tmpdir, [case]))
    assert report == {'started': 1, 'wait': None}, err[-3000:]
    assert threads_line(err) == ('2 for every layer (OMP_NUM_THREADS=2 in the environment); '
                                 'idle threads spin first, as libgomp does by default')


# The spin of idle threads before they sleep: where Caffe chooses, a short one (with
# OMP_WAIT_POLICY=passive) set by pycaffe's import and by the `caffe` tool's start; a
# GOMP_SPINCOUNT of the user's is kept alone. (settings, the environment that pycaffe
# leaves, the end of the log line)
SPIN_CASES = [
    ({}, {'OMP_WAIT_POLICY': 'passive', 'GOMP_SPINCOUNT': '10000'},
     'idle threads wait as OMP_WAIT_POLICY=passive says, after spinning GOMP_SPINCOUNT=10000 '
     'times'),
    ({'GOMP_SPINCOUNT': '500'}, {'OMP_WAIT_POLICY': None, 'GOMP_SPINCOUNT': '500'},
     'idle threads spin GOMP_SPINCOUNT=500 times, then sleep'),
]

SPIN_CHILD = r"""
import json, os, sys
import caffe
caffe.set_mode_cpu()
caffe.Net(sys.argv[1], caffe.TRAIN).forward()
sys.stdout.write('REPORT %s\n' % json.dumps(dict(
    (name, os.environ.get(name)) for name in ('OMP_WAIT_POLICY', 'GOMP_SPINCOUNT'))))
"""


@pytest.mark.parametrize('settings,environ,end', SPIN_CASES)
def test_idle_threads_spin_a_short_while_unless_the_user_says(tmpdir, settings, environ, end):
    net = tmpdir.join('net.prototxt')
    net.write(NET % {'k': 16})
    child = subprocess.Popen([nt.PY27, '-c', SPIN_CHILD, str(net)], env=child_env(**settings),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, err[-3000:]
    assert json.loads(re.search(r'^REPORT (.*)$', out, re.M).group(1)) == environ
    assert threads_line(err).endswith(end), err[-3000:]
    # The `caffe` tool sets the same at its start.
    tool = subprocess.Popen([nt.caffe_tool(), 'time', '-model', str(net), '-iterations', '1'],
                            cwd=str(tmpdir), env=nt.without_sanitizers(child_env(**settings)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = tool.communicate()[1]
    assert tool.returncode == 0, err[-3000:]
    assert threads_line(err).endswith(end), err[-3000:]


# The convolutional example's net on random data (its HDF5 layers replaced by a DummyData
# layer of the same shapes), trained by the project's `caffe train`.
SOLVER = """net: "%(net)s"
base_lr: 0.05
momentum: 0.9
lr_policy: "fixed"
max_iter: %(iters)d
display: 100
snapshot_after_train: false
solver_mode: CPU
random_seed: 1
"""


def dummy_data_net():
    text = open(os.path.join(nt.ROOT, 'examples', 'prototxt', 'digits_conv',
                             'train_test.prototxt')).read()
    starts = [m.start() for m in re.finditer(r'(?m)^layer \{', text)] + [len(text)]
    layers = [text[a:b] for a, b in zip(starts, starts[1:])]
    kept = [b for b in layers if 'HDF5Data' not in b and not re.search(r'phase:\s*TEST', b)]
    assert len(layers) - len(kept) >= 2, 'the example has a data layer in each phase'
    return (text[:starts[0]] +
            'layer { name: "data" type: "DummyData" top: "data" top: "label"\n'
            '  dummy_data_param { shape { dim: 64 dim: 1 dim: 8 dim: 8 } shape { dim: 64 }\n'
            '    data_filler { type: "gaussian" std: 1 }\n'
            '    data_filler { type: "uniform" min: 0 max: 9.99 } } }\n' + ''.join(kept))


@pytest.fixture
def busy_cores():
    """Half the CPUs of the affinity mask (one to four) each kept busy by a shell loop pinned
    to it, for at most a minute; always ended at the test's end."""
    count = min(4, max(1, len(ALLOWED) // 2))
    loops = [subprocess.Popen(['timeout', '60', 'taskset', '-c', str(cpu), 'sh', '-c',
                               'while :; do :; done'])
             for cpu in ALLOWED[len(ALLOWED) - count:]]
    try:
        yield count
    finally:
        for loop in loops:
            if loop.poll() is None:
                loop.terminate()
        for loop in loops:
            loop.wait()


def test_a_training_on_a_busy_machine_is_not_much_slower_than_on_one_thread(tmpdir,
                                                                              busy_cores):
    # The example's net on random data, 300 iterations: with one thread, and unset.
    net = tmpdir.join('net.prototxt')
    net.write(dummy_data_net())
    seconds = {}
    logs = {}
    for label, settings in (('one', {'OMP_NUM_THREADS': '1'}), ('default', {})):
        solver = tmpdir.join('%s-solver.prototxt' % label)
        solver.write(SOLVER % {'net': net, 'iters': 300})
        start = time.time()
        child = subprocess.Popen([nt.caffe_tool(), 'train', '--solver=%s' % solver],
                                 cwd=str(tmpdir),
                                 env=nt.without_sanitizers(child_env(**settings)),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = child.communicate()[1]
        seconds[label] = time.time() - start
        assert child.returncode == 0, err[-3000:]
        logs[label] = err
    line = threads_line(logs['default'])
    pool = POOL.search(line)
    assert pool and int(pool.group(2)) == len(ALLOWED), line
    assert 'idle threads wait as OMP_WAIT_POLICY=passive says' in line, line
    # A pathological slowdown only (a pool of spinning threads waits at every barrier for
    # the thread on a busy core: tens of times slower); the noise of a shared machine is
    # well inside this.
    assert seconds['default'] <= 3 * seconds['one'] + 3, (busy_cores, seconds)
