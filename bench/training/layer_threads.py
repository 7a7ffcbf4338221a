# Per layer, one core against two (`make bench-layer-threads`, not part of `make bench`):
# the forward and backward times of every layer from the project's `caffe time`, with
# OMP_NUM_THREADS unset (Caffe's own choice of threads, caffe/threads/), pinned with
# taskset to one CPU and to two, on random data (DummyData), and, for reference, the two
# CPUs with OMP_NUM_THREADS=2 (every layer on both threads) and unset with
# OMP_WAIT_POLICY=passive (idle threads that sleep at once, without the short spin). Nets:
#
#   - the convolutional example (examples/prototxt/digits_conv), batch 64, 8x8;
#   - CIFAR-10 "quick" of Caffe's source tree, batch 100, 32x32x3;
#   - the MNIST autoencoder of Caffe's source tree (examples/mnist), batch 100, 28x28;
#   - AlexNet and GoogLeNet of Caffe's source tree (models/), batch 8;
#   - CIFAR-10 "full" (batch 100) and LeNet (batch 64) of Caffe's examples;
#   - ResNet-50 and MobileNet v2 of bench/nets, batch 8.
#
# Each layer's figure is the fastest of the rounds (each round runs every net and setting
# in turn). The report lists every layer whose pass is slower on two CPUs than on one
# (past a margin of the noise), from the two-CPU runs unset whose pool was two threads: a
# CPU that other processes keep busy when the pool is made is left out of it, and such a
# run measures one thread again; and of those, the passes whose every two-CPU run took
# longer than every one-CPU run. Nothing is enforced.
#
#   .py27/bin/python bench/training/layer_threads.py --work build-bench [--rounds 3]
#       [--cpus 2,3] [--nets key,...] [--report-only 1]
from __future__ import division

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

from engines import LAYER_TIME, engine_net, train_net  # noqa: E402
from threads import CAFFE, NET_PATHS, caffe_env  # noqa: E402
from training import Records, loads_text, log, run_section  # noqa: E402

# (key, title, data shape, classes, iterations of `caffe time`); the definitions are
# threads.py's NET_PATHS.
NETS = [
    ('digits_conv', 'the convolutional example, batch 64, 8x8', [64, 1, 8, 8], 10, 200),
    ('cifar10_quick', 'CIFAR-10 "quick", batch 100, 32x32x3', [100, 3, 32, 32], 10, 20),
    ('mnist_autoencoder', 'the MNIST autoencoder, batch 100, 28x28', [100, 1, 28, 28], 10,
     50),
    ('alexnet', 'AlexNet, batch 8, 227x227x3', [8, 3, 227, 227], 1000, 5),
    ('googlenet', 'GoogLeNet, batch 8, 224x224x3', [8, 3, 224, 224], 1000, 3),
    ('cifar10_full', 'CIFAR-10 "full", batch 100, 32x32x3', [100, 3, 32, 32], 10, 10),
    ('lenet', 'LeNet, batch 64, 28x28', [64, 1, 28, 28], 10, 50),
    ('resnet50', 'ResNet-50, batch 8, 224x224x3', [8, 3, 224, 224], 1000, 2),
    ('mobilenet_v2', 'MobileNet v2, batch 8, 224x224x3', [8, 3, 224, 224], 1000, 3),
]
# (label, CPUs taken from --cpus, OMP_NUM_THREADS or None for unset, OMP_WAIT_POLICY or
# None for Caffe's own): '2 passive' is unset with idle threads that sleep at once.
SETTINGS = [('1', 1, None, None), ('2', 2, None, None), ('2 forced', 2, '2', None),
            ('2 passive', 2, None, 'passive')]
# A layer's pass counts as slower on two CPUs than on one past both margins: the noise of
# a shared machine on the fastest of three runs.
SLOWER_RATIO = 1.05
SLOWER_MS = 0.005
THREADS_LINE = re.compile(r'\] Threads: (.*)')
POOL = re.compile(r'^up to (\d+) ')


class LayerThreads(Records):
    def __init__(self, opts):
        self.opts = opts
        self.work = os.path.join(opts.work, 'layer-threads')
        self.records = os.path.join(opts.work, 'layer-threads.records')
        self.data = {'missing': None, 'times': {}, 'order': {}, 'lines': {}, 'load': [],
                     'coretype': os.environ.get('OPENBLAS_CORETYPE'), 'rounds': opts.rounds,
                     'cpus': opts.cpus}

    def nets(self):
        keys = self.opts.nets.split(',') if self.opts.nets else None
        return [n for n in NETS if keys is None or n[0] in keys]

    def missing(self):
        if not os.access(CAFFE, os.X_OK):
            return "the project's caffe (%s) is not built yet (make caffe-deps)" % CAFFE
        for net in self.nets():
            if not os.path.exists(NET_PATHS[net[0]]):
                return '%s is not there (make caffe-deps)' % NET_PATHS[net[0]]
        return None

    def measure(self):
        self.data['missing'] = self.missing()
        if self.data['missing']:
            log('layer-threads rows pending: %s' % self.data['missing'])
            return self.save()
        if not os.path.isdir(self.work):
            os.makedirs(self.work)
        paths = {}
        for key, _, shape, classes, _ in self.nets():
            paths[key] = os.path.join(self.work, '%s.prototxt' % key)
            with open(paths[key], 'w') as f:
                f.write(engine_net(train_net(NET_PATHS[key], shape, shape[0], classes), None))
        cpus = self.opts.cpus.split(',')
        self.data['load'].append(os.getloadavg()[0])
        for round_ in range(self.opts.rounds):
            for key, _, _, _, iters in self.nets():
                for label, count, threads, wait in SETTINGS:
                    log('layer-threads: %s, %s, round %d' % (key, label, round_ + 1))
                    cmd = ['taskset', '-c', ','.join(cpus[:count]), CAFFE, 'time',
                           '-model', paths[key], '-iterations', str(iters)]
                    env = caffe_env(threads)
                    if wait:
                        env['OMP_WAIT_POLICY'] = wait
                    child = subprocess.Popen(cmd, cwd=TOP, env=env,
                                             stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT)
                    out = child.communicate()[0].decode('utf-8', 'replace')
                    if child.returncode != 0:
                        raise SystemExit('bench: `%s` failed (status %d):\n%s'
                                         % (' '.join(cmd), child.returncode, out[-3000:]))
                    times = self.data['times'].setdefault('%s/%s' % (key, label), {})
                    names = []
                    for m in LAYER_TIME.finditer(out):
                        name = '%s/%s' % (m.group(1), m.group(2))
                        # Two layers of one name (the autoencoder's two losses): the
                        # second as name#2.
                        names.append(name if name not in names else name + '#2')
                        times.setdefault(names[-1], []).append(float(m.group(3)))
                    self.data['order'].setdefault(key, names)
                    line = THREADS_LINE.search(out)
                    pool = POOL.search(line.group(1)) if line else None
                    # The pool of each run, in the order of the times (None: the
                    # count was OMP_NUM_THREADS's).
                    self.data['lines'].setdefault('%s/%s' % (key, label), []).append(
                        int(pool.group(1)) if pool else None)
                self.save()
        self.data['load'].append(os.getloadavg()[0])
        self.save()

    def pools(self, key, label):
        """The pool of each run (records of the Threads line's text give it too)."""
        pools = []
        for entry in self.data['lines'].get('%s/%s' % (key, label)) or []:
            if isinstance(entry, basestring):
                found = POOL.search(entry)
                entry = int(found.group(1)) if found else None
            pools.append(entry)
        return pools

    def runs(self, key, label, count):
        """{layer/pass: the ms of each round}, of the runs unset whose pool was `count`
        threads (all the runs of OMP_NUM_THREADS)."""
        times = self.data['times'].get('%s/%s' % (key, label)) or {}
        pools = self.pools(key, label)
        kept = [i for i, pool in enumerate(pools) if pool in (None, count)]
        return dict((name, [values[i] for i in kept])
                    for name, values in times.items() if kept)

    def fastest(self, key, label, count):
        """{layer/pass: the fastest ms of the rounds}, of the runs of `runs`."""
        return dict((name, min(values))
                    for name, values in self.runs(key, label, count).items())

    def report(self, add, rule):
        data = self.data
        if not self.report_head(add, rule, "  Layer threads: per layer, `caffe time` on CPUs %s, "
                                "OMP_NUM_THREADS unset on one CPU and on two, and =2 on two"
                                % data.get('cpus')):
            return
        add('  random data (DummyData); ms per pass, the fastest of %d rounds; OPENBLAS_CORETYPE'
            '=%s; load average (1 min) at the start and the end: %s'
            % (data.get('rounds'), data.get('coretype'), loads_text(data['load'])))
        for key, title, _, _, iters in self.nets():
            one, two, forced, passive = [self.fastest(key, label, count)
                                         for label, count, _, _ in SETTINGS]
            pools = self.pools(key, '2')
            add('')
            if not one or not two:
                add('  %s: not measured (the two-CPU runs\' pools: %s; a CPU that another '
                    'process kept busy was left out)' % (title, pools))
                continue
            add('  %s (%d iterations per run; %d of the %d two-CPU runs had a pool of 2)'
                % (title, iters, pools.count(2), len(pools)))
            add('  %-28s %10s %10s %10s %10s   %s' % ('layer, pass', '1 CPU', '2 CPUs',
                                                    '2 forced', '2 passive', 'two / one'))
            slower = []
            names = [n for n in data['order'].get(key, []) if n in one and n in two]
            for name in names:
                ratio = two[name] / one[name] if one[name] > 0 else float('inf')
                mark = ''
                if two[name] > one[name] * SLOWER_RATIO and two[name] - one[name] > SLOWER_MS:
                    mark = '  slower on two'
                    slower.append(name)
                add('  %-28s %10.3f %10.3f %10s %10s   %.2f%s'
                    % (name, one[name], two[name],
                       '%.3f' % forced[name] if name in forced else '-',
                       '%.3f' % passive[name] if name in passive else '-', ratio, mark))
            add('  slower on two CPUs than on one: %s' % (', '.join(slower) or 'none'))
            # One round's noise can exceed the margin; a pass whose every two-CPU run took
            # longer than every one-CPU run is slower past it.
            runs_one, runs_two = self.runs(key, '1', 1), self.runs(key, '2', 2)
            every = [name for name in slower if min(runs_two[name]) > max(runs_one[name])]
            add('  of those, slower in every run: %s' % (', '.join(every) or 'none'))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('--work', required=True)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--cpus', default='0,1', help='the two CPUs to pin to, A,B')
    parser.add_argument('--nets', default='')
    parser.add_argument('--report-only', type=int, default=0)
    opts = parser.parse_args(argv)
    run_section(LayerThreads(opts), opts.report_only, 86)


if __name__ == '__main__':
    main(sys.argv[1:])
