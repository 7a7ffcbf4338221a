# The MPI section of `make bench` (`make bench-mpi`): data-parallel training over the ranks
# of an MPI job against one process on more threads, trained by the project's `caffe train`
# on random data, side by side in one run:
#
#   - 1, 2 and 4 ranks of one thread each (`mpirun`, shared memory), each rank pinned to a
#     core of its own, against one process of 1, 2 and 4 threads (OMP_NUM_THREADS, the one
#     OpenMP pool of oneDNN and OpenBLAS) pinned to as many cores;
#   - 2 and 4 ranks on hosts of their own (network namespaces on a bridge, TCP between
#     them; tests/fixtures/helpers/netfit_hosts.py), on the bridge as it is and with
#     netfit_delay delaying each host's link by 0.2 and 1 ms each way (the round trip
#     between two hosts measured for each);
#   - 2 and 4 ranks summing each gradient alone (CAFFE_MPI_BUCKET_BYTES=0) beside the
#     ranks' buckets, and the other way of summing them (CAFFE_MPI_BLOCKING_SUMS) beside
#     the one that the ranks choose (non-blocking sums during backward);
#
# each with the same whole batch (the net's own: a rank of N trains on 1/N of it, as one
# training), so that the speed-up is that of the same training: iterations per second,
# scaling efficiency (speed-up / cores), the maximum RSS of each rank (GNU time), and the
# time of the exchange per iteration that rank 0 logs (its calls during backward, and the
# wait after it); and the clock of the row's cores, as the GFLOP/s of independent FMAs on
# each of them at once just before and after each run (fmapeak.cpp): ranks that wait for
# each other every iteration go at the pace of the slowest core, and the cores of a virtual
# machine run at clocks that its host changes from second to second. "At its clock" is the
# efficiency that the row's times give where its slowest core runs at the clock of the
# one-rank row's core.
#
# The nets and the data: those of the engines section (engines.py): CIFAR-10 "quick" of
# Caffe's source tree and the convolutional example, their data layers replaced by a
# DummyData layer of the shapes of a rank's share of the batch.
#
#   .py27/bin/python bench/training/mpi.py --python .py27/bin/python --work build-bench
#       [--runs 3] [--iters 200] [--cores LIST] [--rows 1x1,2x1,...] [--agreement 0]
#       [--report-only 1]
# Targets are reported, never enforced.
from __future__ import division

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, 'tests', 'fixtures', 'helpers'))

from engines import CAFFE, NETS, SOLVER, fma_rate, fmapeak_binary, train_net  # noqa: E402
import caffe_nets  # noqa: E402
from training import (Records, iteration_time, loads_text, log, median, run_section,  # noqa: E402
                      section_parser)
from child_env import child_env  # noqa: E402
import netfit_hosts  # noqa: E402

MPIRUN = '/usr/bin/mpirun'
# The nets of the section, of those of the engines section.
MPI_NETS = [n for n in NETS if n['key'] in ('cifar10_quick', 'digits_conv')]
# (key, ranks, threads, hosts, delay in ms, bucket bytes, blocking sums): hosts False is
# one host (shared memory); bucket bytes None is the ranks' default, 0 sums each gradient
# alone (CAFFE_MPI_BUCKET_BYTES); blocking sums None is the ranks' choice, 0 or 1 the
# value of CAFFE_MPI_BLOCKING_SUMS.
ROWS = [
    ('1x1', 1, 1, False, None, None, None),
    ('1x2', 1, 2, False, None, None, None),
    ('1x4', 1, 4, False, None, None, None),
    ('2x1', 2, 1, False, None, None, None),
    ('2x1-each', 2, 1, False, None, 0, None),
    ('2x1-nonblocking', 2, 1, False, None, None, 0),
    ('4x1', 4, 1, False, None, None, None),
    ('4x1-each', 4, 1, False, None, 0, None),
    ('4x1-blocking', 4, 1, False, None, None, 1),
    ('hosts2', 2, 1, True, None, None, None),
    ('hosts2-0.2', 2, 1, True, 0.2, None, None),
    ('hosts2-0.2-each', 2, 1, True, 0.2, 0, None),
    ('hosts2-0.2-blocking', 2, 1, True, 0.2, None, 1),
    ('hosts2-1', 2, 1, True, 1, None, None),
    ('hosts4-0.2', 4, 1, True, 0.2, None, None),
    ('hosts4-1', 4, 1, True, 1, None, None),
]
# Targets: (net, row, least speed-up or efficiency).
TARGETS = [('digits_conv', '2x1', 'speed-up', 1.7), ('cifar10_quick', '2x1', 'speed-up', 1.8),
           ('cifar10_quick', '4x1', 'efficiency', 0.85),
           ('cifar10_quick', 'hosts2-0.2', 'efficiency', 0.80),
           ('digits_conv', 'hosts2-0.2', 'efficiency', 0.80)]
EXCHANGE = re.compile(r'MPI exchange of \d+ ranks: ([-+.\deE]+) ms an iteration, '
                      r'([-+.\deE]+) ms of it after backward')
# Each rank: pinned to the core of its rank in BENCH_CORES, its peak RSS into PREFIX.RANK.
RANK = ('set -f; core=$(echo $BENCH_CORES | cut -d" " -f$((OMPI_COMM_WORLD_RANK + 1)));'
        ' exec taskset -c "$core" /usr/bin/time -f %M -o "$0.$OMPI_COMM_WORLD_RANK" "$@"')


class MPIBench(Records):
    def __init__(self, opts):
        self.opts = opts
        self.work = os.path.join(opts.work, 'mpi')
        self.records = os.path.join(opts.work, 'mpi.records')
        cores = opts.cores or ','.join(str(c) for c in range(max(0, nproc() - 4), nproc()))
        self.cores = cores.split(',')
        self.rows = opts.rows.split(',') if opts.rows else [row[0] for row in ROWS]
        unknown = set(self.rows) - set(row[0] for row in ROWS)
        if unknown:
            raise SystemExit('bench: no rows %s (--rows)' % ', '.join(sorted(unknown)))
        self.data = {'missing': None, 'nets': {}, 'cores': self.cores}

    def env(self, threads):
        return child_env(OPENBLAS_NUM_THREADS=None, CAFFE_MPI_BUCKET_BYTES=None,
                         CAFFE_MPI_BLOCKING_SUMS=None, OMP_NUM_THREADS=str(threads), OMPI_ALLOW_RUN_AS_ROOT='1',
                         OMPI_ALLOW_RUN_AS_ROOT_CONFIRM='1', BENCH_CORES=' '.join(self.cores))

    def missing(self):
        for path, what in ((CAFFE, "the project's caffe"), (MPIRUN, 'mpirun')):
            if not os.access(path, os.X_OK):
                return '%s (%s) is not installed yet (make caffe-deps)' % (what, path)
        for n in MPI_NETS:
            if not os.path.exists(n['path']):
                return '%s is not there (make caffe-deps)' % n['path']
        if len(self.cores) < 4:
            return 'four cores are needed (--cores)'
        return None

    def solver(self, n, ranks):
        """The solver of the net N with a DummyData layer of a rank's share of the batch."""
        share = [n['shape'][0] // ranks] + list(n['shape'][1:])
        net = os.path.join(self.work, '%s-%d.prototxt' % (n['key'], ranks))
        with open(net, 'w') as f:
            f.write(caffe_nets.text(train_net(n['path'], share, share[0], n['classes'])))
        solver = os.path.join(self.work, '%s-%d-solver.prototxt' % (n['key'], ranks))
        with open(solver, 'w') as f:
            f.write(SOLVER % {'net': net, 'iters': self.opts.iters,
                              'display': max(1, self.opts.iters // 10)})
        return solver

    def measure(self):
        if not self.can_measure('MPI'):
            return
        self.data['hosts_missing'] = None if os.geteuid() == 0 else \
            'network namespaces need root'
        self.data['load'] = [os.getloadavg()[0]]
        self.data['coretype'] = os.environ.get('OPENBLAS_CORETYPE')
        if not self.data['hosts_missing']:
            self.round_trips()
        if self.opts.agreement:
            self.agreement()
        self.save()
        for n in MPI_NETS:
            record = self.data['nets'].setdefault(n['key'], {'runs': {}})
            solvers = dict((r, self.solver(n, r)) for r in (1, 2, 4))
            for run in range(self.opts.runs):
                for row, ranks, threads, hosts, delay, bucket, blocking in ROWS:
                    if hosts and self.data['hosts_missing'] or row not in self.rows:
                        continue
                    log('%s, %s: run %d' % (n['key'], row, run + 1))
                    cores = self.cores[:max(ranks, threads)]
                    before = self.core_rates(cores)
                    result = self.run(solvers[ranks], ranks, threads, hosts, delay, bucket,
                                      blocking)
                    result['core_gflops'] = [(a + b) / 2 for a, b in
                                             zip(before, self.core_rates(cores))]
                    record['runs'].setdefault(row, []).append(result)
                self.save()
        self.data['load'].append(os.getloadavg()[0])
        self.save()

    def run(self, solver, ranks, threads, hosts, delay, bucket, blocking):
        train = [CAFFE, 'train', '--solver=%s' % solver]
        rss_prefix = os.path.join(self.work, 'rss')
        for name in os.listdir(self.work):
            if name.startswith('rss.'):
                os.remove(os.path.join(self.work, name))
        env = self.env(threads)
        if bucket is not None:
            env['CAFFE_MPI_BUCKET_BYTES'] = str(bucket)
        if blocking is not None:
            env['CAFFE_MPI_BLOCKING_SUMS'] = str(blocking)
        if ranks == 1 and not hosts:
            cmd = ['/usr/bin/time', '-f', '%M', '-o', rss_prefix + '.0', 'taskset', '-c',
                   ','.join(self.cores[:threads])] + train
            return self.finish(self.call(cmd, env), ranks, rss_prefix)
        mpirun = ([MPIRUN, '-np', str(ranks), '--bind-to', 'none', '--oversubscribe'] +
                  netfit_hosts.NO_TOPOLOGY_SHMEM)
        wrapped = ['sh', '-c', RANK, rss_prefix] + train
        if not hosts:
            cmd = mpirun + ['--mca', 'btl', 'self,vader'] + wrapped
            return self.finish(self.call(cmd, env), ranks, rss_prefix)
        with netfit_hosts.Hosts(ranks, 'nfbench%d' % os.getpid(), delay_ms=delay) as made:
            env.update(made.env())
            cmd = made.command(mpirun + made.mpirun_options() + wrapped)
            return self.finish(self.call(cmd, env), ranks, rss_prefix)

    def core_rates(self, cores):
        """GFLOP/s of independent AVX-512 FMAs (fmapeak, a quarter of a second) on each of
        CORES, all at once as a row loads them: the clock of each core at the time. The
        cores of a virtual machine run at clocks that its host changes from second to
        second, and a training of ranks that wait for each other every iteration goes at
        the pace of the slowest."""
        binary = fmapeak_binary(self.work)
        children = [subprocess.Popen(['taskset', '-c', core, binary, 'avx512', '1', '0.25'],
                                     stdout=subprocess.PIPE) for core in cores]
        rates = [fma_rate(child.communicate()[0]) for child in children]
        return [float('nan') if rate is None else rate for rate in rates]

    def call(self, cmd, env):
        child = subprocess.Popen(cmd, cwd=self.work, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        out = child.communicate()[0].decode('utf-8', 'replace')
        if child.returncode != 0:
            raise SystemExit('bench: `%s` failed (status %d):\n%s'
                             % (' '.join(cmd), child.returncode, out[-3000:]))
        return out

    def finish(self, out, ranks, rss_prefix):
        iters, seconds = iteration_time(out)
        rss = []
        for rank in range(ranks):
            with open('%s.%d' % (rss_prefix, rank)) as f:
                rss.append(int(f.read().split()[-1]))
        # The first display line's figures include iteration 0 alone.
        exchange = [(float(a), float(b)) for a, b in EXCHANGE.findall(out)][1:]
        return {'iters': iters, 'seconds': seconds, 'rss_kb': rss,
                'exchange_ms': median([a for a, _ in exchange]) if exchange else None,
                'wait_ms': median([b for _, b in exchange]) if exchange else None}

    def round_trips(self):
        """The median round trip of a UDP datagram of one byte between two hosts, on the
        bridge and with each delay of the rows: what the links really delay."""
        out = self.data['round_trips'] = {}
        for delay in sorted(set(row[4] for row in ROWS if row[3]), key=lambda d: d or 0):
            with netfit_hosts.Hosts(2, 'nfrtt%d' % os.getpid(), delay_ms=delay) as made:
                echo = subprocess.Popen(
                    made.command([self.opts.python, '-c', ECHO, 'serve'], host=1),
                    stdout=subprocess.PIPE)
                try:
                    echo.stdout.readline()
                    ms = subprocess.check_output(made.command(
                        [self.opts.python, '-c', ECHO, made.addresses[1]]))
                finally:
                    echo.kill()
                    echo.wait()
            out[str(delay)] = float(ms)

    # ---------------------------------------------------------------------------------
    # agreement with one process: the learnt weights after AGREE_ITERS iterations
    # ---------------------------------------------------------------------------------

    def agreement(self):
        """Per net, and per rank count (2 and 4): the largest difference between the
        weights that the ranks learn and those of one process with the whole batch, over
        the largest weight of the same blob; and, as the measure of what float summation
        order alone does, the same between one process on 4 threads and on 1 (oneDNN
        sums in another order on more threads)."""
        out = self.data['agreement'] = {}
        for n in MPI_NETS:
            key, path, shape = n['key'], n['path'], n['shape']
            data = self.agreement_data(key, shape)
            models = {}
            for ranks, threads in ((1, 1), (2, 1), (4, 1), (1, 4)):
                run = os.path.join(self.work, 'agree-%s-%dx%d' % (key, ranks, threads))
                if not os.path.isdir(run):
                    os.makedirs(run)
                net = os.path.join(run, 'net.prototxt')
                with open(net, 'w') as f:
                    f.write(agreement_net(path, data, shape[0] // ranks))
                solver = os.path.join(run, 'solver.prototxt')
                with open(solver, 'w') as f:
                    f.write(AGREE_SOLVER % {'net': net, 'iters': AGREE_ITERS,
                                            'prefix': os.path.join(run, 'snap')})
                log('%s: agreement, %d rank(s) x %d thread(s)' % (key, ranks, threads))
                train = [CAFFE, 'train', '--solver=%s' % solver]
                cmd = train if ranks == 1 else [MPIRUN, '-np', str(ranks), '--bind-to',
                                                'none', '--oversubscribe'] + train
                self.call(cmd, self.env(threads))
                models[(ranks, threads)] = os.path.join(run, 'snap_iter_%d.caffemodel'
                                                        % AGREE_ITERS)
            for ranks, threads in ((2, 1), (4, 1), (1, 4)):
                found = json.loads(subprocess.check_output(
                    [self.opts.python, '-c', COMPARE, models[(1, 1)], models[(ranks, threads)]],
                    env=dict(self.env(1), PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION='python')))
                out['%s/%dx%d' % (key, ranks, threads)] = found

    def agreement_data(self, key, shape):
        """The net's training data as an HDF5 list file: the example's digits for the
        convolutional example, 1000 images of gaussian noise with random labels (fixed
        seed) for CIFAR-10 quick."""
        if key == 'digits_conv':
            listing = os.path.join(TOP, 'examples', 'data', 'digits', 'train.txt')
            with open(listing) as f:
                h5 = os.path.join(TOP, f.read().split()[0])
        else:
            h5 = os.path.join(self.work, '%s-noise.h5' % key)
            subprocess.check_call([self.opts.python, '-c', NOISE, h5,
                                   ','.join(str(d) for d in [1000] + list(shape[1:]))])
        listing = os.path.join(self.work, '%s-data.txt' % key)
        with open(listing, 'w') as f:
            f.write(h5 + '\n')
        return listing

    # ---------------------------------------------------------------------------------

    def report(self, add, rule):
        data = self.data
        if not self.report_head(add, rule, '  Training over the ranks of an MPI job (mpirun) '
                                'against one process on more threads; the project\'s caffe '
                                'train'):
            return
        add('  random data (DummyData), the whole batch of the net shared out over the '
            'ranks, SGD with momentum, %d iterations per run, medians of %d runs, rows '
            'taking turns' % (self.opts.iters, self.opts.runs))
        add('  cores %s (a rank or a thread to each); OPENBLAS_CORETYPE=%s; oneDNN picks '
            'its own kernels' % (','.join(data['cores']), data.get('coretype')))
        if data.get('load'):
            add('  load average (1 min) at the start and the end: %s'
                % loads_text(data['load']))
        if data.get('hosts_missing'):
            add('  rows across hosts pending: %s' % data['hosts_missing'])
        if data.get('round_trips'):
            add('  round trip of a datagram between two hosts (median of 200): %s' % ', '.join(
                '%s %.2f ms' % ('bridge' if d == 'None' else '+%s ms a link' % d, ms)
                for d, ms in sorted(data['round_trips'].items(),
                                    key=lambda i: float(i[0]) if i[0] != 'None' else 0)))
        titles = {'1x1': '1 rank x 1 thread', '1x2': '1 rank x 2 threads',
                  '1x4': '1 rank x 4 threads', '2x1': '2 ranks x 1 thread',
                  '4x1': '4 ranks x 1 thread', 'hosts2': '2 hosts, bridge',
                  '2x1-each': '  each gradient alone', '4x1-each': '  each gradient alone',
                  'hosts2-0.2': '2 hosts, +0.2 ms a link', 'hosts2-1': '2 hosts, +1 ms a link',
                  'hosts2-0.2-each': '  each gradient alone',
                  '2x1-nonblocking': '  non-blocking sums', '4x1-blocking': '  blocking sums',
                  'hosts2-0.2-blocking': '  blocking sums',
                  'hosts4-0.2': '4 hosts, +0.2 ms a link', 'hosts4-1': '4 hosts, +1 ms a link'}
        found = {}
        for n in MPI_NETS:
            key, title = n['key'], n['title']
            record = data['nets'].get(key)
            if not record:
                continue
            add('')
            add('  %s' % title)
            fmt = '  %-24s %8s %8s %8s %10s %11s %11s %16s %13s %9s'
            add(fmt % ('row', 'ms/iter', 'iter/s', 'speed-up', 'efficiency', 'exchange',
                       'of it wait', 'max RSS per rank', 'slowest core', 'at its clock'))
            base = base_rate = None
            for row, ranks, threads, _, _, _, _ in ROWS:
                runs = record['runs'].get(row) or []
                per = [1000 * r['seconds'] / r['iters'] for r in runs if r['iters']]
                if not per:
                    continue
                ms = median(per)
                slowest = [min(r['core_gflops']) for r in runs if r.get('core_gflops')]
                rate = median(slowest) if slowest else None
                if row == '1x1':
                    base, base_rate = ms, rate
                speedup = base / ms if base else None
                cores = ranks * threads
                efficiency = speedup / cores if speedup else None
                # The efficiency that the same times give where the slowest core of the row
                # runs at the clock of the one-rank row's core.
                at_clock = efficiency * base_rate / rate if efficiency and rate and base_rate \
                    else None
                found[(key, row)] = {'speed-up': speedup, 'efficiency': efficiency}
                exch = [r['exchange_ms'] for r in runs if r.get('exchange_ms') is not None]
                wait = [r['wait_ms'] for r in runs if r.get('wait_ms') is not None]
                rss = [max(r['rss_kb']) / 1024 for r in runs]
                rss_low = [min(r['rss_kb']) / 1024 for r in runs]
                add(fmt % (titles[row], '%.2f' % ms, '%.0f' % (1000 / ms),
                           '%.2fx' % speedup if speedup else '-',
                           '%.0f%%' % (100 * efficiency) if efficiency else '-',
                           '%.2f ms' % median(exch) if exch else '-',
                           '%.2f ms' % median(wait) if wait else '-',
                           '%.0f-%.0f MB' % (median(rss_low), median(rss)),
                           '%.0f GFLOP/s' % rate if rate else '-',
                           '%.0f%%' % (100 * at_clock) if at_clock else '-'))
        add('')
        add('  agreement with one process of the whole batch after %d iterations (HDF5 '
            'data, shuffled; no dropout): largest |difference| / largest |weight| per blob'
            % AGREE_ITERS)
        for name, blobs in sorted((data.get('agreement') or {}).items()):
            worst = max(blobs, key=lambda b: b[1] / b[2])
            net, shape = name.split('/')
            ranks, threads = shape.split('x')
            add('  %-16s %s: %.2g (worst blob %s: %.3g of %.3g)' % (
                net, '%s ranks x 1 thread' % ranks if ranks != '1' else
                '1 process x %s threads (summation order alone)' % threads,
                worst[1] / worst[2], worst[0], worst[1], worst[2]))
        add('')
        for key, row, what, least in TARGETS:
            got = (found.get((key, row)) or {}).get(what)
            add('  target %s, %s: %s >= %s: %s' % (
                key, titles[row], what, '%.0f%%' % (100 * least) if what == 'efficiency'
                else '%.1fx' % least,
                'not measured' if got is None else '%s (%s)' % (
                    '%.0f%%' % (100 * got) if what == 'efficiency' else '%.2fx' % got,
                    'met' if got >= least else 'missed')))


# A UDP echo on port 5001 (`serve`: prints "ready", answers for ever), or the median of 200
# round trips to an echo at the address given, in ms.
ECHO = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if sys.argv[1] == "serve":
    s.bind(("0.0.0.0", 5001))
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        data, peer = s.recvfrom(16)
        s.sendto(data, peer)
s.settimeout(5)
times = []
for _ in range(200):
    start = time.time()
    s.sendto(b"p", (sys.argv[1], 5001))
    s.recvfrom(16)
    times.append(time.time() - start)
sys.stdout.write("%f\n" % (1000 * sorted(times)[len(times) // 2]))
"""
AGREE_ITERS = 100
AGREE_SOLVER = '''net: "%(net)s"
base_lr: 0.001
momentum: 0.9
weight_decay: 0.004
lr_policy: "fixed"
display: 0
max_iter: %(iters)d
snapshot: 0
snapshot_prefix: "%(prefix)s"
solver_mode: CPU
random_seed: 1
'''
NOISE = r"""
import sys
import h5py
import numpy as np
path, shape = sys.argv[1], [int(d) for d in sys.argv[2].split(",")]
rng = np.random.RandomState(1)
with h5py.File(path, "w") as f:
    f.create_dataset("data", data=rng.normal(size=shape).astype(np.float32))
    f.create_dataset("label", data=rng.randint(0, 10, size=shape[0]).astype(np.float32))
"""
# [blob, largest difference, largest magnitude] per learnt blob of two .caffemodel files.
COMPARE = r"""
import json, sys
import numpy as np
from caffe.proto import caffe_pb2
def blobs(path):
    net = caffe_pb2.NetParameter()
    net.ParseFromString(open(path, "rb").read())
    return [("%s/%d" % (l.name, i), np.array(b.data, dtype=np.float64))
            for l in net.layer for i, b in enumerate(l.blobs)]
json.dump([[n, float(np.abs(x - y).max()), float(np.abs(x).max())]
           for (n, x), (_, y) in zip(blobs(sys.argv[1]), blobs(sys.argv[2]))], sys.stdout)
"""


def agreement_net(path, listing, batch):
    """The TRAIN net of `path` reading LISTING by an HDF5Data layer of BATCH, shuffled, and
    without dropout (each rank would draw masks of its own)."""
    text = open(path).read()
    starts = [m.start() for m in re.finditer(r'(?m)^layer \{', text)] + [len(text)]
    head, layers = text[:starts[0]], [text[a:b] for a, b in zip(starts, starts[1:])]
    keep = [b for b in layers
            if not re.search(r'type:\s*"(Data|HDF5Data|ImageData|Dropout|Accuracy)"', b) and
            not re.search(r'include\s*\{\s*phase:\s*TEST\s*\}', b)]
    data = ('layer {\n  name: "data"\n  type: "HDF5Data"\n  top: "data"\n  top: "label"\n'
            '  hdf5_data_param {\n    source: "%s"\n    batch_size: %d\n    shuffle: true\n'
            '  }\n}\n' % (listing, batch))
    return head + data + ''.join(keep)


def nproc():
    # (GNU nproc would answer OMP_NUM_THREADS.)
    return os.sysconf('SC_NPROCESSORS_ONLN')


def main(argv):
    parser = section_parser()
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--iters', type=int, default=200)
    parser.add_argument('--cores', default=None,
                        help='four cores or more, comma-separated [the last four]')
    parser.add_argument('--rows', default=None,
                        help='the rows to measure, comma-separated [all]: %s'
                        % ','.join(row[0] for row in ROWS))
    parser.add_argument('--agreement', type=int, default=1,
                        help='0: leave out the agreement runs')
    opts = parser.parse_args(argv)
    run_section(MPIBench(opts), opts.report_only, 112)


if __name__ == '__main__':
    main(sys.argv[1:])
