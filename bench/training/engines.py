# The engines section of `make bench`: Caffe's CPU layers on oneDNN (the project's default
# engine) beside Caffe's own code (`engine: CAFFE` in every layer that offers an engine),
# trained by the project's `caffe train` on random data, on one and on two pinned cores,
# and with --pytorch, PyTorch beside them on the same nets (make bench-pytorch):
#
#   - the time per training iteration (SGD with momentum; from Caffe's own display lines,
#     and without the data layer, whose random numbers `caffe time` measures), GFLOP/s,
#     and the fraction of the machine's peak: independent FMAs in registers (fmapeak.cpp,
#     built here), AVX-512 and AVX2, on the same cores, measured in the same run;
#     OpenBLAS's sgemm (the BLAS that Caffe's own code runs on) beside it;
#   - the maximum RSS of each run (GNU time);
#   - per layer, the forward and backward times of `caffe time`, for both engines;
#   - oneDNN's primitive calls per iteration (ONEDNN_VERBOSE), its reorders above all;
#   - the ceiling of the net's convolutions: oneDNN's own primitives for its shapes, each
#     in the layouts it prefers, timed alone on one core (convceil.cpp, built here): what a
#     training of the net could reach on oneDNN's kernels with no layout conversions and
#     nothing else around them;
#   - with --pytorch PYTHON: the same nets rebuilt in PyTorch (bench/pytorch/torchnet.py,
#     on PYTHON, an environment of its own), in both memory formats, taking turns with
#     Caffe's rows.
#
# The nets: CIFAR-10 "quick" of Caffe's source tree (examples/cifar10), AlexNet and
# GoogLeNet (models/bvlc_alexnet, models/bvlc_googlenet; both kept by
# scripts/bootstrap-caffe in .deps/caffe-src/tree), ResNet-50 and MobileNet v2
# (bench/nets/, written from their papers) and the convolutional example
# (examples/prototxt/digits_conv), each with its data layers replaced by a DummyData layer
# of the same shapes (gaussian images, uniform labels) and its TEST-phase layers left out.
# The thread count of each row is OMP_NUM_THREADS: the size of the one OpenMP thread pool
# that oneDNN and OpenBLAS (its OpenMP build, which libcaffe loads) share; PyTorch's rows
# set it too, and torch.set_num_threads.
#
#   .py27/bin/python bench/training/engines.py --python .py27/bin/python --work build-bench
#       [--runs 3] [--iters N] [--nets key,...] [--pytorch PYTHON3] [--report-only 1]
# Targets are reported, never enforced.
from __future__ import division

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(TOP, 'scripts', 'dev')]

import caffe_nets  # noqa: E402
from child_env import child_env  # noqa: E402
from training import (Records, iteration_time, loads_text, log, median, run_section,  # noqa: E402
                      section_parser)

PROBE = os.path.join(HERE, 'trainprobe.py')
FMAPEAK = os.path.join(HERE, 'fmapeak.cpp')
CONVCEIL = os.path.join(HERE, 'convceil.cpp')
TORCHNET = os.path.join(TOP, 'bench', 'pytorch', 'torchnet.py')
CAFFE = os.path.join(TOP, '.deps', 'caffe', 'bin', 'caffe')
CAFFE_TREE = os.path.join(TOP, '.deps', 'caffe-src', 'tree')
BENCH_NETS = os.path.join(TOP, 'bench', 'nets')


def net(key, title, path, shape, classes, iters, targets=None):
    """A net of the section: `iters` training iterations per run (unless --iters), targets
    in ms on one core and two (oneDNN, without data), if any."""
    return {'key': key, 'title': title, 'path': path, 'shape': shape, 'classes': classes,
            'iters': iters, 'targets': targets}


NETS = [
    net('cifar10_quick', 'CIFAR-10 "quick" (Caffe\'s examples/cifar10), batch 100, 32x32x3',
        os.path.join(CAFFE_TREE, 'examples', 'cifar10', 'cifar10_quick_train_test.prototxt'),
        [100, 3, 32, 32], 10, 200, (140, 75)),
    net('digits_conv', 'the convolutional example (examples/prototxt/digits_conv), batch 64, '
        '8x8', os.path.join(TOP, 'examples', 'prototxt', 'digits_conv', 'train_test.prototxt'),
        [64, 1, 8, 8], 10, 200, (12, 8)),
    net('alexnet', 'AlexNet (Caffe\'s models/bvlc_alexnet), batch 16, 227x227x3',
        os.path.join(CAFFE_TREE, 'models', 'bvlc_alexnet', 'train_val.prototxt'),
        [16, 3, 227, 227], 1000, 20),
    net('googlenet', 'GoogLeNet (Caffe\'s models/bvlc_googlenet), batch 8, 224x224x3',
        os.path.join(CAFFE_TREE, 'models', 'bvlc_googlenet', 'train_val.prototxt'),
        [8, 3, 224, 224], 1000, 20),
    net('resnet50', 'ResNet-50 (bench/nets/resnet50.prototxt), batch 8, 224x224x3',
        os.path.join(BENCH_NETS, 'resnet50.prototxt'), [8, 3, 224, 224], 1000, 10),
    net('mobilenet_v2', 'MobileNet v2 (bench/nets/mobilenet_v2.prototxt), batch 8, 224x224x3',
        os.path.join(BENCH_NETS, 'mobilenet_v2.prototxt'), [8, 3, 224, 224], 1000, 20),
]
ENGINES = [('onednn', 'oneDNN (default)', None), ('caffe', "Caffe's own", 'CAFFE')]
TORCH_FORMATS = [('contiguous', 'PyTorch, NCHW'), ('channels_last', 'PyTorch, NHWC')]
CORES = [('1', '0'), ('2', '0,1')]   # (threads, cores); --cores A,B: cores A and A,B
ISAS = ['avx512', 'avx2']
TARGET_MEMORY = 1.2   # oneDNN's peak RSS / Caffe's own, on the same net
TARGET_TORCH = 0.8    # oneDNN's time / PyTorch's best, on every net
TARGET_PEAK = 0.75    # of the FMA peak on one core, for these nets:
PEAK_NETS = ('resnet50', 'cifar10_quick')

LAYER_TIME = re.compile(r'\]\s+(\S+)\s+(forward|backward): ([-+.\deE]+) ms\.')


def built(work, source, flags=()):
    """The C++ program SOURCE built into the folder WORK with FLAGS after its source (again
    when the source is newer): its path."""
    binary = os.path.join(work, os.path.splitext(os.path.basename(source))[0])
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        subprocess.check_call(['g++', '-O2', '-std=c++17', '-Wall', source, '-o', binary] +
                              list(flags))
    return binary


def fmapeak_binary(work):
    return built(work, FMAPEAK, ['-pthread'])


def fma_rate(out):
    """The GFLOP/s of fmapeak's output OUT, or None where its ISA is not there."""
    found = json.loads(out.decode().strip().splitlines()[-1])
    return found['gflops'] if found['supported'] else None


def train_net(path, shape, labels, classes=10):
    """The TRAIN net of `path` with a DummyData layer in place of its data layers: data of
    `shape`, `labels` labels uniform over `classes` classes."""
    return caffe_nets.train_net(caffe_nets.read(path), [shape, [labels]], 'dummy', classes)


def engine_net(net, engine):
    """The text of `net` with `engine` in every layer that offers one (None: as it is)."""
    copy = type(net)()
    copy.CopyFrom(net)
    return caffe_nets.text(caffe_nets.with_engine(copy, engine))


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


def verbose_calls(text):
    """oneDNN's primitive executions in an ONEDNN_VERBOSE log (the line formats of oneDNN 2
    and 3): {kind: [calls, ms]}."""
    calls = {}
    for line in text.splitlines():
        if not line.startswith('onednn_verbose,'):
            continue
        fields = line.split(',')
        if 'exec' not in fields[:4]:
            continue
        kind = fields[fields.index('exec') + 2]
        try:
            ms = float(fields[-1])
        except ValueError:
            continue
        entry = calls.setdefault(kind, [0, 0.0])
        entry[0] += 1
        entry[1] += ms
    return calls


def calls_per_iteration(one, two):
    """The calls of one iteration: those of a run of two iterations less those of one."""
    return dict((kind, [two[kind][0] - one.get(kind, [0, 0])[0],
                        two[kind][1] - one.get(kind, [0, 0])[1]]) for kind in two)


def layer_types(net):
    """Each layer's name -> its type, in a net definition."""
    return dict((layer.name, layer.type) for layer in net.layer)


class Engines(Records):
    def __init__(self, opts):
        self.opts = opts
        self.work = os.path.join(opts.work, 'engines')
        self.records = os.path.join(opts.work, 'engines.records')
        self.data = {'missing': None, 'nets': {}}

    def nets(self):
        keys = getattr(self.opts, 'nets', None)
        chosen = [n for n in NETS if not keys or n['key'] in keys.split(',')]
        for n in chosen:
            n = dict(n)
            if getattr(self.opts, 'iters', None):
                n['iters'] = self.opts.iters
            yield n

    def env(self, threads, verbose=False):
        return child_env(OPENBLAS_NUM_THREADS=None, DNNL_VERBOSE=None, OMP_NUM_THREADS=threads,
                         ONEDNN_VERBOSE='1' if verbose else None)

    def probe(self, args, cores, threads):
        cmd = ['taskset', '-c', cores, self.opts.python, PROBE] + list(args)
        out = subprocess.check_output(cmd, cwd=TOP, env=self.env(threads))
        return json.loads(out.decode().strip().splitlines()[-1])

    def missing(self):
        if not os.access(CAFFE, os.X_OK):
            return "the project's caffe (%s) is not built yet (make caffe-deps)" % CAFFE
        for n in self.nets():
            if not os.path.exists(n['path']):
                return '%s is not there (make caffe-deps)' % n['path']
        return None

    def fma_peak(self):
        """GFLOP/s of fmapeak (built into the work folder) per thread count and ISA."""
        binary = fmapeak_binary(self.work)
        peak = {}
        for threads, cores in CORES:
            for isa in ISAS:
                out = subprocess.check_output(['taskset', '-c', cores, binary, isa, threads])
                peak.setdefault(threads, {})[isa] = fma_rate(out)
        return peak

    def measure(self):
        if not self.can_measure('engine'):
            return
        blas = self.probe(['blas'], CORES[0][1], '1').get('caffe') or {}
        self.data['blas'] = blas
        self.data['openblas_coretype'] = os.environ.get('OPENBLAS_CORETYPE')
        self.data['peak'] = {}
        if blas.get('path'):
            for threads, cores in CORES:
                found = self.probe(['sgemm', blas['path'], threads, '4096,4096,4096'], cores,
                                   threads)
                self.data['peak'][threads] = found['results'][0]['gflops']
        self.data['fma'] = self.fma_peak()
        self.data['pytorch'] = self.opts.pytorch
        self.data['runs'] = self.opts.runs
        self.data['load'] = [os.getloadavg()[0]]
        for n in self.nets():
            self.measure_net(n)
        # The peak again at the end: the host's clock varies over a run.
        self.data['fma_end'] = self.fma_peak()
        self.data['load'].append(os.getloadavg()[0])
        self.save()

    def measure_net(self, n):
        key = n['key']
        net = train_net(n['path'], n['shape'], n['shape'][0], n['classes'])
        record = self.data['nets'][key] = {'runs': {}, 'layers': {}, 'iters': n['iters']}
        record['types'] = layer_types(net)
        nets = {}
        for engine, _, field in ENGINES:
            nets[engine] = os.path.join(self.work, '%s-%s.prototxt' % (key, engine))
            with open(nets[engine], 'w') as f:
                f.write(engine_net(net, field))
            solver = os.path.join(self.work, '%s-%s-solver.prototxt' % (key, engine))
            with open(solver, 'w') as f:
                f.write(SOLVER % {'net': nets[engine], 'iters': n['iters'],
                                  'display': max(1, n['iters'] // 10)})
        record['flops'] = self.probe(['flops', nets['caffe']], CORES[0][1], '1')
        record['ceiling'] = self.conv_ceiling(record['flops'])
        time_iters = max(2, n['iters'] // 10)
        for engine, _, _ in ENGINES:
            # Per layer, on one core.
            log('%s, %s: caffe time' % (key, engine))
            out = self.run([CAFFE, 'time', '-model', nets[engine], '-iterations',
                            str(time_iters)], CORES[0][1], '1')[1]
            record['layers'][engine] = [(m.group(1), m.group(2), float(m.group(3)))
                                        for m in LAYER_TIME.finditer(out)]
        # oneDNN's calls of one iteration, on one core: a run of two iterations less one of
        # one.
        log('%s: oneDNN calls per iteration (ONEDNN_VERBOSE)' % key)
        runs = [verbose_calls(self.run([CAFFE, 'time', '-model', nets['onednn'],
                                        '-iterations', str(i)], CORES[0][1], '1',
                                       verbose=True)[1])
                for i in (1, 2)]
        record['calls'] = {'onednn': calls_per_iteration(*runs)}
        if self.opts.pytorch:
            for fmt, _ in TORCH_FORMATS:
                log('%s: PyTorch %s, oneDNN calls per iteration' % (key, fmt))
                runs = [verbose_calls(self.run(self.torch_cmd(nets['caffe'], '1', fmt, i, 1),
                                               CORES[0][1], '1', verbose=True)[1])
                        for i in (1, 2)]
                record['calls']['pytorch-' + fmt] = calls_per_iteration(*runs)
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
                if not self.opts.pytorch:
                    continue
                for fmt, _ in TORCH_FORMATS:
                    log('%s, PyTorch %s, %s core(s): run %d' % (key, fmt, threads, run + 1))
                    rss, out = self.run(self.torch_cmd(nets['caffe'], threads, fmt,
                                                       n['iters'], 3), cores, threads)
                    found = json.loads(out.strip().splitlines()[-1])
                    record['runs'].setdefault('pytorch-%s/%s' % (fmt, threads), []).append(
                        {'rss_kb': rss, 'iters': found['iters'],
                         'seconds': found['ms'] * found['iters'] / 1000.0,
                         'torch': found['torch']})
            self.save()

    def conv_ceiling(self, flops):
        """convceil.cpp (built into the work folder) of the net's convolutions, on one core:
        oneDNN's own primitives in the layouts they prefer, its JSON, with the AVX-512 FMA
        peak of that core right before and after it ('fma': their mean; the host's clock
        moves within minutes); None for a net without convolutions."""
        shapes = ''.join(' '.join(str(v) for v in l['conv']) + '\n'
                         for l in flops['layers'] if l.get('conv'))
        if not shapes:
            return None
        binary = built(self.work, CONVCEIL, ['-ldnnl'])
        peak = ['taskset', '-c', CORES[0][1], fmapeak_binary(self.work), 'avx512', '1']

        def fma():
            return fma_rate(subprocess.check_output(peak))
        log('convolutions alone (convceil), one core')
        before = fma()
        child = subprocess.Popen(['taskset', '-c', CORES[0][1], binary, '5'],
                                 env=self.env('1', False), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        out = child.communicate(shapes.encode())[0].decode()
        if child.returncode != 0:
            raise SystemExit('bench: convceil failed (status %d)' % child.returncode)
        found = json.loads(out.strip().splitlines()[-1])
        after = fma()
        found['fma'] = (before + after) / 2 if before and after else None
        return found

    def torch_cmd(self, net_path, threads, fmt, iters, warmup):
        return [self.opts.pytorch, TORCHNET, net_path, '--threads', threads, '--iters',
                str(iters), '--warmup', str(warmup), '--memory-format', fmt]

    def run(self, cmd, cores, threads, verbose=False):
        stats = os.path.join(self.work, 'time.out')
        full = ['/usr/bin/time', '-v', '-o', stats, 'taskset', '-c', cores] + cmd
        child = subprocess.Popen(full, cwd=TOP, env=self.env(threads, verbose),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = child.communicate()[0].decode('utf-8', 'replace')
        if child.returncode != 0:
            raise SystemExit('bench: `%s` failed (status %d):\n%s'
                             % (' '.join(full), child.returncode, out[-3000:]))
        with open(stats) as f:
            rss = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)',
                                f.read()).group(1))
        return rss, out

    # ---------------------------------------------------------------------------------

    def rows(self):
        """(key, label, kind) of every row the records may have: the engines, then
        PyTorch's memory formats."""
        return ([(engine, text, 'caffe') for engine, text, _ in ENGINES] +
                [('pytorch-' + fmt, text, 'pytorch') for fmt, text in TORCH_FORMATS])

    def report(self, add, rule):
        data = self.data
        if not self.report_head(add, rule, "  Caffe's CPU layers: oneDNN (the default engine) "
                                "beside Caffe's own code (engine: CAFFE); the project's caffe "
                                "train%s" % (', and PyTorch' if data.get('pytorch') else '')):
            return
        add('  random data (DummyData), SGD with momentum, medians of %d runs taking turns; '
            'OMP_NUM_THREADS = the cores (the OpenMP pool of oneDNN and OpenBLAS)'
            % data.get('runs', self.opts.runs))
        fma = data.get('fma') or {}
        fma_end = data.get('fma_end') or {}

        def peak_text(found):
            return ', '.join('%s core(s) %s' % (t, ' / '.join(
                '%s %s' % (isa, '%.1f' % found[t][isa] if found[t].get(isa) else 'n/a')
                for isa in ISAS)) for t, _ in CORES if t in found)

        if fma:
            add('  FMA peak (register FMAs, GFLOP/s, same cores) at the start: %s'
                % peak_text(fma))
        if fma_end:
            add('  ... and at the end: %s' % peak_text(fma_end))
        peak = data.get('peak') or {}
        blas = data.get('blas') or {}
        add("  OpenBLAS's sgemm (4096^3 through %s; %s; OPENBLAS_CORETYPE=%s): %s" % (
            blas.get('path'), blas.get('kind'), data.get('openblas_coretype'),
            ', '.join('%s core(s) %.1f GFLOP/s' % (t, peak[t]) for t, _ in CORES if t in peak)
            or 'not measured'))
        if data.get('load'):
            add('  load average (1 min) at the start and the end: %s'
                % loads_text(data['load']))
        summary = []
        for n in NETS:
            record = data['nets'].get(n['key'])
            if record:
                summary.append(self.report_net(add, n, record, fma))
        if any(summary):
            add('')
            add('  summary, ms per iteration without data (1 core / 2 cores), peak RSS '
                '(1 core):')
            for line in summary:
                if line:
                    add('    ' + line)

    def report_net(self, add, n, record, fma):
        key = n['key']
        flops = sum(l['fwd'] + l['bwd'] for l in record['flops']['layers'] if l['gemms'])
        add('')
        add('  %s: %.2f GFLOP per iteration (convolutions and inner products; %d iterations '
            'per run)' % (n['title'], flops / 1e9, record.get('iters', 0)))
        data_ms = {}
        for engine, _, _ in ENGINES:
            data_ms[engine] = sum(ms for layer, way, ms in record['layers'][engine]
                                  if layer == 'data' and way == 'forward')
        fmt = '  %-18s %5s %10s %12s %8s %8s %9s'
        add(fmt % ('engine', 'cores', 'ms/iter', 'without data', 'GFLOP/s', 'of FMA',
                   'max RSS'))
        ms_of, rss = {}, {}
        for row, text, kind in self.rows():
            for threads, cores in CORES:
                runs = record['runs'].get('%s/%s' % (row, threads)) or []
                per = [1000 * r['seconds'] / r['iters'] for r in runs if r['iters']]
                if not per:
                    continue
                ms = median(per)
                net_ms = ms - data_ms.get(row, 0)
                gflops = flops / net_ms / 1e6
                widest = [v for v in ((fma.get(threads) or {}).get(isa) for isa in ISAS) if v]
                frac = gflops / widest[0] if widest else None
                ms_of[(row, threads)] = net_ms
                rss[(row, threads)] = median([r['rss_kb'] for r in runs]) / 1024
                add(fmt % (text, cores, '%.1f' % ms, '%.1f' % net_ms if kind == 'caffe' else '-',
                           '%.1f' % gflops, '%.0f%%' % (100 * frac) if frac else '-',
                           '%.1f MB' % rss[(row, threads)]))
        if n.get('targets'):
            add('  targets (oneDNN, without data): <= %d ms on one core, <= %d ms on two; '
                'peak RSS <= %.1fx Caffe\'s own' % (n['targets'][0], n['targets'][1],
                                                    TARGET_MEMORY))
        for threads, _ in CORES:
            if ('onednn', threads) in rss and ('caffe', threads) in rss:
                add('  peak RSS oneDNN / Caffe\'s own, %s core(s): %.2f'
                    % (threads, rss[('onednn', threads)] / rss[('caffe', threads)]))
        best = {}
        for threads, _ in CORES:
            torch = [(ms_of[(row, threads)], row) for row, _, kind in self.rows()
                     if kind == 'pytorch' and (row, threads) in ms_of]
            if torch and ('onednn', threads) in ms_of:
                best[threads] = min(torch)
                add('  oneDNN / PyTorch\'s best (%s), %s core(s): %.2f (target <= %.1f); peak '
                    'RSS %.0f / %.0f MB' % (
                        best[threads][1].split('-', 1)[1], threads,
                        ms_of[('onednn', threads)] / best[threads][0], TARGET_TORCH,
                        rss[('onednn', threads)], rss[(best[threads][1], threads)]))
        ceiling = record.get('ceiling')
        if ceiling and ceiling.get('fma'):
            add('  oneDNN\'s convolutions alone, each in the layouts it prefers (no reorders; '
                'convceil), one core: %.1f ms an iteration (forward %.1f, data gradients %.1f, '
                'weight gradients %.1f), %.1f GFLOP/s: %.0f%% of the AVX-512 FMA peak of that '
                'core measured around it (%.1f GFLOP/s)' % (
                    ceiling['ms'], ceiling['forward_ms'], ceiling['data_ms'],
                    ceiling['weights_ms'], ceiling['flops'] / ceiling['ms'] / 1e6,
                    100 * ceiling['flops'] / ceiling['ms'] / 1e6 / ceiling['fma'],
                    ceiling['fma']))
        if key in PEAK_NETS:
            add('  target: oneDNN on one core at >= %.0f%% of the FMA peak' % (100 * TARGET_PEAK))
        calls = record.get('calls') or {}
        for who, text in [('onednn', 'oneDNN engine')] + [
                ('pytorch-' + f, 'PyTorch %s' % f) for f, _ in TORCH_FORMATS]:
            found = calls.get(who)
            if not found:
                continue
            reorders = found.get('reorder', [0, 0.0])
            others = sum(v[0] for k, v in found.items() if k != 'reorder')
            add('  oneDNN calls per iteration, %s (ONEDNN_VERBOSE, one core): %d reorders '
                '(%.1f ms), %d other primitives' % (text, reorders[0], reorders[1], others))
        self.report_layers(add, record)
        if ('onednn', '1') not in ms_of:
            return None
        def times(row):
            return ' / '.join('%.1f' % ms_of[(row, t)] if (row, t) in ms_of else '-'
                              for t, _ in CORES)

        line = '%-14s oneDNN %s ms, %.0f MB; Caffe\'s own %s' % (
            key, times('onednn'), rss[('onednn', '1')], times('caffe'))
        if best:
            line += '; PyTorch\'s best %s ms, %.0f MB' % (
                ' / '.join('%.1f' % best[t][0] if t in best else '-' for t, _ in CORES),
                rss[(best['1'][1], '1')] if '1' in best else 0)
        return line

    def report_layers(self, add, record):
        times = {}
        for engine, _, _ in ENGINES:
            for layer, way, ms in record['layers'][engine]:
                times.setdefault(layer, {})[(engine, way)] = ms
        order = [layer for layer, way, _ in record['layers']['caffe'] if way == 'forward']
        types = record.get('types') or {}
        row = '    %-22s %9.2f %9.2f %9.2f %9.2f'
        if len(order) > 40:
            # Large nets: by layer type.
            add('  per layer type (caffe time, one core, ms):')
            add('    %-22s %9s %9s %9s %9s' % ('type', 'oneDNN fw', 'bw', 'Caffe fw', 'bw'))
            sums = {}
            for layer in order:
                kind = types.get(layer, '?')
                for k, ms in times[layer].items():
                    sums.setdefault(kind, {}).setdefault(k, 0.0)
                    sums[kind][k] += ms
            for kind in sorted(sums, key=lambda k: -sum(sums[k].values())):
                t = sums[kind]
                add(row % (kind, t.get(('onednn', 'forward'), 0),
                           t.get(('onednn', 'backward'), 0), t.get(('caffe', 'forward'), 0),
                           t.get(('caffe', 'backward'), 0)))
            return
        add('  per layer (caffe time, one core, ms):')
        add('    %-22s %9s %9s %9s %9s' % ('layer', 'oneDNN fw', 'bw', 'Caffe fw', 'bw'))
        for layer in order:
            t = times[layer]
            add(row % (layer, t.get(('onednn', 'forward'), 0), t.get(('onednn', 'backward'), 0),
                       t.get(('caffe', 'forward'), 0), t.get(('caffe', 'backward'), 0)))


def main(argv):
    parser = section_parser()
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--iters', type=int, default=None,
                        help="training iterations per run (default: each net's own)")
    parser.add_argument('--cores', default=None,
                        help='two cores, A,B: one-core rows on A, two-core rows on A,B')
    parser.add_argument('--nets', default=None, help='the keys of the nets, comma-separated')
    parser.add_argument('--pytorch', default=None,
                        help='a Python 3 with PyTorch: its rows beside the engines')
    opts = parser.parse_args(argv)
    if opts.cores:
        first, second = opts.cores.split(',')
        CORES[:] = [('1', first), ('2', '%s,%s' % (first, second))]
    run_section(Engines(opts), opts.report_only, 90)


if __name__ == '__main__':
    main(sys.argv[1:])
