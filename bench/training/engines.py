# The engines section of `make bench`: Caffe's CPU layers on oneDNN (the project's default
# engine) beside Caffe's own code (`engine: CAFFE` in every layer that offers an engine),
# trained by the project's `caffe train` on random data, on one and on two pinned cores:
#
#   - the time per training iteration (SGD with momentum; from Caffe's own display lines,
#     and without the data layer, whose random numbers `caffe time` measures), GFLOP/s,
#     and the fraction of the sgemm peak of the same cores, measured in the same run;
#   - the maximum RSS of each run (GNU time);
#   - per layer, the forward and backward times of `caffe time`, for both engines.
#
# The nets: CIFAR-10 "quick" of Caffe's source tree (examples/cifar10, kept by
# scripts/bootstrap-caffe in .deps/caffe-src/tree) and the convolutional example
# (examples/prototxt/digits_conv), each with its data layers replaced by a DummyData layer
# of the same shapes (gaussian images, uniform labels) and its TEST-phase layers left out.
# The thread count of each row is OMP_NUM_THREADS: the size of the one OpenMP thread pool
# that oneDNN and OpenBLAS (its OpenMP build, which libcaffe loads) share.
#
#   .py27/bin/python bench/training/engines.py --python .py27/bin/python --work build-bench
#       [--runs 3] [--iters 200] [--report-only 1]
# Targets are reported, never enforced.
from __future__ import division

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(TOP, 'scripts', 'dev')]

import caffe_nets  # noqa: E402
from training import iteration_time, log, median, run_section  # noqa: E402

PROBE = os.path.join(HERE, 'trainprobe.py')
CAFFE = os.path.join(TOP, '.deps', 'caffe', 'bin', 'caffe')
CAFFE_TREE = os.path.join(TOP, '.deps', 'caffe-src', 'tree')

# (key, title, net definition, data shape, label count, targets in ms: 1 core, 2 cores)
NETS = [
    ('cifar10_quick', 'CIFAR-10 "quick" (Caffe\'s examples/cifar10), batch 100, 32x32x3',
     os.path.join(CAFFE_TREE, 'examples', 'cifar10', 'cifar10_quick_train_test.prototxt'),
     [100, 3, 32, 32], 100, (140, 75)),
    ('digits_conv', 'the convolutional example (examples/prototxt/digits_conv), batch 64, 8x8',
     os.path.join(TOP, 'examples', 'prototxt', 'digits_conv', 'train_test.prototxt'),
     [64, 1, 8, 8], 64, (12, 8)),
]
ENGINES = [('onednn', 'oneDNN (default)', None), ('caffe', "Caffe's own", 'CAFFE')]
CORES = [('1', '0'), ('2', '0,1')]
TARGET_MEMORY = 1.2   # oneDNN's peak RSS / Caffe's own, on the same net

LAYER_TIME = re.compile(r'\]\s+(\S+)\s+(forward|backward): ([-+.\deE]+) ms\.')


def engine_net(path, shape, labels, engine):
    """The TRAIN net of `path` as text, with a DummyData layer of `shape` and `labels`
    labels for its data, and `engine` in every layer that offers one (None: as it is)."""
    net = caffe_nets.train_net(caffe_nets.read(path), [shape, [labels]], 'dummy')
    return caffe_nets.text(caffe_nets.with_engine(net, engine))


SOLVER = '''net: "%(net)s"
base_lr: 0.001
momentum: 0.9
weight_decay: 0.004
lr_policy: "fixed"
display: %(display)d
max_iter: %(iters)d
snapshot: 0
snapshot_after_train: false
solver_mode: CPU
random_seed: 1
'''


class Engines(object):
    def __init__(self, opts):
        self.opts = opts
        self.work = os.path.join(opts.work, 'engines')
        self.records = os.path.join(opts.work, 'engines.records')
        self.data = {'missing': None, 'nets': {}}

    def env(self, threads):
        env = dict(os.environ)
        env.pop('PYTHONPATH', None)
        env.pop('OPENBLAS_NUM_THREADS', None)
        env['GLOG_logtostderr'] = '1'
        env['OMP_NUM_THREADS'] = threads
        return env

    def probe(self, args, cores, threads):
        cmd = ['taskset', '-c', cores, self.opts.python, PROBE] + list(args)
        out = subprocess.check_output(cmd, cwd=TOP, env=self.env(threads))
        return json.loads(out.decode().strip().splitlines()[-1])

    def missing(self):
        if not os.access(CAFFE, os.X_OK):
            return "the project's caffe (%s) is not built yet (make caffe-deps)" % CAFFE
        for _, _, path, _, _, _ in NETS:
            if not os.path.exists(path):
                return '%s is not there (make caffe-deps)' % path
        return None

    def measure(self):
        self.data['missing'] = self.missing()
        if self.data['missing']:
            log('engine rows pending: %s' % self.data['missing'])
            return self.save()
        if not os.path.isdir(self.work):
            os.makedirs(self.work)
        blas = self.probe(['blas'], '0', '1').get('caffe') or {}
        self.data['blas'] = blas
        self.data['peak'] = {}
        if blas.get('path'):
            for threads, cores in CORES:
                found = self.probe(['sgemm', blas['path'], threads, '4096,4096,4096'], cores,
                                   threads)
                self.data['peak'][threads] = found['results'][0]['gflops']
        self.data['load'] = [os.getloadavg()[0]]
        for key, _, path, shape, labels, _ in NETS:
            self.measure_net(key, path, shape, labels)
        self.data['load'].append(os.getloadavg()[0])
        self.save()

    def measure_net(self, key, path, shape, labels):
        record = self.data['nets'][key] = {'runs': {}, 'layers': {}}
        nets = {}
        for engine, _, field in ENGINES:
            nets[engine] = os.path.join(self.work, '%s-%s.prototxt' % (key, engine))
            with open(nets[engine], 'w') as f:
                f.write(engine_net(path, shape, labels, field))
            solver = os.path.join(self.work, '%s-%s-solver.prototxt' % (key, engine))
            with open(solver, 'w') as f:
                f.write(SOLVER % {'net': nets[engine], 'iters': self.opts.iters,
                                  'display': max(1, self.opts.iters // 10)})
        record['flops'] = self.probe(['flops', nets['caffe']], '0', '1')
        for engine, _, _ in ENGINES:
            # Per layer, on one core.
            log('%s, %s: caffe time' % (key, engine))
            out = self.run([CAFFE, 'time', '-model', nets[engine], '-iterations', '20'],
                           '0', '1')[1]
            record['layers'][engine] = [(m.group(1), m.group(2), float(m.group(3)))
                                        for m in LAYER_TIME.finditer(out)]
        for run in range(self.opts.runs):
            for threads, cores in CORES:
                for engine, _, _ in ENGINES:
                    log('%s, %s, %s core(s): caffe train, run %d'
                        % (key, engine, threads, run + 1))
                    solver = os.path.join(self.work, '%s-%s-solver.prototxt' % (key, engine))
                    rss, out = self.run([CAFFE, 'train', '--solver=%s' % solver], cores,
                                        threads)
                    iters, seconds = iteration_time(out)
                    record['runs'].setdefault('%s/%s' % (engine, threads), []).append(
                        {'rss_kb': rss, 'iters': iters, 'seconds': seconds})
            self.save()

    def run(self, cmd, cores, threads):
        stats = os.path.join(self.work, 'time.out')
        full = ['/usr/bin/time', '-v', '-o', stats, 'taskset', '-c', cores] + cmd
        child = subprocess.Popen(full, cwd=TOP, env=self.env(threads), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        out = child.communicate()[0].decode('utf-8', 'replace')
        if child.returncode != 0:
            raise SystemExit('bench: `%s` failed (status %d):\n%s'
                             % (' '.join(full), child.returncode, out[-3000:]))
        with open(stats) as f:
            rss = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)',
                                f.read()).group(1))
        return rss, out

    def save(self):
        with open(self.records, 'w') as f:
            json.dump(self.data, f)

    def load(self):
        with open(self.records) as f:
            self.data = json.load(f)

    # ---------------------------------------------------------------------------------

    def report(self, add, rule):
        data = self.data
        add("  Caffe's CPU layers: oneDNN (the default engine) beside Caffe's own code "
            "(engine: CAFFE); the project's caffe train")
        add(rule)
        if data['missing']:
            add('  pending: %s' % data['missing'])
            return
        add('  random data (DummyData), SGD with momentum, %d iterations per run, medians '
            'of %d runs; OMP_NUM_THREADS = the cores (the OpenMP pool of oneDNN and OpenBLAS)'
            % (self.opts.iters, self.opts.runs))
        peak = data.get('peak') or {}
        add("  sgemm peak (4096^3 through %s, same cores): %s" % (
            (data.get('blas') or {}).get('path'),
            ', '.join('%s core(s) %.1f GFLOP/s' % (t, peak[t]) for t, _ in CORES if t in peak)
            or 'not measured'))
        if data.get('load'):
            add('  load average (1 min) at the start and the end: %s'
                % ' / '.join('%.1f' % v for v in data['load']))
        for key, title, _, _, _, targets in NETS:
            record = data['nets'].get(key)
            if not record:
                continue
            flops = sum(l['fwd'] + l['bwd'] for l in record['flops']['layers'] if l['gemms'])
            add('')
            add('  %s: %.2f GFLOP per iteration (convolutions and inner products)'
                % (title, flops / 1e9))
            data_ms = {}
            for engine, _, _ in ENGINES:
                data_ms[engine] = sum(ms for layer, way, ms in record['layers'][engine]
                                      if layer == 'data' and way == 'forward')
            fmt = '  %-18s %5s %10s %12s %8s %8s %9s'
            add(fmt % ('engine', 'cores', 'ms/iter', 'without data', 'GFLOP/s', 'of peak',
                       'max RSS'))
            rss = {}
            for engine, text, _ in ENGINES:
                for threads, cores in CORES:
                    runs = record['runs'].get('%s/%s' % (engine, threads)) or []
                    per = [1000 * r['seconds'] / r['iters'] for r in runs if r['iters']]
                    if not per:
                        continue
                    ms = median(per)
                    net_ms = ms - data_ms[engine]
                    gflops = flops / net_ms / 1e6
                    frac = gflops / peak[threads] if peak.get(threads) else None
                    rss[(engine, threads)] = median([r['rss_kb'] for r in runs]) / 1024
                    add(fmt % (text, cores, '%.1f' % ms, '%.1f' % net_ms, '%.1f' % gflops,
                               '%.0f%%' % (100 * frac) if frac else '-',
                               '%.1f MB' % rss[(engine, threads)]))
            add('  targets (oneDNN, without data): <= %d ms on one core, <= %d ms on two; '
                'peak RSS <= %.1fx Caffe\'s own' % (targets[0], targets[1], TARGET_MEMORY))
            for threads, _ in CORES:
                if ('onednn', threads) in rss and ('caffe', threads) in rss:
                    add('  peak RSS oneDNN / Caffe\'s own, %s core(s): %.2f'
                        % (threads, rss[('onednn', threads)] / rss[('caffe', threads)]))
            add('  per layer (caffe time, one core, ms):')
            add('    %-10s %9s %9s %9s %9s' % ('layer', 'oneDNN fw', 'bw', 'Caffe fw', 'bw'))
            times = {}
            for engine, _, _ in ENGINES:
                for layer, way, ms in record['layers'][engine]:
                    times.setdefault(layer, {})[(engine, way)] = ms
            order = [layer for layer, way, _ in record['layers']['caffe'] if way == 'forward']
            for layer in order:
                t = times[layer]
                add('    %-10s %9.2f %9.2f %9.2f %9.2f' % (
                    layer, t.get(('onednn', 'forward'), 0), t.get(('onednn', 'backward'), 0),
                    t.get(('caffe', 'forward'), 0), t.get(('caffe', 'backward'), 0)))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('--python', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--iters', type=int, default=200)
    parser.add_argument('--report-only', type=int, default=0)
    opts = parser.parse_args(argv)
    run_section(Engines(opts), opts.report_only, 86)


if __name__ == '__main__':
    main(sys.argv[1:])
