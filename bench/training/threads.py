# The threads section of the benchmark (`make bench-threads`): the time per training
# iteration of the project's `caffe train` with OMP_NUM_THREADS unset (Caffe's own choice
# of threads, caffe/threads/), 1, 2 and one per CPU, on the machine as it is and with half
# its CPUs kept busy by another process (a shell loop pinned to each of them), on:
#
#   - the convolutional example (examples/prototxt/digits_conv), batch 64, 8x8;
#   - CIFAR-10 "quick" of Caffe's source tree, batch 100, 32x32x3;
#   - AlexNet of Caffe's source tree (models/bvlc_alexnet), batch 8, 227x227x3;
#
# each with its data layers replaced by a DummyData layer of the same shapes and its
# TEST-phase layers left out (engines.py's train_net). The runs of one round go through
# every net, setting and load in turn, so that a change of the machine's own load touches
# them alike; the figures are medians over the rounds. Targets (reported, never enforced):
# unset within 1.1x of the best setting on the machine as it is, and never slower than one
# thread with the busy CPUs.
#
#   .py27/bin/python bench/training/threads.py --python .py27/bin/python --work build-bench
#       [--rounds 3] [--settings unset,1,2,all,passive] [--cpus 0-7] [--report-only 1]
#
# --cpus runs everything on a set of the machine's CPUs (every run and every busy loop
# pinned to them with taskset): "all" is then one thread per CPU of the set, and "half busy"
# keeps the upper half of the set busy, so that a measure can leave the other CPUs to other
# work. Without it, the set is every CPU of the machine, and nothing is pinned.
#
# --settings runs some of the settings alone (the one-per-CPU runs take up to TIMEOUT
# each); the targets are then judged against those measured.
from __future__ import division

import multiprocessing
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from engines import BENCH_NETS, SOLVER, engine_net, train_net  # noqa: E402
from training import (Records, iteration_time, loads_text, log, median, run_section,  # noqa: E402
                      section_parser)
from child_env import child_env  # noqa: E402

CAFFE = os.path.join(TOP, '.deps', 'caffe', 'bin', 'caffe')
CAFFE_TREE = os.path.join(TOP, '.deps', 'caffe-src', 'tree')
CPUS = multiprocessing.cpu_count()

# The definitions of the nets that this section and layer_threads.py measure.
NET_PATHS = {
    'digits_conv': os.path.join(TOP, 'examples', 'prototxt', 'digits_conv',
                                'train_test.prototxt'),
    'cifar10_quick': os.path.join(CAFFE_TREE, 'examples', 'cifar10',
                                  'cifar10_quick_train_test.prototxt'),
    'mnist_autoencoder': os.path.join(CAFFE_TREE, 'examples', 'mnist',
                                      'mnist_autoencoder.prototxt'),
    'alexnet': os.path.join(CAFFE_TREE, 'models', 'bvlc_alexnet', 'train_val.prototxt'),
    'googlenet': os.path.join(CAFFE_TREE, 'models', 'bvlc_googlenet', 'train_val.prototxt'),
    'cifar10_full': os.path.join(CAFFE_TREE, 'examples', 'cifar10',
                                 'cifar10_full_train_test.prototxt'),
    'lenet': os.path.join(CAFFE_TREE, 'examples', 'mnist', 'lenet_train_test.prototxt'),
    'resnet50': os.path.join(BENCH_NETS, 'resnet50.prototxt'),
    'mobilenet_v2': os.path.join(BENCH_NETS, 'mobilenet_v2.prototxt'),
}
# (key, title, net definition, data shape, labels per batch, iterations per run)
NETS = [
    ('digits_conv', 'the convolutional example, batch 64, 8x8', NET_PATHS['digits_conv'],
     [64, 1, 8, 8], 64, 300),
    ('cifar10_quick', 'CIFAR-10 "quick", batch 100, 32x32x3', NET_PATHS['cifar10_quick'],
     [100, 3, 32, 32], 100, 50),
    ('alexnet', 'AlexNet, batch 8, 227x227x3', NET_PATHS['alexnet'], [8, 3, 227, 227], 8, 12),
]
# (label, OMP_NUM_THREADS or None for unset); 'passive' is unset with OMP_WAIT_POLICY=passive
# given (idle threads that sleep at once, without Caffe's short spin), a candidate beside
# unset rather than a setting that the targets compare with.
# ('all' is one per CPU of the set that the runs may use)
SETTINGS = [('unset', None), ('1', '1'), ('2', '2'), ('all', 'all'), ('passive', None)]
CANDIDATES = ('passive',)
# (label, whether the upper half of the CPUs is kept busy)
LOADS = [('as it is', False), ('half busy', True)]
TIMEOUT = 120   # seconds per run: a setting slower than that is reported as such
TARGET_IDLE = 1.1
THREADS_LINE = re.compile(r'\] Threads: (.*)')


def parse_cpus(text):
    """The CPUs of a taskset-style list ("0-7", "0,2,4-6"), sorted."""
    cpus = set()
    for part in text.split(','):
        first, _, last = part.partition('-')
        cpus.update(range(int(first), int(last or first) + 1))
    if not cpus:
        raise SystemExit('bench: --cpus %r names no CPU' % text)
    return sorted(cpus)


def busy_half(cpus):
    """The CPUs that "half busy" keeps busy: the upper half of `cpus`."""
    return cpus[len(cpus) - len(cpus) // 2:]


class Busy(object):
    """A shell loop pinned to each CPU of `cpus` while the block runs (at most TIMEOUT
    seconds each past its start), ended at the block's end."""

    def __init__(self, cpus):
        self.cpus = cpus
        self.loops = []

    def __enter__(self):
        self.loops = [subprocess.Popen(['timeout', str(4 * TIMEOUT), 'taskset', '-c', str(cpu),
                                        'sh', '-c', 'while :; do :; done'])
                      for cpu in self.cpus]
        return self

    def __exit__(self, *exc):
        for loop in self.loops:
            if loop.poll() is None:
                loop.terminate()
        for loop in self.loops:
            loop.wait()


def caffe_env(threads):
    """The environment of a run of the project's caffe: OMP_NUM_THREADS=`threads`, or
    unset (None) with no wait policy of the caller's either."""
    return child_env(OMP_NUM_THREADS=threads, OMP_WAIT_POLICY=None, GOMP_SPINCOUNT=None,
                     OPENBLAS_NUM_THREADS=None)


class Threads(Records):
    def __init__(self, opts):
        self.opts = opts
        self.work = os.path.join(opts.work, 'threads')
        self.records = os.path.join(opts.work, 'threads.records')
        chosen = opts.settings.split(',') if opts.settings else None
        if chosen is not None and not {'unset', '1'} <= set(chosen):
            raise SystemExit('bench: --settings needs unset and 1 (the targets\' rows)')
        self.settings = [s for s in SETTINGS if chosen is None or s[0] in chosen]
        self.pinned = bool(opts.cpus)
        self.cpus = parse_cpus(opts.cpus) if opts.cpus else list(range(CPUS))
        self.data = {'cpus': self.cpus, 'pinned': self.pinned, 'missing': None, 'runs': {}, 'lines': {}, 'load': [],
                     'coretype': os.environ.get('OPENBLAS_CORETYPE'), 'rounds': opts.rounds,
                     'settings': [label for label, _ in self.settings]}

    def missing(self):
        if not os.access(CAFFE, os.X_OK):
            return "the project's caffe (%s) is not built yet (make caffe-deps)" % CAFFE
        for net in NETS:
            if not os.path.exists(net[2]):
                return '%s is not there (make caffe-deps)' % net[2]
        return None

    def solvers(self):
        if not os.path.isdir(self.work):
            os.makedirs(self.work)
        paths = {}
        for key, _, path, shape, labels, iters in NETS:
            net = os.path.join(self.work, '%s.prototxt' % key)
            with open(net, 'w') as f:
                f.write(engine_net(train_net(path, shape, labels), None))
            paths[key] = os.path.join(self.work, '%s-solver.prototxt' % key)
            with open(paths[key], 'w') as f:
                f.write(SOLVER % {'net': net, 'iters': iters, 'display': iters // 10})
        return paths

    def run(self, solver, label, threads):
        """ms per iteration of one `caffe train` (None past TIMEOUT), and its Threads line."""
        env = caffe_env(str(len(self.cpus)) if threads == 'all' else threads)
        if label == 'passive':
            env['OMP_WAIT_POLICY'] = 'passive'
        pin = ['taskset', '-c', ','.join(str(c) for c in self.cpus)] if self.pinned else []
        child = subprocess.Popen(['timeout', str(TIMEOUT)] + pin + [CAFFE, 'train',
                                  '--solver=%s' % solver], cwd=TOP, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = child.communicate()[0].decode('utf-8', 'replace')
        if child.returncode == 124:
            return None, None
        if child.returncode != 0:
            raise SystemExit('bench: caffe train of %s failed (status %d):\n%s'
                             % (solver, child.returncode, out[-3000:]))
        iters, seconds = iteration_time(out)
        line = THREADS_LINE.search(out)
        return 1000 * seconds / iters, line.group(1) if line else None

    def measure(self):
        if not self.can_measure('threads'):
            return
        solvers = self.solvers()
        self.data['load'].append(os.getloadavg()[0])
        for round_ in range(self.opts.rounds):
            for load, busy in LOADS:
                with Busy(busy_half(self.cpus) if busy else []):
                    time.sleep(1)   # the loops running before the pool is sized
                    for key, _, _, _, _, _ in NETS:
                        for label, threads in self.settings:
                            log('threads: %s, %s, OMP_NUM_THREADS %s, round %d'
                                % (key, load, label, round_ + 1))
                            ms, line = self.run(solvers[key], label, threads)
                            self.data['runs'].setdefault(
                                '%s/%s/%s' % (key, load, label), []).append(ms)
                            if line:
                                self.data['lines'].setdefault(
                                    '%s/%s/%s' % (key, load, label), []).append(line)
                        self.save()
        self.data['load'].append(os.getloadavg()[0])
        self.save()

    def report(self, add, rule):
        data = self.data
        settings = [s for s in SETTINGS if s[0] in data.get('settings', [l for l, _ in SETTINGS])]
        cpus = data.get('cpus', list(range(CPUS)))
        if not self.report_head(add, rule, "  Threads: OMP_NUM_THREADS unset (Caffe's choice), "
                                "1, 2 and %d (one per CPU); the project's caffe train"
                                % len(cpus)):
            return
        if data.get('pinned'):
            add('  every run pinned to CPUs %s' % ','.join(str(c) for c in cpus))
        add('  random data (DummyData), SGD with momentum; ms per iteration, medians of %d '
            'rounds; "half busy": a shell loop pinned to each of CPUs %s'
            % (data.get('rounds', self.opts.rounds),
               ','.join(str(c) for c in busy_half(cpus))))
        add('  OPENBLAS_CORETYPE=%s; load average (1 min) at the start and the end: %s'
            % (data.get('coretype'), loads_text(data['load'])))
        for key, title, _, _, _, iters in NETS:
            add('')
            add('  %s (%d iterations per run)' % (title, iters))
            row = '  %-10s' + ' %10s' * len(settings) + '   %s'
            add(row % (('load',) + tuple(
                l if l in ('unset',) + CANDIDATES else '%s thr' % (l if l != 'all' else len(cpus))
                for l, _ in settings) + ('target',)))
            for load, _ in LOADS:
                ms, cells = {}, []
                for label, _ in settings:
                    runs = data['runs'].get('%s/%s/%s' % (key, load, label)) or []
                    # A run past the timeout counts as slower than any that ended.
                    ms[label] = median([float('inf') if r is None else r
                                        for r in runs]) if runs else None
                    cells.append('-' if not runs else '%.1f' % ms[label]
                                 if ms[label] != float('inf') else '>%ds' % TIMEOUT)
                if None in ms.values():
                    add('  %-10s not measured' % load)
                    continue
                add(row % tuple([load] + cells + [target(load, ms)]))
            for load, _ in LOADS:
                lines = data['lines'].get('%s/%s/unset' % (key, load)) or []
                if lines:
                    add('  unset, %s: Threads: %s' % (load, lines[-1]))


def target(load, ms):
    """Whether the unset row meets its target: within 1.1x of the best setting on the
    machine as it is; no slower than one thread with the busy CPUs. A time of infinity is
    a run past the timeout."""
    inf = float('inf')
    if ms['unset'] == inf:
        return 'missed (unset timed out)'
    if load == LOADS[0][0]:
        ratio = ms['unset'] / min(v for l, v in ms.items() if l not in CANDIDATES)
        return '%s: unset / best = %.2f (<= %.1f)' % (
            'met' if ratio <= TARGET_IDLE else 'missed', ratio, TARGET_IDLE)
    if ms['1'] == inf:
        return 'met: one thread timed out'
    ratio = ms['unset'] / ms['1']
    return '%s: unset / one thread = %.2f (<= 1)' % ('met' if ratio <= 1 else 'missed', ratio)


def parser():
    """The section's command line."""
    parser = section_parser()
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--settings', default='',
                        help='some of %s, comma-separated' % ','.join(l for l, _ in SETTINGS))
    parser.add_argument('--cpus', default='',
                        help='the CPUs to run on, as taskset -c takes them (e.g. 0-7)')
    return parser


def main(argv):
    opts = parser().parse_args(argv)
    run_section(Threads(opts), opts.report_only, 86)


if __name__ == '__main__':
    main(sys.argv[1:])
