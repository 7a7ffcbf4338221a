# The training section of `make bench`: the convolutional example trained through the
# module and by `caffe train` on the same solver file, pinned to two cores, on the BLAS
# Caffe loads by default and on others (by LD_LIBRARY_PATH alone), on the project's build
# of libcaffe and on Debian's (the same pycaffe, loading Debian's libcaffe.so.1.0.0 by
# LD_LIBRARY_PATH, which the loader searches before pycaffe's rpath), with
#
#   - wall time, time of the training iterations, images/s, GFLOP/s and maximum RSS of
#     each run (medians of several runs);
#   - the net's arithmetic per iteration, from its own shapes read through pycaffe;
#   - the machine's single-precision GEMM peak through the same BLAS on the same cores,
#     and the speed of that BLAS at the net's own matrix shapes;
#   - where a run's time goes (perf samples of one `caffe train`), and where the memory
#     of a run goes (the steps of `import caffe`, and what the process maps).
#
# Rows that cannot be measured here (no OpenBLAS, no perf, another BLAS not installed)
# are printed as missing, with the reason; nothing in this section fails on a figure.
#
#   .py27/bin/python bench/training/training.py --python .py27/bin/python --module-dir build \
#       --peer-dir build-bench/py --work build-bench     # the training section alone
from __future__ import division

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
# The environment of the child processes, one home for the benchmark and the tests.
sys.path.insert(0, os.path.join(TOP, 'scripts', 'dev'))
from child_env import child_env  # noqa: E402

PROBE = os.path.join(HERE, 'trainprobe.py')

NET = 'digits_conv'
LIB_DIR = '/usr/lib/x86_64-linux-gnu'
REFERENCE_BLAS = LIB_DIR + '/blas'
# The other BLAS builds that rows load by LD_LIBRARY_PATH (searched before libcaffe's
# runpath, which gives it OpenBLAS's OpenMP build): (folder, package, its installer).
OTHER_BLAS = {'pthread': (LIB_DIR + '/openblas-pthread', 'libopenblas0-pthread',
                          'scripts/bootstrap-caffe'),
              'blis': (LIB_DIR + '/blis-pthread', 'libblis4-pthread', 'bench/bootstrap')}
GEMM_PEAK_SIZE = 4096
# The project's `caffe` (scripts/bootstrap-caffe) and Debian's build of Caffe, the baseline.
PROJECT_CAFFE = os.path.join(TOP, '.deps', 'caffe', 'bin', 'caffe')
DEBIAN_CAFFE = '/usr/bin/caffe'
DEBIAN_LIBCAFFE = LIB_DIR + '/libcaffe.so.1.0.0'
# Targets, reported and never enforced.
TARGET_SPEEDUP = 0.15      # set-up's BLAS / reference BLAS, wall time through netfit
TARGET_PEER = 1.02         # netfit / caffe train on the same BLAS
TARGET_IMPORT = 0.35       # seconds, python -c "import caffe"
TARGET_NETFIT_RSS = 100    # MB, the peak of netfit training the example
TARGET_DEBIAN = 1.0        # netfit on the project's libcaffe / on Debian's, wall time

# (key, text, who runs the solver, environment, pinned to the cores, what it needs)
ROWS = [
    ('netfit', "netfit, set-up's BLAS", 'module', {}, True, None),
    ('caffe', "caffe train, set-up's BLAS", 'caffe', {}, True, None),
    ('netfit-debian', "netfit, Debian's libcaffe", 'module', 'debian', True, 'debian'),
    ('caffe-debian', "Debian's caffe train", 'caffe-debian', {}, True, 'debian'),
    # OMP_NUM_THREADS sizes the one OpenMP pool of oneDNN and OpenBLAS's OpenMP build (which
    # reads no OPENBLAS_NUM_THREADS); None unsets a variable: Caffe's own choice of threads.
    ('netfit-1t', 'netfit, OMP_NUM_THREADS=1', 'module', {'OMP_NUM_THREADS': '1'},
     True, 'openblas'),
    ('netfit-2t', 'netfit, OMP_NUM_THREADS=2', 'module', {'OMP_NUM_THREADS': '2'},
     True, 'openblas'),
    ('netfit-all', 'netfit, default threads, all cores', 'module',
     {'OMP_NUM_THREADS': None, 'OPENBLAS_NUM_THREADS': None}, False, 'openblas'),
    ('netfit-pthread', 'netfit, OpenBLAS pthread build', 'module',
     {'LD_LIBRARY_PATH': OTHER_BLAS['pthread'][0]}, True, 'pthread'),
    ('netfit-blis', 'netfit, BLIS (1 thread, its default)', 'module',
     {'LD_LIBRARY_PATH': OTHER_BLAS['blis'][0]}, True, 'blis'),
    ('netfit-blis-2t', 'netfit, BLIS, BLIS_NUM_THREADS=2', 'module',
     {'LD_LIBRARY_PATH': OTHER_BLAS['blis'][0], 'BLIS_NUM_THREADS': '2'}, True, 'blis'),
    ('netfit-ref', 'netfit, reference BLAS', 'module', {'LD_LIBRARY_PATH': REFERENCE_BLAS},
     True, 'reference'),
    ('caffe-ref', 'caffe train, reference BLAS', 'caffe', {'LD_LIBRARY_PATH': REFERENCE_BLAS},
     True, 'reference'),
    ('interp', 'interpreted launcher (memory reference)', 'interp', {}, True, 'peer'),
    ('import', 'python -c "import caffe" alone', 'import', {}, True, None),
    ('import-debian', '"import caffe" alone, Debian\'s libcaffe', 'import', 'debian', True,
     'debian'),
]
SLOW_ROWS = ('netfit-ref', 'caffe-ref')
# Which BLAS Caffe resolves under each environment of the rows.
BLAS_PROBES = [('setup', {}), ('reference', {'LD_LIBRARY_PATH': REFERENCE_BLAS})] + [
    (name, {'LD_LIBRARY_PATH': folder}) for name, (folder, _, _) in sorted(OTHER_BLAS.items())]

DISPLAY = re.compile(r'Iteration (\d+) \(([-+.\deE]+) iter/s, ([-+.\deE]+)s/(\d+) iters\)')


def log(text):
    sys.stderr.write('[bench] %s\n' % text)
    sys.stderr.flush()


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def iteration_time(log_text):
    """(iterations, seconds) of the training iterations, from the display lines of Caffe's
    own solver loop: the time between the first and the last display line (what the
    solver's own timer measured), so without start-up, net set-up and the final snapshot."""
    marks = [(int(m.group(1)), float(m.group(3))) for m in DISPLAY.finditer(log_text)]
    if len(marks) < 2:
        return None, None
    return marks[-1][0] - marks[0][0], sum(lapse for _, lapse in marks[1:])


class Records(object):
    """What a section of the benchmark measured, kept as JSON in the file `self.records`,
    so that a later run reports it again without measuring (--report-only)."""

    def save(self):
        folder = os.path.dirname(self.records)
        if folder and not os.path.isdir(folder):
            os.makedirs(folder)
        with open(self.records, 'w') as f:
            json.dump(self.data, f)

    def load(self):
        with open(self.records) as f:
            self.data = json.load(f)

    def can_measure(self, what):
        """Whether the section can measure here, with its work folder made; where not, its
        records say what is missing, and the log that `what` rows are pending."""
        self.data['missing'] = self.missing()
        if self.data['missing']:
            log('%s rows pending: %s' % (what, self.data['missing']))
            self.save()
            return False
        if not os.path.isdir(self.work):
            os.makedirs(self.work)
        return True

    def report_head(self, add, rule, title):
        """The report's title and rule; False, after a line that says what is missing,
        where the section measured nothing."""
        add(title)
        add(rule)
        if self.data['missing']:
            add('  pending: %s' % self.data['missing'])
            return False
        return True


def loads_text(loads):
    """The load averages a section recorded, as `1.2 / 3.4`."""
    return ' / '.join('%.1f' % v for v in loads)


class Training(Records):
    def __init__(self, opts):
        self.opts = dict(OPTIONS, **opts)   # the defaults of what the caller left out
        self.py = opts['python']
        self.work = opts['work']
        self.module_dir = opts['module_dir']
        self.peer_dir = opts['peer_dir']
        self.cores = self.opts['train_cores']
        self.root = os.path.join(self.work, 'train')
        self.records = os.path.join(self.work, 'train.records')
        self.data = {'missing': None, 'runs': {}, 'rows_missing': {}, 'blas': {}}

    # ---------------------------------------------------------------------------------
    # what can be measured here
    # ---------------------------------------------------------------------------------

    def debian_env(self):
        """LD_LIBRARY_PATH to a folder whose libcaffe.so.1.0.0 is Debian's: pycaffe then
        loads it in place of the project's (same soname)."""
        folder = os.path.join(self.work, 'debian-libcaffe')
        link = os.path.join(folder, 'libcaffe.so.1.0.0')
        if not os.path.islink(link):
            if not os.path.isdir(folder):
                os.makedirs(folder)
            os.symlink(DEBIAN_LIBCAFFE, link)
        return {'LD_LIBRARY_PATH': folder}

    def env(self, extra=None, pythonpath=None):
        if extra == 'debian':
            extra = self.debian_env()
        # Both sides log to stderr only (child_env), not to /tmp; a row's LD_LIBRARY_PATH
        # goes before the one this process has.
        changes = dict(extra or {})
        if changes.get('LD_LIBRARY_PATH') and os.environ.get('LD_LIBRARY_PATH'):
            changes['LD_LIBRARY_PATH'] += os.pathsep + os.environ['LD_LIBRARY_PATH']
        return child_env([pythonpath] if pythonpath else (), **changes)

    def missing(self):
        caffe_tool = self.opts['caffe_tool']
        solver = os.path.join(TOP, 'examples', 'prototxt', NET, 'solver.prototxt')
        if not os.access(caffe_tool, os.X_OK):
            return ("%s is not installed yet (the project's caffe, by scripts/bootstrap caffe)"
                    % caffe_tool)
        if not os.path.exists(solver):
            return 'the example network examples/prototxt/%s is not there' % NET
        for name in ('train.txt', 'test.txt'):
            listed = os.path.join(TOP, 'examples', 'data', 'digits', name)
            if not os.path.exists(listed):
                return 'the example data %s is not made yet (make train)' % listed
        probe = self.probe(['blas'], {})
        if 'error' in probe:
            return "Caffe's Python interface does not import: %s" % probe['error']
        return None

    def probe(self, args, extra, pinned=False):
        cmd = [self.py, PROBE] + list(args)
        if pinned:
            cmd = ['taskset', '-c', self.cores] + cmd
        proc = subprocess.Popen(cmd, cwd=TOP, env=self.env(extra), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate()
        if proc.returncode != 0:
            lines = err.decode('utf-8', 'replace').strip().splitlines() or ['status %d'
                                                                          % proc.returncode]
            return {'error': lines[-1]}
        return json.loads(out.decode().strip().splitlines()[-1])

    def row_missing(self, need):
        """Why a row cannot be measured on this machine, or None."""
        setup = self.data['blas'].get('setup') or {}
        if need == 'openblas' and not setup.get('openblas'):
            return ('Caffe loads %s (%s), not OpenBLAS' % (
                setup.get('path') or 'no BLAS', setup.get('kind') or 'unknown'))
        if need == 'reference' and not os.path.exists(REFERENCE_BLAS + '/libblas.so.3'):
            return "Debian's reference BLAS is not in %s (libblas3)" % REFERENCE_BLAS
        if need == 'peer' and not os.path.exists(os.path.join(self.peer_dir, 'netfit_py.py')):
            return 'the interpreted launcher is not in %s' % self.peer_dir
        if need == 'debian':
            for path in (DEBIAN_LIBCAFFE, DEBIAN_CAFFE):
                if not os.path.exists(path):
                    return "%s is not installed (Debian's libcaffe1 and caffe)" % path
        if need in OTHER_BLAS:
            folder, package, installer = OTHER_BLAS[need]
            if not os.path.exists(folder + '/libblas.so.3'):
                return '%s is not installed (%s installs it)' % (package, installer)
        return None

    # ---------------------------------------------------------------------------------
    # measuring
    # ---------------------------------------------------------------------------------

    def measure(self):
        if not self.can_measure('training'):
            return
        solver = self.prepare_solver()
        self.data['solver'] = os.path.relpath(solver, TOP)
        for name, extra in BLAS_PROBES:
            found = self.probe(['blas'], extra)
            self.data['blas'][name] = found.get('caffe') or {
                'path': None, 'kind': found.get('error', 'libcaffe not mapped')}
        for key, _, _, _, _, need in ROWS:
            reason = self.row_missing(need)
            if reason:
                self.data['rows_missing'][key] = reason
        # pycaffe on Debian's libcaffe: it must find there every symbol it calls (a patch
        # to libcaffe that pycaffe uses makes the rows on Debian's library impossible).
        debian_import = self.probe(['blas'], 'debian')
        if 'error' in debian_import:
            for key, _, who, extra, _, need in ROWS:
                if extra == 'debian':
                    self.data['rows_missing'].setdefault(
                        key, "pycaffe does not import on Debian's libcaffe: %s"
                        % debian_import['error'])
        self.data['threads'] = os.environ.get('OMP_NUM_THREADS')
        self.data['flops'] = self.probe(['flops', self.net_path], {})
        self.gemm_speeds()
        self.data['memory'] = self.probe(['memory'], {}, pinned=True)
        self.profile(solver)
        self.data['load'] = [os.getloadavg()[0]]
        self.timed_rows(solver)
        self.data['load'].append(os.getloadavg()[0])
        self.save()

    def prepare_solver(self):
        """The example's solver with its snapshots sent into the work folder: one file,
        used by every row."""
        solver_dir = os.path.join(self.root, 'prototxt', NET)
        out_dir = os.path.join(self.root, 'out')
        for folder in (solver_dir, out_dir):
            if os.path.isdir(folder):
                shutil.rmtree(folder)
            os.makedirs(folder)
        with open(os.path.join(TOP, 'examples', 'prototxt', NET, 'solver.prototxt')) as f:
            text = f.read()
        text = re.sub(r'(?m)^snapshot_prefix:.*$', 'snapshot_prefix: "%s/%s"' % (out_dir, NET),
                      text)
        iters = self.opts['train_iters']
        if iters > 0:
            text = re.sub(r'(?m)^max_iter:.*$', 'max_iter: %d' % iters, text)
            text = re.sub(r'(?m)^snapshot:.*$', 'snapshot: %d' % iters, text)
        self.net_path = re.search(r'(?m)^net:\s*"([^"]*)"', text).group(1)
        self.data['max_iter'] = int(re.search(r'(?m)^max_iter:\s*(\d+)', text).group(1))
        solver = os.path.join(solver_dir, 'solver.prototxt')
        with open(solver, 'w') as f:
            f.write(text)
        return solver

    def commands(self, solver):
        args = ['--cpu', '1', '--root', self.root, '--net', NET]
        return {
            'module': ([self.py, '-c', 'from netfit import netfit; netfit().run()'] + args,
                       self.module_dir),
            'interp': ([self.py, '-c', 'from netfit_py import netfit; netfit().run()'] + args,
                       self.peer_dir),
            'caffe': ([self.opts['caffe_tool'], 'train',
                       '--solver=%s' % solver], None),
            'caffe-debian': ([DEBIAN_CAFFE, 'train', '--solver=%s' % solver], None),
            'import': ([self.py, '-c', 'import caffe'], None),
        }

    def timed_rows(self, solver):
        commands = self.commands(solver)
        where = subprocess.check_output(
            [self.py, '-c', 'import netfit; print netfit.__file__'], cwd=TOP,
            env=self.env(pythonpath=self.module_dir)).strip().decode()
        if os.path.realpath(where) != os.path.realpath(os.path.join(self.module_dir,
                                                                    'netfit.so')):
            raise SystemExit('bench: the training run would load %s' % where)
        logs = os.path.join(self.root, 'logs')
        if os.path.isdir(logs):
            shutil.rmtree(logs)
        os.makedirs(logs)
        chosen = self.opts['train_rows']
        rows = [r for r in ROWS if r[0] not in self.data['rows_missing'] and
                (not chosen or r[0] in chosen.split(','))]
        runs = {r[0]: [] for r in rows}
        # A first `import caffe` warms the caches of Caffe's libraries; then the rows take
        # turns, round after round, so that a drift of the machine spreads over all.
        self.timed_run(commands['import'], {}, True, os.path.join(logs, 'warm-up.log'))
        for round_ in range(self.opts['train_runs']):
            for key, text, who, extra, pinned, _ in rows:
                if key in SLOW_ROWS and round_ >= self.opts['ref_runs']:
                    continue
                log('training run %d: %s' % (round_ + 1, text))
                result = self.timed_run(commands[who], extra, pinned,
                                        os.path.join(logs, '%s-%d.log' % (key, round_ + 1)))
                runs[key].append(result)
                self.data['runs'] = runs
                self.save()   # what is measured so far survives an interrupted run

    def timed_run(self, command, extra, pinned, log_path):
        cmd, pythonpath = command
        stats = os.path.join(self.work, 'time.out')
        out_dir = os.path.join(self.root, 'out')
        for leftover in os.listdir(out_dir):
            os.remove(os.path.join(out_dir, leftover))
        full = ['/usr/bin/time', '-v', '-o', stats]
        if pinned:
            full += ['taskset', '-c', self.cores]
        full += cmd
        with open(log_path, 'w') as run_log:
            run_log.write('$ %s\n' % ' '.join(full))
            run_log.flush()
            t0 = time.time()
            status = subprocess.call(full, cwd=TOP, env=self.env(extra, pythonpath),
                                     stdout=run_log, stderr=run_log)
            seconds = time.time() - t0
        if status != 0:
            raise SystemExit('bench: `%s` failed (status %d); see %s'
                             % (' '.join(full), status, log_path))
        with open(stats) as f:
            rss = re.search(r'Maximum resident set size \(kbytes\): (\d+)', f.read())
        with open(log_path) as f:
            iters, iter_seconds = iteration_time(f.read())
        return {'wall': seconds, 'rss_kb': int(rss.group(1)), 'iters': iters,
                'iter_seconds': iter_seconds}

    def gemm_speeds(self):
        """The GEMM peak (a large square sgemm) and the speed at the net's own shapes,
        through the library Caffe loads, pinned to the same cores."""
        setup = self.data['blas'].get('setup') or {}
        self.data['gemm'] = {}
        if not setup.get('openblas'):
            self.data['gemm_missing'] = self.row_missing('openblas')
            return
        shapes = []
        for layer in self.data['flops'].get('layers', []):
            for _, m, n, k, _ in layer['gemms']:
                if '%d,%d,%d' % (m, n, k) not in shapes:
                    shapes.append('%d,%d,%d' % (m, n, k))
        size = self.opts['gemm_size']
        peak = '%d,%d,%d' % (size, size, size)
        for threads in (1, 2):
            self.data['gemm'][str(threads)] = self.probe(
                ['sgemm', setup['path'], str(threads), peak] + shapes, {}, pinned=True)

    def profile(self, solver):
        """perf's cpu-clock samples of one `caffe train` of the same solver, by thread and
        function."""
        self.data['profile'] = None
        data = os.path.join(self.root, 'perf.data')
        cmd = ['perf', 'record', '-q', '-e', 'cpu-clock', '-F', '999', '-o', data, '--',
               'taskset', '-c', self.cores, self.opts['caffe_tool'],
               'train', '--solver=%s' % solver]
        with open(os.path.join(self.root, 'perf-run.log'), 'w') as run_log:
            try:
                status = subprocess.call(cmd, cwd=TOP, env=self.env(), stdout=run_log,
                                         stderr=run_log)
            except OSError as e:
                self.data['profile_missing'] = 'perf cannot run: %s' % e
                return
        if status != 0:
            self.data['profile_missing'] = ('perf record failed (status %d); see %s' %
                                            (status, run_log.name))
            return
        report = subprocess.Popen(
            ['perf', 'report', '-i', data, '--stdio', '--no-children', '--sort', 'pid,dso,sym',
             '-g', 'none', '-t', '|'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        text = report.communicate()[0].decode('utf-8', 'replace')
        samples = []
        for line in text.splitlines():
            fields = [f.strip() for f in line.split('|')]
            if len(fields) < 4 or not fields[0].endswith('%'):
                continue
            tid = int(fields[1].split(':')[0])
            samples.append((tid, float(fields[0][:-1]), fields[2], fields[3][4:]))
        if not samples:
            self.data['profile_missing'] = 'perf report gave no samples'
            return
        self.data['profile'] = samples

    # ---------------------------------------------------------------------------------
    # the report
    # ---------------------------------------------------------------------------------

    def gemm_flops(self):
        layers = self.data.get('flops', {}).get('layers', [])
        return sum(l['fwd'] + l['bwd'] for l in layers if l['gemms'])

    def peak(self, threads):
        found = self.data.get('gemm', {}).get(str(threads)) or {}
        results = found.get('results') or []
        return results[0]['gflops'] if results else None

    def summary(self, key):
        runs = self.data['runs'].get(key) or []
        if not runs:
            return None
        s = {'wall': median([r['wall'] for r in runs]),
             'rss': median([r['rss_kb'] for r in runs]) / 1024,
             'iter_s': median([r['iter_seconds'] for r in runs]),
             'iters': median([r['iters'] for r in runs]), 'n': len(runs)}
        batch = self.data.get('flops', {}).get('batch')
        if s['iter_s'] and s['iters']:
            s['images'] = s['iters'] * batch / s['iter_s'] if batch else None
            s['gflops'] = s['iters'] * self.gemm_flops() / s['iter_s'] / 1e9
        return s

    def report(self, add, rule):
        data = self.data
        if not self.report_head(add, rule, '  training the convolutional example '
                                '(examples/prototxt/%s); peer: caffe train' % NET):
            return []
        setup = data['blas'].get('setup') or {}
        add('  %s: max_iter %d, CPU; rows pinned to cores %s (taskset) unless said; medians '
            'of %d runs (reference BLAS: %d)' % (data['solver'], data['max_iter'], self.cores,
                                                 self.opts['train_runs'],
                                                 min(self.opts['ref_runs'],
                                                     self.opts['train_runs'])))
        add("  Caffe's BLAS (cblas_sgemm as libcaffe resolves it): %s -> %s"
            % (setup.get('path'), setup.get('kind')))
        if 'threads' in data:
            add('  OMP_NUM_THREADS in the rows that do not set it: %s'
                % (data['threads'] or "unset (Caffe's own choice)"))
        if data.get('load'):
            add('  load average of the machine (1 min) when the timed rows began and ended: %s'
                % loads_text(data['load']))
        peak2 = self.peak(2)
        fmt = '  %-42s %8s %9s %9s %8s %7s %9s'
        add(fmt % ('', 'wall', 'iter time', 'images/s', 'GFLOP/s', 'of peak', 'max RSS'))
        for key, text, _, extra, pinned, _ in ROWS:
            if key in data['rows_missing']:
                add('  %-42s missing: %s' % (text, data['rows_missing'][key]))
                continue
            s = self.summary(key)
            if s is None:
                add('  %-42s missing: not measured (not chosen, or an interrupted run)' % text)
                continue
            if key in ('interp', 'import', 'import-debian'):
                add(fmt % (text, '%.2f s' % s['wall'], '', '', '', '', '%.1f MB' % s['rss']))
                continue
            frac = '%.0f%%' % (100 * s['gflops'] / peak2) if peak2 and s.get('gflops') else '-'
            add(fmt % (text + ('' if pinned else ' (unpinned)'), '%.2f s' % s['wall'],
                       '%.2f s' % s['iter_s'] if s['iter_s'] else '-',
                       '%.0f' % s['images'] if s.get('images') else '-',
                       '%.1f' % s['gflops'] if s.get('gflops') else '-', frac,
                       '%.1f MB' % s['rss']))
        for name in ('pthread', 'blis', 'reference'):
            found = data['blas'].get(name)
            if found and found.get('path'):
                add('    %s rows: Caffe resolves cblas_sgemm to %s (%s)'
                    % (name, found['path'], found.get('kind')))
        add('  wall: the whole process; iter time: the training iterations alone, summed from '
            "Caffe's own display lines;")
        add('  images/s and GFLOP/s over the iterations; of peak: against the 2-thread sgemm '
            'peak below')
        verdicts = self.targets(add)
        self.arithmetic(add)
        self.gemm_report(add)
        self.profile_report(add)
        self.memory_report(add)
        for key in ROWS:
            runs = data['runs'].get(key[0]) or []
            if runs:
                add('  runs, %-15s %s' % (key[0] + ':', '  '.join(
                    '%.2f s/%.0f MB' % (r['wall'], r['rss_kb'] / 1024) for r in runs)))
        return verdicts

    @staticmethod
    def judged(verdicts, label, text, value, target):
        """'met' or 'missed' for VALUE against its upper bound TARGET; a missed one joins
        VERDICTS."""
        if value <= target:
            return 'met'
        verdicts.append((label, text, value, target))
        return 'missed'

    def targets(self, add):
        verdicts = []
        mod, peer, ref = self.summary('netfit'), self.summary('caffe'), self.summary('netfit-ref')
        add('  targets (reported, never enforced):')
        if mod and ref:
            ratio = mod['wall'] / ref['wall']
            verdict = self.judged(verdicts, 'train-blas', 'set-up BLAS / reference BLAS', ratio,
                                  TARGET_SPEEDUP)
            add("    netfit wall, set-up's BLAS / reference BLAS: %.3f (target <= %.2f) %s; "
                'training iterations alone %.3f' % (ratio, TARGET_SPEEDUP, verdict,
                                                    mod['iter_s'] / ref['iter_s']))
        else:
            add('    set-up BLAS / reference BLAS: missing (%s)'
                % self.data['rows_missing'].get('netfit-ref', 'not measured'))
        if mod and peer:
            ratio = mod['wall'] / peer['wall']
            verdict = self.judged(verdicts, 'train', 'training wall time', ratio, TARGET_PEER)
            imp = self.summary('import')
            add('    netfit / caffe train, same BLAS: wall %.3f (target <= %.2f) %s; training '
                'iterations alone %.3f' % (ratio, TARGET_PEER, verdict,
                                           mod['iter_s'] / peer['iter_s']))
            if imp:
                add('      (python -c "import caffe" alone takes %.2f s of the wall time; '
                    'caffe train also tests once more after the last iteration)' % imp['wall'])
        ref_caffe = self.summary('caffe-ref')
        if ref and ref_caffe:
            add('    on the reference BLAS: netfit / caffe train %.3f' %
                (ref['wall'] / ref_caffe['wall']))
        self.project_targets(add, verdicts)
        return verdicts

    def project_targets(self, add, verdicts):
        """The project's build of Caffe against Debian's: import time, netfit's peak memory,
        training time."""
        mod, deb = self.summary('netfit'), self.summary('netfit-debian')
        imp, imp_deb = self.summary('import'), self.summary('import-debian')
        if imp:
            verdict = self.judged(verdicts, 'train-import', 'import caffe wall time',
                                  imp['wall'], TARGET_IMPORT)
            add('    python -c "import caffe": %.2f s, %.1f MB peak (target <= %.2f s) %s%s' % (
                imp['wall'], imp['rss'], TARGET_IMPORT, verdict,
                '; on Debian\'s libcaffe %.2f s, %.1f MB' % (imp_deb['wall'], imp_deb['rss'])
                if imp_deb else ''))
        if mod:
            verdict = self.judged(verdicts, 'train-rss', 'netfit peak memory (MB)',
                                  mod['rss'], TARGET_NETFIT_RSS)
            add('    netfit peak memory: %.1f MB (target <= %d MB) %s%s' % (
                mod['rss'], TARGET_NETFIT_RSS, verdict,
                '; on Debian\'s libcaffe %.1f MB' % deb['rss'] if deb else ''))
        if mod and deb:
            ratio = mod['wall'] / deb['wall']
            verdict = self.judged(verdicts, 'train-debian', "project's / Debian's libcaffe",
                                  ratio, TARGET_DEBIAN)
            add("    netfit, project's libcaffe / Debian's: wall %.3f (target <= %.2f) %s; "
                'training iterations alone %.3f' % (ratio, TARGET_DEBIAN, verdict,
                                                    mod['iter_s'] / deb['iter_s']))
        peer, peer_deb = self.summary('caffe'), self.summary('caffe-debian')
        if peer and peer_deb:
            add("    caffe train, project's / Debian's: wall %.3f, training iterations alone "
                '%.3f' % (peer['wall'] / peer_deb['wall'], peer['iter_s'] / peer_deb['iter_s']))

    def measured(self, add, key, what):
        """A probe's result, or None after a line that says why it is missing."""
        found = self.data.get(key) or {}
        if not found or 'error' in found:
            add('  %s: missing (%s)' % (what, found.get('error', 'not measured')))
            return None
        return found

    def arithmetic(self, add):
        flops = self.measured(add, 'flops', 'arithmetic per iteration')
        if not flops:
            return
        add('  arithmetic per training iteration (batch %d), from the TRAIN net\'s shapes read '
            'through pycaffe; multiply-add = 2 FLOP:' % flops['batch'])
        fmt = '    %-6s %-14s %-16s %11s %11s %8s   %s'
        add(fmt % ('layer', 'type', 'top', 'fwd MFLOP', 'bwd MFLOP', 'params',
                   'GEMMs per iteration (M x N x K, calls)'))
        total_other = 0
        for l in flops['layers']:
            if not l['gemms']:
                total_other += l['fwd'] + l['bwd']
            gemms = ', '.join('%s %dx%dx%d x%d' % tuple(g) for g in l['gemms'])
            add(fmt % (l['name'], l['type'], 'x'.join(str(d) for d in l['top']),
                       '%.2f' % (l['fwd'] / 1e6), '%.2f' % (l['bwd'] / 1e6), l['params'] or '',
                       gemms if l['gemms'] else '(elements, not GEMM)'))
        params = sum(l['params'] for l in flops['layers'])
        add('    convolutions and inner products: %.1f MFLOP per iteration (%.2f GFLOP); the '
            'other layers touch %.1f M elements,' % (self.gemm_flops() / 1e6,
                                                     self.gemm_flops() / 1e9, total_other / 1e6))
        add('    the SGD update (momentum, weight decay) about %.1f MFLOP on %d parameters; '
            'GFLOP/s above count the GEMM FLOP only' % (6 * params / 1e6, params))

    def gemm_report(self, add):
        if self.data.get('gemm_missing'):
            add('  GEMM peak: missing (%s)' % self.data['gemm_missing'])
            return
        one, two = self.data['gemm'].get('1', {}), self.data['gemm'].get('2', {})
        if 'error' in one or 'error' in two:
            add('  GEMM peak: missing (%s)' % (one.get('error') or two.get('error')))
            return
        size = one['results'][0]['shape'][0]
        add('  GEMM peak, cblas_sgemm %dx%dx%d through %s on cores %s: %.1f GFLOP/s with 1 '
            'thread, %.1f with 2' % (size, size, size, one['library'], self.cores,
                                     one['results'][0]['gflops'], two['results'][0]['gflops']))
        add("    the net's own GEMM shapes through the same library (GFLOP/s, 1 / 2 threads), "
            'and what its GEMMs would take at those speeds:')
        speeds = dict(('%d,%d,%d' % tuple(r['shape']), (r['gflops'], t['gflops']))
                      for r, t in zip(one['results'][1:], two['results'][1:]))
        best = {1: 0.0, 2: 0.0}
        for layer in self.data['flops']['layers']:
            for what, m, n, k, calls in layer['gemms']:
                s1, s2 = speeds['%d,%d,%d' % (m, n, k)]
                best[1] += 2.0 * m * n * k * calls / s1 / 1e9
                best[2] += 2.0 * m * n * k * calls / s2 / 1e9
                add('      %-6s %-12s %5d x %5d x %5d: %6.1f / %6.1f' % (layer['name'], what, m,
                                                                     n, k, s1, s2))
        mod = self.summary('netfit')
        per_iter = mod['iter_s'] / mod['iters'] if mod and mod['iter_s'] else None
        add('    the GEMMs of one iteration alone: %.2f ms with 1 thread, %.2f ms with 2; one '
            'netfit iteration takes %s' % (best[1] * 1e3, best[2] * 1e3,
                                           '%.2f ms' % (per_iter * 1e3) if per_iter else '-'))

    # Where a sample's function belongs.
    CATEGORIES = [
        ('GEMM kernel', r'sgemm_kernel|dgemm_kernel|bli_.*gemm.*ukr|^sgemm_$'),
        ('GEMM packing and scaling (copy, beta)', r'gemm_.*copy|gemm_beta|bli_.*pack'),
        ('GEMV', r'gemv'),
        ('im2col / col2im', r'im2col|col2im'),
        ('pooling', r'PoolingLayer'),
        ('ReLU and dropout', r'ReLULayer|DropoutLayer|bernoulli|Bernoulli'),
        ('softmax and loss', r'Softmax'),
        ('data layer (HDF5Data, copies)', r'HDF5|hdf5|memcpy|memmove'),
        ('solver update (SGD, axpy/axpby/scal)', r'SGDSolver|Solver|axpy|axpby|scal|Blob<float>::Update|sasum|sdot|caffe_add|caffe_sub|caffe_mul|caffe_powx|caffe_sqr'),
        ('blob bookkeeping (shape, offset)', r'LegacyShape|CanonicalAxisIndex|Blob<float>::count|Blob<float>::offset|Blob<float>::shape'),
        ('memset (caffe_set)', r'memset|caffe_set'),
        ('BLAS threads waiting (yield, scheduler)', r'sched_yield|schedule|do_syscall|entry_SYSCALL|syscall_return|blas_thread_server|exec_blas|futex|finish_task_switch|_raw_spin|pick_next|update_curr|__x64_sys'),
    ]

    def category(self, dso, sym):
        for name, pattern in self.CATEGORIES:
            if re.search(pattern, sym):
                return name
        if 'kallsyms' in dso:
            return 'kernel, other'
        if 'libgomp' in dso:
            # libgomp's own code is its threads' spin-waits and barriers (its exported
            # GOMP_ entries only hand out the work).
            return 'OpenMP threads waiting (libgomp)'
        if 'openblas' in dso and sym.startswith('0x'):
            return 'OpenBLAS, unnamed (its thread loop)'
        return 'other'

    def profile_report(self, add):
        samples = self.data.get('profile')
        if not samples:
            add('  where the time goes: missing (%s)' % self.data.get('profile_missing',
                                                                 'not measured'))
            return
        main = min(tid for tid, _, _, _ in samples)
        groups = {}
        for tid, share, dso, sym in samples:
            thread = 'main' if tid == main else 'other'
            key = (thread, self.category(dso, sym))
            groups[key] = groups.get(key, 0) + share
        totals = {'main': 0.0, 'other': 0.0}
        for (thread, _), share in groups.items():
            totals[thread] += share
        add("  where the time goes: perf cpu-clock samples of one caffe train of the same "
            'solver on cores %s; %% of all samples,' % self.cores)
        add('    main thread %.0f%%, the worker threads (OpenMP\'s, which oneDNN and OpenBLAS '
            'share) %.0f%%:' % (totals['main'], totals['other']))
        for thread in ('main', 'other'):
            rows = sorted(((share, name) for (t, name), share in groups.items()
                           if t == thread and share >= 0.3), reverse=True)
            if rows:
                add('    %-5s %s' % (thread, ', '.join('%s %.1f%%' % (name, share)
                                                       for share, name in rows)))
        top = sorted(samples, key=lambda s: -s[1])[:8]
        add('    top functions: ' + ', '.join('%s %.1f%% (%s)' % (
            sym[:40], share, 'main' if tid == main else 'worker') for tid, share, _, sym in top))

    def memory_report(self, add):
        memory = self.measured(add, 'memory', 'where the memory goes')
        if not memory:
            return
        add('  where the memory goes: resident memory after each step of `import caffe`, in the '
            'order its own imports reach them (MB):')
        previous = 0
        for step in memory['steps']:
            add('    %-44s %+7.1f -> %6.1f  (peak %6.1f)  %4d modules' % (
                step['step'], step['rss'] - previous, step['rss'], step['peak'],
                step['modules']))
            previous = step['rss']
        owners = memory['owners'][:12]
        add('    resident after `import caffe`, by what it maps: ' + ', '.join(
            '%s %.1f' % (name, mb) for name, mb in owners))


def parse_options(argv, defaults, required):
    """--name value pairs over `defaults` (a value is an int where the default is one)."""
    opts = dict(defaults)
    i = 0
    while i < len(argv):
        key = argv[i][2:].replace('-', '_')
        value = argv[i + 1]
        opts[key] = int(value) if isinstance(opts.get(key), int) else value
        i += 2
    for need in required:
        if need not in opts:
            raise SystemExit('bench: --%s is missing' % need.replace('_', '-'))
    return opts


OPTIONS = {'train_runs': 3, 'ref_runs': 3, 'train_iters': 0, 'gemm_size': GEMM_PEAK_SIZE,
           'caffe_tool': PROJECT_CAFFE, 'train_cores': '0,1', 'report_only': 0,
           'train_rows': ''}


def section_parser():
    """The command line of a section run by itself (make bench-engines, ...): the options
    that every section takes, to which it adds its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument('--python', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--report-only', type=int, default=0)
    return parser


def run_section(section, report_only, width):
    """Measures a section of the benchmark (or reads its last records back, with
    `report_only`) and prints its report, under a rule `width` wide."""
    if report_only:
        section.load()
    else:
        section.measure()
    lines = []
    section.report(lines.append, '  ' + '-' * width)
    print('\n'.join(lines))


def main():
    opts = parse_options(sys.argv[1:], OPTIONS, ('python', 'module_dir', 'peer_dir', 'work'))
    run_section(Training(opts), opts['report_only'], 100)


if __name__ == '__main__':
    main()
