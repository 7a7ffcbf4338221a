# `make bench`: the compiled module against its two peers, in one table.
#
#   1. instruction counts (callgrind) per call, both sides in parallel, one process each;
#   2. wall time per call, sides taking turns, several processes each;
#   3. the import alone, in fresh processes taking turns;
#      (1 to 3: the per-call benchmark, calls/harness.py in each process)
#   4. the training section (training/training.py): the convolutional example through the
#      module and by Caffe's own `caffe train` on the same solver file, on several BLAS
#      builds and thread counts, against the machine's GEMM peak, with where the time and
#      the memory go.
#
# Nothing here passes or fails on a figure: targets are reported, never enforced. The
# command fails only when a measurement cannot be made at all.
from __future__ import division

import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True   # nothing of bench/ is compiled into the source folder
# The two benchmarks: the per-call one (calls/) and the training one (training/).
CALLS = os.path.join(HERE, 'calls')
sys.path[0:0] = [CALLS, os.path.join(HERE, 'training')]
import cgparse  # noqa: E402
import training as training_section  # noqa: E402
from training import log, median  # noqa: E402
from child_env import child_env  # noqa: E402

TOP = os.path.dirname(HERE)
# The peer of the calls: the launcher as plain Python, kept with the tests' fixtures.
INTERPRETED_LAUNCHER = os.path.join(TOP, 'tests', 'fixtures', 'launcher', 'netfit_py.py')

# Rows of the instruction and wall-time tables: (window label, text, target ratio).
ROWS = [
    ('import', 'import of the module', None),
    ('netfit()', 'netfit()', 0.40),
    ('_init_caffe cpu', '_init_caffe(), CPU branch', 0.40),
    ('_init_caffe gpu', '_init_caffe(), GPU branch', 0.40),
    ('parse_args', 'parse_args(), real argparse', None),
    ('run stubbed', 'run(), stubbed', 0.70),
    ('run stubbed join', '  same, os.path.join stubbed too', None),
]
REFERENCES = [
    ('ref noop method', 'native no-op method', 'a native method that does nothing'),
    ('ref class store_args', 'classic class, native __init__',
     'a classic class whose native __init__ only stores _args'),
]

# Interpreter functions that make a string, a tuple or a code object.
CONSTRUCTORS = {
    'string': ('PyString_FromString', 'PyString_FromStringAndSize', 'PyString_InternFromString',
               'PyString_FromFormat', 'PyString_FromFormatV', 'PyString_InternInPlace',
               'PyString_InternImmortal', 'PyString_Concat', 'PyString_ConcatAndDel',
               'PyString_Format', 'PyUnicodeUCS4_FromString',
               'PyUnicodeUCS4_FromStringAndSize', 'PyUnicodeUCS4_FromFormat',
               'PyUnicodeUCS4_DecodeASCII', 'PyUnicodeUCS4_DecodeUTF8'),
    'tuple': ('PyTuple_New', 'PyTuple_Pack', 'PySequence_Tuple', 'PyList_AsTuple',
              'Py_BuildValue', '_Py_BuildValue_SizeT'),
    'code': ('PyCode_New', 'PyCode_NewEmpty', 'Py_CompileString', 'Py_CompileStringFlags'),
}
# Calls that take a C string and make a string object of it inside the interpreter.
C_STRING_APIS = ('PySys_GetObject', 'PyObject_GetAttrString', 'PyObject_SetAttrString',
                 'PyObject_HasAttrString', 'PyDict_GetItemString', 'PyDict_SetItemString',
                 'PyDict_DelItemString', 'PyImport_ImportModule', 'PyObject_CallMethod',
                 'PyObject_CallFunction', '_PyObject_CallMethod_SizeT',
                 '_PyObject_CallFunction_SizeT', 'PyErr_Format', 'PyErr_SetString',
                 'PyFile_WriteString')
# Interpreter calls that build an argument tuple of their own.
TUPLE_BUILDING_APIS = ('PyObject_CallFunctionObjArgs', 'PyObject_CallMethodObjArgs',
                       'PyObject_CallObject', 'PyEval_CallObjectWithKeywords',
                       'PyEval_CallFunction', 'PyEval_CallMethod')


def options(argv):
    defaults = dict(training_section.OPTIONS, wall_rounds=5, wall_repeats=4, import_runs=15)
    return training_section.parse_options(argv, defaults,
                                          ('python', 'module_dir', 'work', 'stub_dir'))


class Bench(object):
    def __init__(self, opts):
        self.opts = opts
        self.py = opts['python']
        self.work = opts['work']
        self.module_dir = opts['module_dir']
        self.peer_dir = os.path.join(self.work, 'py')
        self.cg_dir = os.path.join(self.work, 'callgrind')
        self.stub_dir = opts['stub_dir']
        self.tools_dir = self.work

    # -----------------------------------------------------------------------------------
    # set-up
    # -----------------------------------------------------------------------------------

    def prepare(self):
        so = os.path.join(self.module_dir, 'netfit.so')
        if not os.path.exists(so):
            raise SystemExit('bench: %s is missing (make build)' % so)
        if not os.path.exists(os.path.join(self.stub_dir, 'caffe', '__init__.py')):
            raise SystemExit('bench: the recording Caffe stand-in is missing in %s'
                             % self.stub_dir)
        if not os.path.exists(os.path.join(self.tools_dir, '_cgctl.so')):
            raise SystemExit('bench: %s/_cgctl.so is missing' % self.tools_dir)
        if os.path.isdir(self.peer_dir):
            shutil.rmtree(self.peer_dir)
        os.makedirs(self.peer_dir)
        shutil.copy(INTERPRETED_LAUNCHER, self.peer_dir)
        subprocess.check_call([self.py, '-m', 'py_compile',
                               os.path.join(self.peer_dir, 'netfit_py.py')])

    def harness(self, side, mode, out, extra=()):
        return [self.py, os.path.join(CALLS, 'harness.py'), '--side', side, '--mode', mode,
                '--module-dir', self.module_dir, '--peer-dir', self.peer_dir,
                '--stub-dir', self.stub_dir, '--tools-dir', self.tools_dir,
                '--out', out] + list(extra)

    @staticmethod
    def micro_env():
        return child_env(OPENBLAS_NUM_THREADS='1')   # numpy's BLAS: no idle threads

    # -----------------------------------------------------------------------------------
    # 1. instruction counts
    # -----------------------------------------------------------------------------------

    def callgrind(self):
        if os.path.isdir(self.cg_dir):
            shutil.rmtree(self.cg_dir)
        os.makedirs(self.cg_dir)
        procs = []
        for side in ('module', 'interp'):
            out = os.path.join(self.cg_dir, '%s.records' % side)
            cmd = ['valgrind', '--tool=callgrind', '--instr-atstart=no',
                   '--callgrind-out-file=%s' % os.path.join(self.cg_dir, side + '.out')]
            cmd += self.harness(side, 'callgrind', out)
            err = open(os.path.join(self.cg_dir, side + '.log'), 'w')
            procs.append((side, subprocess.Popen(cmd, env=self.micro_env(), stdout=err,
                                                 stderr=subprocess.STDOUT, cwd=TOP), err))
        for side, proc, err in procs:
            if proc.wait() != 0:
                err.close()
                raise SystemExit('bench: callgrind run of the %s side failed; see %s'
                                 % (side, err.name))
            err.close()
        self.load_callgrind()
        self.annotate()

    def load_callgrind(self):
        self.profiles = {}
        self.calls = {}
        for side in ('module', 'interp'):
            self.profiles[side] = cgparse.read_dumps(os.path.join(self.cg_dir, side + '.out'))
            with open(os.path.join(self.cg_dir, side + '.records')) as f:
                for line in f:
                    record = json.loads(line)
                    self.calls[(side, record['label'])] = record['calls']

    def per_call(self, side, label):
        """Ir per call, the empty loop subtracted; the import counts once."""
        profiles = self.profiles[side]
        full = profiles.get(label + '|call')
        if full is None:
            return None
        if label == 'import':
            return full.total
        empty = profiles[label + '|empty']
        return (full.total - empty.total) / self.calls[(side, label)]

    def own_per_call(self, label):
        full = self.profiles['module'].get(label + '|call')
        if full is None:
            return None
        n = 1 if label == 'import' else self.calls[('module', label)]
        return sum(v for k, v in full.self_cost.items()
                   if os.path.basename(k[0]) == 'netfit.so') / n

    def annotate(self):
        """callgrind_annotate of every window, for reading where the instructions go."""
        for side, profiles in self.profiles.items():
            for label, profile in profiles.items():
                if not label.endswith('|call'):
                    continue
                name = '%s-%s.txt' % (side, re.sub(r'[^A-Za-z0-9_]+', '_', label[:-5]).strip('_'))
                with open(os.path.join(self.cg_dir, name), 'w') as out:
                    subprocess.call(['callgrind_annotate', '--inclusive=yes', '--tree=caller',
                                     '--auto=yes', '--show-percs=no', '--threshold=99.9',
                                     profile.path], stdout=out, stderr=subprocess.STDOUT,
                                    cwd=TOP)

    def module_calls(self, label):
        """Calls that netfit.so makes to functions outside it during one window:
        {callee: (calls per method call, inclusive Ir per method call)}."""
        profile = self.profiles['module'].get(label + '|call')
        n = 1 if label == 'import' else self.calls[('module', label)]
        result = {}
        for (caller, callee), (count, cost) in profile.calls.items():
            if os.path.basename(caller[0]) != 'netfit.so':
                continue
            if os.path.basename(callee[0]) == 'netfit.so':
                continue
            got = result.get(callee[1], (0, 0))
            result[callee[1]] = (got[0] + count / n, got[1] + cost / n)
        return result

    def made_by_anyone(self, side, label, functions):
        """Calls of `functions` per method call, whoever makes them."""
        profile = self.profiles[side].get(label + '|call')
        n = self.calls[(side, label)]
        return sum(count for (_, callee), (count, _) in profile.calls.items()
                   if callee[1] in functions) / n

    def own_functions(self, label):
        profile = self.profiles['module'].get(label + '|call')
        n = self.calls[('module', label)]
        rows = [(v / n, short_name(k[1])) for k, v in profile.self_cost.items()
                if os.path.basename(k[0]) == 'netfit.so']
        return sorted(rows, reverse=True)

    # -----------------------------------------------------------------------------------
    # 2, 3. wall time
    # -----------------------------------------------------------------------------------

    def wall(self):
        out = os.path.join(self.work, 'wall.records')
        if self.opts['report_only']:
            return self.load_wall(out)
        if os.path.exists(out):
            os.remove(out)
        for _ in range(self.opts['wall_rounds']):
            for side in ('module', 'interp'):
                subprocess.check_call(
                    self.harness(side, 'wall', out,
                                 ['--repeats', str(self.opts['wall_repeats'])]),
                    env=self.micro_env(), cwd=TOP)
        for _ in range(self.opts['import_runs']):
            for side in ('module', 'interp'):
                subprocess.check_call(self.harness(side, 'import', out), env=self.micro_env(),
                                      cwd=TOP)
        self.load_wall(out)

    def load_wall(self, out):
        self.wall_samples = {}
        with open(out) as f:
            for line in f:
                r = json.loads(line)
                samples = r['per_call'] if 'per_call' in r else [r['seconds']]
                self.wall_samples.setdefault((r['side'], r['label']), []).extend(samples)

    def wall_median(self, side, label):
        samples = self.wall_samples.get((side, label))
        return median(samples) if samples else None

    @staticmethod
    def both_sides(measure):
        """(label, text, target, the module's figure, the peer's) for each row of ROWS that
        `measure(side, label)` has a figure of on both sides."""
        for label, text, target in ROWS:
            mod = measure('module', label)
            peer = measure('interp', label)
            if mod is not None and peer is not None:
                yield label, text, target, mod, peer

    # -----------------------------------------------------------------------------------
    # 4. training
    # -----------------------------------------------------------------------------------

    def training(self):
        self.trainer = training_section.Training(dict(self.opts, peer_dir=self.peer_dir))
        if self.opts['report_only']:
            self.trainer.load()
        else:
            self.trainer.measure()

    # -----------------------------------------------------------------------------------
    # the report
    # -----------------------------------------------------------------------------------

    def report(self):
        lines = []
        add = lines.append
        add('netfit benchmark: %s against its peers' % os.path.relpath(
            os.path.join(self.module_dir, 'netfit.so'), TOP))
        add('machine: %d cores (nproc), %s; %s; %s' % (
            nproc(), cpu_model(), python_version(self.py), tool_version()))
        add('')
        fmt = '  %-38s %13s %13s %6s  %-7s %-6s %10s'
        rule = '  ' + '-' * 100
        add(fmt % ('', 'netfit', 'peer', 'ratio', 'target', '', 'netfit.so'))
        self.verdicts = []
        add('  instructions per call (callgrind Ir, empty loop subtracted); peer: the '
            'interpreted launcher')
        add(rule)
        for label, text, target, mod, peer in self.both_sides(self.per_call):
            ratio = mod / peer
            verdict = judge(ratio, target)
            if verdict == 'missed':
                self.verdicts.append((label, text, ratio, target))
            add(fmt % (text, group(mod), group(peer), '%.2f' % ratio, limit(target), verdict,
                       group(self.own_per_call(label))))
        for label, text, _ in REFERENCES:
            add(fmt % ('  ref: ' + text, group(self.per_call('module', label)), '', '', '', '',
                       ''))
        add('')
        add('  wall time per call (median of %d samples, empty loop subtracted; import: %d '
            'fresh processes each); peer: the interpreted launcher'
            % (self.opts['wall_rounds'] * self.opts['wall_repeats'], self.opts['import_runs']))
        add(rule)
        for label, text, target, mod, peer in self.both_sides(self.wall_median):
            add(fmt % (text, seconds_text(mod), seconds_text(peer), '%.2f' % (mod / peer),
                       limit(target), judge(mod / peer, target), ''))
        add('')
        self.verdicts += self.trainer.report(add, rule)
        add('')
        add('  ratio = netfit / peer; netfit.so = the Ir of the module\'s own code in the '
            'netfit column; ref rows cost the same on both sides:')
        for _, text, long_text in REFERENCES:
            add('    %s: %s' % (text, long_text))
        add('  stand-ins: the recording Caffe stand-in for the import, a native no-op Caffe for '
            'the calls; run(): parse_args and the solver stubbed')
        add('')

        add('Objects that netfit.so makes itself through the C API, per method call '
            '(normal path; target: no string, tuple or code object)')
        cfmt = '  %-36s %8s %8s %8s %16s   %s'
        add(cfmt % ('', 'strings', 'tuples', 'code', 'all tuples*', 'also'))
        for label, text, _ in ROWS:
            if label in ('import', 'run stubbed join'):
                continue
            calls = self.module_calls(label)
            counts = dict((kind, sum(calls.get(f, (0, 0))[0] for f in names))
                          for kind, names in CONSTRUCTORS.items())
            also = []
            dicts = calls.get('PyDict_New', (0, 0))[0]
            if dicts:
                also.append('%s dict%s (PyDict_New)' % (count_text(dicts),
                                                        '' if dicts == 1 else 's'))
            for api in C_STRING_APIS + TUPLE_BUILDING_APIS:
                if api in calls:
                    also.append('%s %s' % (count_text(calls[api][0]), api))
            tuples = '%s / %s' % tuple(
                count_text(self.made_by_anyone(side, label, ('PyTuple_New', 'PyTuple_Pack')))
                for side in ('module', 'interp'))
            add(cfmt % (text, count_text(counts['string']), count_text(counts['tuple']),
                        count_text(counts['code']), tuples, ', '.join(also) or '-'))
        add('  * tuples made per call by anyone (netfit.so and the interpreter), netfit / '
            'interpreted launcher')
        add('  PySys_GetObject makes a temporary "stdout" string inside the interpreter at each '
            'call (the interpreted print does the same,')
        add('  twice per print); PyFile_WriteString makes one only for a stream that is not a '
            'file object.')
        add('')

        # The training section explains its own targets.
        missed = [v for v in self.verdicts if not v[0].startswith('train')]
        if missed:
            add('Where the instructions go, for each missed target')
            for label, text, ratio, target in missed:
                self.where(add, label, text, ratio, target)
            add('  listings: %s/module-*.txt and interp-*.txt (callgrind_annotate --tree=caller '
                '--auto=yes)' % os.path.relpath(self.cg_dir, TOP))
        text = '\n'.join(lines)
        with open(os.path.join(self.work, 'report.txt'), 'w') as f:
            f.write(text + '\n')
        print(text)

    def where(self, add, label, text, ratio, target):
        total = self.per_call('module', label)
        own = self.own_per_call(label)
        peer = self.per_call('interp', label)
        add('  %s: %s Ir per call (ratio %.2f, target %.2f); %s in netfit.so, %s outside' % (
            text.strip(), group(total), ratio, target, group(own), group(total - own)))
        add('    if netfit.so cost nothing: ratio %.2f; the target allows %s Ir per call' % (
            (total - own) / peer, group(target * peer)))
        reference = {'netfit()': 'ref class store_args', '_init_caffe cpu': 'ref noop method',
                     '_init_caffe gpu': 'ref noop method'}.get(label)
        if reference:
            floor = self.per_call('module', reference)
            text_of = dict((ref, long_text) for ref, _, long_text in REFERENCES)
            add('    the interpreter alone spends %s Ir per call on %s (ref row), a ratio of '
                '%.2f by itself' % (group(floor), text_of[reference], floor / peer))
        if label == 'run stubbed':
            join = self.module_calls(label).get('PyEval_EvalCodeEx', (0, 0))[1]
            add('    os.path.join, interpreted on both sides, takes %s Ir of it (PyEval_EvalCodeEx '
                'from call_interpreted); without it the ratio is %.2f (next row)'
                % (group(join), self.per_call('module', 'run stubbed join') /
                   self.per_call('interp', 'run stubbed join')))
        own_rows = self.own_functions(label)[:6]
        add('    in netfit.so: ' + ', '.join('%s %s' % (name, group(v)) for v, name in own_rows))
        calls = sorted(self.module_calls(label).items(), key=lambda kv: -kv[1][1])[:8]
        add('    called from netfit.so (calls, inclusive Ir per method call): ' + ', '.join(
            '%s %sx %s' % (name, count_text(c), group(cost)) for name, (c, cost) in calls))


def short_name(name):
    """A C++ function name without namespaces, return type and parameters."""
    name = name.replace('(anonymous namespace)::', '').replace('netfit::', '')
    depth = 0
    for i, ch in enumerate(name):
        if ch == '<':
            depth += 1
        elif ch == '>':
            depth -= 1
        elif ch == '(' and depth == 0 and i > 0:
            name = name[:i]
            break
        elif ch == ' ' and depth == 0:
            name = name[i + 1:]
            return short_name(name)
    return name


def group(value):
    if value is None:
        return '-'
    return '{:,}'.format(int(round(value)))


def count_text(value):
    if abs(value - round(value)) < 1e-9:
        return '%d' % int(round(value))
    return '%.2f' % value


def seconds_text(value):
    if value >= 1e-3:
        return '%.2f ms' % (value * 1e3)
    return '%.3f us' % (value * 1e6)


def limit(target):
    return '<= %.2f' % target if target is not None else '-'


def judge(ratio, target):
    if target is None:
        return ''
    return 'met' if ratio <= target else 'missed'


def nproc():
    try:
        return int(subprocess.check_output(['nproc']).strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        return multiprocessing.cpu_count()


def cpu_model():
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    return line.split(':', 1)[1].strip()
    except IOError:
        pass
    return 'unknown CPU'


def python_version(py):
    return 'CPython ' + subprocess.check_output(
        [py, '-c', 'import platform; print platform.python_version()']).strip()


def tool_version():
    return subprocess.check_output(['valgrind', '--version']).strip()


def main():
    opts = options(sys.argv[1:])
    bench = Bench(opts)
    started = time.time()
    if opts['report_only']:
        log('the report of the last measurements in %s' % opts['work'])
        bench.load_callgrind()
    else:
        bench.prepare()
        log('instruction counts (callgrind, both sides at once)')
        bench.callgrind()
        log('wall time per call and of the import')
    bench.wall()
    if not opts['report_only']:
        log('training runs')
    bench.training()
    bench.report()
    log('done in %.0f s; report in %s' % (time.time() - started,
                                           os.path.join(opts['work'], 'report.txt')))


if __name__ == '__main__':
    main()
