"""A mistake in a user's files, through netfit and the project's Caffe: each broken input,
made one at a time from a working tree (solver, net, data, weights, Python layer, snapshot
folder, command line), ends netfit-train with exit status 1 and a Python exception that
names the culprit, at the line of `run` where Caffe met it, and leaves the snapshots of
the working training as they were; the project's Caffe tools end with status 1 and the
message. Labels at or above the number of classes are an error before anything is written
out of bounds. A second training on a snapshot prefix that a running one holds fails at
the solver statement, naming the prefix and the process that holds it.

Every case runs in a child process of its own, in a copy of the working tree; the children
of a table run side by side.
"""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

NETFIT_TRAIN = os.path.join(nt.ROOT, '.py27', 'bin', 'netfit-train')
PYLAYERS = os.path.join(nt.FIXTURES, 'pylayers')

# A working net: 12 items of 1x2x2 in an HDF5 file, labels 0 to 2, a dense layer of three
# classes, and an accuracy in the TEST phase.
NET = '''name: "small"
layer {
  name: "data" type: "HDF5Data" top: "data" top: "label"
  hdf5_data_param { source: "%(source)s" batch_size: 4 }
}
layer {
  name: "ip" type: "%(ip_type)s" bottom: "%(ip_bottom)s" top: "ip"
  inner_product_param { num_output: %(classes)s weight_filler { type: "xavier" } }
}
%(extra)s
layer {
  name: "accuracy" type: "Accuracy" bottom: "ip" bottom: "label" top: "accuracy"
  include { phase: TEST }
}
layer { name: "loss" type: "SoftmaxWithLoss" bottom: "ip" bottom: "label" top: "loss" }
'''
NET_FIELDS = dict(source='examples/data/train.txt', ip_type='InnerProduct', ip_bottom='data',
                  classes=3, extra='')

SOLVER = '''net: "%(net)s"
%(test)s
base_lr: 0.1
momentum: 0.9
lr_policy: "%(lr_policy)s"
display: 0
max_iter: %(max_iter)d
snapshot: %(snapshot)d
snapshot_prefix: "%(prefix)s"
snapshot_format: %(format)s
random_seed: 1
%(extra)s
'''
SOLVER_FIELDS = dict(net='examples/net.prototxt', test='test_iter: 1\ntest_interval: 2',
                     lr_policy='fixed', max_iter=4, snapshot=2, prefix='out/run',
                     format='BINARYPROTO', extra='')

# The HDF5 files of the data, written by .py27's h5py in a child (name: (rows of data,
# rows of labels, the datasets written, the largest label)).
H5_CHILD = r'''
import sys
import h5py, numpy as np
path, rows, label_rows, datasets, top = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    sys.argv[4].split(','), int(sys.argv[5])
rng = np.random.RandomState(3)
with h5py.File(path, 'w') as f:
    if 'data' in datasets:
        f['data'] = rng.normal(size=(rows, 1, 2, 2)).astype(np.float32)
    if 'label' in datasets:
        f['label'] = (np.arange(label_rows) % (top + 1)).astype(np.float32)
'''
H5_FILES = {
    'train.h5': (12, 12, 'data,label', 2),
    'no-label.h5': (12, 12, 'data', 2),
    'short-label.h5': (12, 10, 'data,label', 2),
    'label-3.h5': (12, 12, 'data,label', 3),
}


def children(commands, jobs=8):
    """Runs each (argv, cwd) side by side, `jobs` at a time; returns [(status, stdout,
    stderr)] in order."""
    env = dict(os.environ, GLOG_logtostderr='1', OPENBLAS_NUM_THREADS='1',
               PYTHONPATH=os.pathsep.join([nt.BUILD, PYLAYERS]))
    env.setdefault('OMP_NUM_THREADS', '1')
    tool_env = nt.without_sanitizers(env)
    results = []
    for start in range(0, len(commands), jobs):
        started = [subprocess.Popen(argv, cwd=str(cwd),
                                    env=tool_env if argv[0].startswith(nt.CAFFE_PREFIX)
                                    else env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                   for argv, cwd in commands[start:start + jobs]]
        outputs = [child.communicate() for child in started]
        results += [(c.returncode, out, err) for c, (out, err) in zip(started, outputs)]
    return results


def netfit(name, *options):
    return [NETFIT_TRAIN, '--cpu', '1', '--root', 'examples', '--net', name] + list(options)


def write_tree(root, solvers, nets):
    """examples/prototxt/NAME/solver.prototxt for each NAME: fields of `solvers`, and
    examples/NET for each NET: fields of `nets` (the fields over the working ones)."""
    for name, fields in solvers.items():
        root.ensure('examples', 'prototxt', name, dir=True).join('solver.prototxt').write(
            SOLVER % dict(SOLVER_FIELDS, **fields))
    for name, fields in nets.items():
        root.join('examples', name).write(NET % dict(NET_FIELDS, **fields))


def snapshots(folder):
    return dict((p.basename, p.read_binary()) for p in folder.listdir())


@pytest.fixture(scope='module')
def base(tmpdir_factory):
    """The working tree: its data, the net, the solver `good` and its training (the
    snapshots out/run_iter_2 and _4), and weights in weights/: the same net's in HDF5
    (good_iter_4.caffemodel.h5), those of a net of five classes (other_iter_4.caffemodel)
    and those of a net whose layers have other names (renamed_iter_4.caffemodel)."""
    root = tmpdir_factory.mktemp('broken').ensure('base', dir=True)
    data = root.ensure('examples', 'data', dir=True)
    for name, (rows, label_rows, datasets, top) in sorted(H5_FILES.items()):
        subprocess.check_call([nt.PY27, '-c', H5_CHILD, str(data.join(name)), str(rows),
                               str(label_rows), datasets, str(top)])
    for name, text in [('train.txt', 'examples/data/train.h5\n'), ('empty.txt', ''),
                       ('missing-h5.txt', 'examples/data/none.h5\n'),
                       ('not-h5.txt', 'examples/data/train.txt\n')] + [
            (h5[:-3] + '.txt', 'examples/data/%s\n' % h5) for h5 in H5_FILES]:
        data.join(name).write(text)
    root.ensure('out', dir=True)
    root.ensure('weights', dir=True)
    write_tree(root, {
        'good': {},
        'good-h5': dict(prefix='weights/good', format='HDF5'),
        'other': dict(net='examples/other.prototxt', prefix='weights/other'),
        'renamed': dict(net='examples/renamed.prototxt', prefix='weights/renamed'),
    }, {
        'net.prototxt': {},
        'other.prototxt': dict(classes=5),
        'renamed.prototxt': {},
    })
    renamed = root.join('examples', 'renamed.prototxt')
    renamed.write(renamed.read().replace('name: "ip"', 'name: "fc"'))
    results = children([(netfit(name), root) for name in ('good', 'good-h5', 'other',
                                                           'renamed')])
    for status, _, err in results:
        assert status == 0, err[-3000:]
    assert sorted(root.join('out').listdir()) == sorted(
        root.join('out', 'run_iter_%d.%s' % (n, ext)) for n in (2, 4)
        for ext in ('caffemodel', 'solverstate'))
    return root


def copy_tree(base, tmpdir, label):
    work = tmpdir.join(label)
    shutil.copytree(str(base), str(work), symlinks=True)
    return work


SOLVER_PATH = 'examples/prototxt/%s/solver.prototxt'
WEIGHTS = "Copying the trained layers from "
# The statements of `run` where the cases fail.
AT_SOLVER, AT_WEIGHTS, AT_STEP, AT_MODE = (
    'caffe.SGDSolver', 'solver.net.copy_from', 'solver.step', 'self._init_caffe()')


def net_file(label, text):
    return {'examples/%s.prototxt' % label: text}


def broken_net(**fields):
    return NET % dict(NET_FIELDS, **fields)


# (group, label, what the case changes: solver fields, files {path: text, or None for a
# folder}, netfit options; the exception, the parts of its message, the statement)
# Every solver is SOLVER over the working one's fields; `net` names the case's own net.
CASES = [
    # The solver definition.
    ('solver', 'empty-solver', None, {SOLVER_PATH % 'empty-solver': ''}, (),
     'ValueError', ['The solver definition %s is empty' % (SOLVER_PATH % 'empty-solver'),
                    'names no train net'], AT_SOLVER),
    ('solver', 'folder-solver', None, {SOLVER_PATH % 'folder-solver': None}, (),
     'IOError', ['[Errno 21] Is a directory', "'%s'" % (SOLVER_PATH % 'folder-solver')],
     AT_SOLVER),
    ('solver', 'two-types', dict(extra='type: "SGD"\nsolver_type: SGD'), {}, (),
     'RuntimeError', ['solver_type field (enum) and new type field (string) cannot be both',
                      'in the solver definition "%s"' % (SOLVER_PATH % 'two-types')],
     AT_SOLVER),
    ('solver', 'adagrad-momentum', dict(extra='type: "AdaGrad"'), {}, (),
     'RuntimeError', ['Momentum cannot be used with AdaGrad'], AT_SOLVER),
    ('solver', 'step-without-stepsize', dict(lr_policy='step'), {}, (),
     'RuntimeError', ['stepsize'], AT_STEP),
    ('solver', 'missing-net', dict(net='examples/none.prototxt'), {}, (),
     'IOError', ['[Errno 2] No such file or directory (cannot open the net definition, '
                 'relative to the working directory {cwd}', "'examples/none.prototxt'"],
     AT_SOLVER),
    # The net definition.
    ('net', 'syntax', dict(net='examples/syntax.prototxt'),
     net_file('syntax', broken_net().replace('top: "ip"\n', 'top: "ip"\n}}\n', 1)), (),
     'ValueError', ['Could not parse the net definition examples/syntax.prototxt'],
     AT_SOLVER),
    ('net', 'unknown-type', dict(net='examples/unknown-type.prototxt'),
     net_file('unknown-type', broken_net(ip_type='InnerProducts')), (),
     'RuntimeError', ['Unknown layer type: InnerProducts', 'in layer "ip"',
                      'in the net definition "examples/unknown-type.prototxt"'], AT_SOLVER),
    ('net', 'unknown-bottom', dict(net='examples/unknown-bottom.prototxt'),
     net_file('unknown-bottom', broken_net(ip_bottom='dta')), (),
     'RuntimeError', ["Unknown bottom blob 'dta' (layer 'ip', bottom index 0)"], AT_SOLVER),
    ('net', 'duplicate-top', dict(net='examples/duplicate-top.prototxt'),
     net_file('duplicate-top', broken_net(extra='''layer {
  name: "ip-again" type: "InnerProduct" bottom: "data" top: "ip"
  inner_product_param { num_output: 3 }
}''')), (),
     'RuntimeError', ["Top blob 'ip' produced by multiple sources",
                      'in layer "ip-again" (InnerProduct)'], AT_SOLVER),
    ('net', 'no-outputs', dict(net='examples/no-outputs.prototxt'),
     net_file('no-outputs', broken_net(classes=0)), (),
     'RuntimeError', ['in layer "ip" (InnerProduct)'], AT_SOLVER),
    ('net', 'kernel-too-large', dict(net='examples/kernel.prototxt'),
     net_file('kernel', broken_net(ip_bottom='conv').replace('layer {\n  name: "ip"', '''layer {
  name: "conv" type: "Convolution" bottom: "data" top: "conv"
  convolution_param { num_output: 2 kernel_size: 3 }
}
layer {
  name: "ip"''')), (),
     'RuntimeError', ['in layer "conv" (Convolution)'], AT_SOLVER),
    ('net', 'empty-net', dict(net='examples/empty.prototxt'), net_file('empty', ''), (),
     'ValueError', ['The train net has no layers',
                    'in the net definition "examples/empty.prototxt"'], AT_SOLVER),
    # The data.
    ('data', 'missing-list', dict(net='examples/missing-list.prototxt'),
     net_file('missing-list', broken_net(source='examples/data/none.txt')), (),
     'IOError', ['[Errno 2] No such file or directory (cannot open the list of HDF5 files',
                 "'examples/data/none.txt'", 'in layer "data" (HDF5Data)'], AT_SOLVER),
    ('data', 'empty-list', dict(net='examples/empty-list.prototxt'),
     net_file('empty-list', broken_net(source='examples/data/empty.txt')), (),
     'RuntimeError', ['Must have at least 1 HDF5 filename listed in examples/data/empty.txt'],
     AT_SOLVER),
    ('data', 'missing-h5', dict(net='examples/missing-h5.prototxt'),
     net_file('missing-h5', broken_net(source='examples/data/missing-h5.txt')), (),
     'IOError', ['[Errno 2] No such file or directory (cannot open the HDF5 data file',
                 "'examples/data/none.h5'"], AT_SOLVER),
    ('data', 'not-h5', dict(net='examples/not-h5.prototxt'),
     net_file('not-h5', broken_net(source='examples/data/not-h5.txt')), (),
     'RuntimeError', ['not an HDF5 file',
                      'in the HDF5 data file "examples/data/train.txt"'], AT_SOLVER),
    ('data', 'no-label-dataset', dict(net='examples/no-label.prototxt'),
     net_file('no-label', broken_net(source='examples/data/no-label.txt')), (),
     'RuntimeError', ['Failed to find HDF5 dataset label',
                      'in the HDF5 data file "examples/data/no-label.h5"'], AT_SOLVER),
    ('data', 'short-labels', dict(net='examples/short.prototxt'),
     net_file('short', broken_net(source='examples/data/short-label.txt')), (),
     'RuntimeError', ['The dataset label has 10 rows, the dataset data 12',
                      'in the HDF5 data file "examples/data/short-label.h5"'], AT_SOLVER),
    ('data', 'missing-lmdb', dict(net='examples/lmdb.prototxt'),
     net_file('lmdb', broken_net().replace(
         'type: "HDF5Data" top: "data" top: "label"\n'
         '  hdf5_data_param { source: "examples/data/train.txt" batch_size: 4 }',
         'type: "Data" top: "data" top: "label"\n'
         '  data_param { source: "examples/data/none-lmdb" backend: LMDB batch_size: 4 }')),
     (), 'IOError', ['[Errno 2] No such file or directory (cannot open the LMDB',
                     "'examples/data/none-lmdb'"], AT_SOLVER),
    # Labels at or above the number of classes: in the training's loss, and in the test
    # pass before it (its accuracy comes first).
    ('data', 'label-out-of-range', dict(net='examples/label-3.prototxt', test=''),
     net_file('label-3', broken_net(source='examples/data/label-3.txt')), (),
     'RuntimeError', ['softmax_loss_layer.cpp:', 'The label 3 of item 3 is outside [0, 3), '
                      'the classes of its input',
                      'in the forward pass of layer "loss" (SoftmaxWithLoss)'], AT_STEP),
    ('data', 'label-out-of-range-in-test', dict(net='examples/label-3.prototxt'),
     net_file('label-3', broken_net(source='examples/data/label-3.txt')), (),
     'RuntimeError', ['accuracy_layer.cpp:', 'The label 3 of item 3 is outside [0, 3)',
                      'in the forward pass of layer "accuracy" (Accuracy)'], AT_STEP),
    # The weights.
    ('weights', 'weights-of-another-net', None, {}, ('--weights',
                                                     'weights/other_iter_4.caffemodel'),
     'RuntimeError', ["Cannot copy param 0 weights from layer 'ip'; shape mismatch",
                      'in the weights file "weights/other_iter_4.caffemodel"'], AT_WEIGHTS),
    ('weights', 'weights-renamed', None, {}, ('--weights', 'weights/renamed_iter_4.caffemodel'),
     'RuntimeError', ['None of the weights fits the net small',
                      'they hold the layers data, fc, loss',
                      'its layers with weights: ip'], AT_WEIGHTS),
    ('weights', 'weights-empty', None, {'weights/empty.caffemodel': ''},
     ('--weights', 'weights/empty.caffemodel'),
     'RuntimeError', ['None of the weights fits the net small: they hold no layer',
                      'in the weights file "weights/empty.caffemodel"'], AT_WEIGHTS),
    ('weights', 'weights-h5-truncated', None, {'weights/cut.caffemodel.h5': 'TRUNCATED'},
     ('--weights', 'weights/cut.caffemodel.h5'),
     'ValueError', ['Could not parse the weights file weights/cut.caffemodel.h5'],
     AT_WEIGHTS),
    ('weights', 'weights-h5-not-hdf5', None, {'weights/text.caffemodel.h5': 'not HDF5\n'},
     ('--weights', 'weights/text.caffemodel.h5'),
     'ValueError', ['Could not parse the weights file weights/text.caffemodel.h5'],
     AT_WEIGHTS),
    # A Python layer.
    ('python layer', 'python-layer-reshape', dict(net='examples/python.prototxt'),
     net_file('python', broken_net().replace(
         'type: "HDF5Data" top: "data" top: "label"\n'
         '  hdf5_data_param { source: "examples/data/train.txt" batch_size: 4 }',
         'type: "Python" top: "data" top: "label"\n'
         '  python_param { module: "netfit_pylayers" layer: "MislabelledData" }')),
     (), 'RuntimeError', ['(8 vs. 9) The data and label should have the same first '
                          'dimension', 'in layer "loss" (SoftmaxWithLoss)'], AT_SOLVER),
    # The snapshot folder.
    ('snapshot folder', 'missing-folder', dict(prefix='nowhere/run'), {}, (),
     'IOError', ['[Errno 2] No such file or directory (cannot write to the snapshot prefix, '
                 'relative to the working directory {cwd}', "'nowhere/run'"], AT_SOLVER),
    ('snapshot folder', 'folder-is-a-file', dict(prefix='examples/net.prototxt/run'), {}, (),
     'IOError', ['[Errno 20] Not a directory (cannot write to the snapshot prefix',
                 "'examples/net.prototxt/run'"], AT_SOLVER),
    # sysfs lets nobody, root included, create a file.
    ('snapshot folder', 'unwritable-folder', dict(prefix='/sys/run'), {}, (),
     'IOError', ['[Errno 13] Permission denied (cannot write to the snapshot prefix)',
                 "'/sys/run'"], AT_SOLVER),
    # The command line: GPU mode on this CPU-only build.
    ('command line', 'gpu-mode', None, {}, ('--cpu', '0'),
     'RuntimeError', ['Cannot use GPU in CPU-only Caffe'], AT_MODE),
]


def prepare(work, label, solver, files):
    if solver is not None:
        write_tree(work, {label: solver}, {})
    elif not any(path.startswith('examples/prototxt/') for path in files):
        write_tree(work, {label: {}}, {})
    for path, text in files.items():
        target = work.join(path)
        if text is None:
            target.ensure(dir=True)
        elif text == 'TRUNCATED':
            whole = work.join('weights', 'good_iter_4.caffemodel.h5').read_binary()
            target.write_binary(whole[:len(whole) // 2])
        else:
            target.ensure().write(text)


@pytest.fixture(scope='module')
def broken_runs(base, tmpdir_factory):
    """Every case of CASES through netfit-train, each in a copy of the working tree:
    {label: (tree, status, stdout, stderr)}."""
    tmpdir = tmpdir_factory.mktemp('cases')
    trees = []
    for _, label, solver, files, options, _, _, _ in CASES:
        work = copy_tree(base, tmpdir, label)
        prepare(work, label, solver, files)
        trees.append((label, work, options))
    results = children([(netfit(label, *options), work) for label, work, options in trees])
    return dict((label, (work,) + result)
                for (label, work, _), result in zip(trees, results))


def traceback_entries(err):
    return re.findall(r'(?m)^  File "([^"]+)", line (\d+), in (\S+)$', err)


@pytest.mark.parametrize('group, label, solver, files, options, exc_type, parts, statement',
                         CASES, ids=['%s: %s' % (c[0], c[1]) for c in CASES])
def test_a_broken_input_is_an_exception_at_its_statement(
        base, broken_runs, group, label, solver, files, options, exc_type, parts, statement):
    work, status, out, err = broken_runs[label]
    assert status == 1, err[-3000:]
    last = err.rstrip().splitlines()[-1]
    assert last.startswith(exc_type + ': '), err[-3000:]
    for part in parts:
        assert part.format(cwd=str(work)) in last, last
    assert 'Check failure stack trace' not in err and 'Check failed' not in last[:20]
    entries = traceback_entries(err)
    if statement == AT_MODE:
        # _init_caffe's entry under run's.
        assert entries[-2:] == [
            (nt.SOURCE_FILE, str(nt.line('run', statement)), 'netfit.netfit.run'),
            (nt.SOURCE_FILE, str(nt.line('_init_caffe', 'caffe.set_device')),
             'netfit.netfit._init_caffe')], err[-3000:]
    else:
        assert entries[-1] == (nt.SOURCE_FILE, str(nt.line('run', statement)),
                               'netfit.netfit.run'), err[-3000:]
    assert 'Called with args:' in out
    # The working training's snapshots, byte for byte, and nothing else (no lock left).
    assert snapshots(work.join('out')) == snapshots(base.join('out'))


def test_the_weights_that_fit_are_named_in_the_log(base, tmpdir):
    """Weights of which some fit: the log names the layers that received weights and
    those that keep their initial ones."""
    work = copy_tree(base, tmpdir, 'partial')
    write_tree(work, {'partial': dict(net='examples/partial.prototxt', prefix='out/partial')},
               {'partial.prototxt': dict(extra='''layer {
  name: "extra" type: "InnerProduct" bottom: "data" top: "extra"
  inner_product_param { num_output: 2 }
}''')})
    ((status, _, err),) = children([(netfit('partial', '--weights',
                                            'weights/good_iter_4.caffemodel.h5'), work)])
    assert status == 0, err[-3000:]
    assert re.search(r'\] Copied the weights of the layers ip$', err, re.M), err[-3000:]
    assert re.search(r'\] Layers whose weights stay as initialised: extra$', err, re.M)


# ---------------------------------------------------------------------------------------
# Caffe's tools
# ---------------------------------------------------------------------------------------

# (label, the tool's arguments, what its fatal line says)
TOOL_CASES = [
    ('train-syntax', ['train', '--solver=' + SOLVER_PATH % 'syntax'],
     'upgrade_proto.cpp', 'Could not parse the net definition examples/syntax.prototxt'),
    ('train-missing-net', ['train', '--solver=' + SOLVER_PATH % 'missing-net'],
     'io.cpp', 'Cannot open the net definition examples/none.prototxt: No such file or '
     'directory (relative to the working directory {cwd})'),
    ('train-label-out-of-range', ['train', '--solver=' + SOLVER_PATH % 'label-out-of-range'],
     'softmax_loss_layer.cpp', 'The label 3 of item 3 is outside [0, 3)'),
    ('train-weights-empty', ['train', '--solver=' + SOLVER_PATH % 'weights-empty',
                             '--weights=weights/empty.caffemodel'],
     'net.cpp', 'None of the weights fits the net small: they hold no layer'),
    ('test-weights-other', ['test', '--model=examples/net.prototxt',
                            '--weights=weights/other_iter_4.caffemodel', '--iterations=1'],
     'net.cpp', "Cannot copy param 0 weights from layer 'ip'; shape mismatch"),
    ('time-unknown-type', ['time', '--model=examples/unknown-type.prototxt',
                           '--iterations=1'],
     'layer_factory.hpp', 'Unknown layer type: InnerProducts'),
]


def test_the_tools_end_with_status_1_and_the_message(base, broken_runs, tmpdir):
    commands = []
    for label, args, _, _ in TOOL_CASES:
        case = label.split('-', 1)[1]
        tree = broken_runs[case][0] if case in broken_runs else base
        work = copy_tree(tree, tmpdir, label)
        commands.append(([nt.caffe_tool()] + args, work))
    commands.append(([nt.caffe_tool('upgrade_net_proto_text'), 'examples/none.prototxt',
                      'out/upgraded.prototxt'], base))
    results = children(commands)
    expected = [(file, text) for _, _, file, text in TOOL_CASES] + [
        ('io.cpp', 'Cannot open the net definition examples/none.prototxt')]
    for (argv, work), (status, _, err), (file, text) in zip(commands, results, expected):
        assert status == 1, (argv, err[-3000:])
        fatal = [l for l in err.splitlines() if l.startswith('F')]
        assert len(fatal) == 1, (argv, err[-3000:])
        assert re.match(r'F\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ %s:\d+\] ' % re.escape(file),
                        fatal[0]), fatal[0]
        assert text.format(cwd=str(work)) in fatal[0], fatal[0]
        assert 'Check failure stack trace' not in err


# ---------------------------------------------------------------------------------------
# One training per snapshot prefix
# ---------------------------------------------------------------------------------------

def wait_for_lock(work, prefix, child, seconds=120):
    """The process id in PREFIX.lock once the holder has written it (the holder must not
    have ended)."""
    lock = work.join(prefix + '.lock')
    deadline = time.time() + seconds
    while time.time() < deadline:
        assert child.poll() is None, child.communicate()[1][-3000:]
        if lock.check() and lock.read().strip():
            return int(lock.read())
        time.sleep(0.05)
    raise AssertionError('%s never held %s' % (child.pid, lock))


# (holder, second): which tool holds the prefix, which one is refused.
HOLDERS = [('netfit', 'netfit'), ('caffe', 'netfit'), ('netfit', 'caffe')]


def test_a_second_training_on_a_held_prefix_fails_at_the_solver(base, tmpdir):
    env = dict(os.environ, GLOG_logtostderr='1', PYTHONPATH=nt.BUILD)
    env.setdefault('OMP_NUM_THREADS', '1')
    holders = []
    for holder, second in HOLDERS:
        work = copy_tree(base, tmpdir, '%s-%s' % (holder, second))
        write_tree(work, {'long': dict(max_iter=100000000, snapshot=0), 'again': {}}, {})
        argv = netfit('long') if holder == 'netfit' else [
            nt.caffe_tool(), 'train', '--solver=' + SOLVER_PATH % 'long']
        holders.append((work, second, subprocess.Popen(
            argv, cwd=str(work), env=env if holder == 'netfit' else nt.without_sanitizers(env),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    try:
        pids = [wait_for_lock(work, 'out/run', child) for work, _, child in holders]
        results = children([(netfit('again') if second == 'netfit' else
                             [nt.caffe_tool(), 'train', '--solver=' + SOLVER_PATH % 'again'],
                             work) for work, second, _ in holders])
        for (work, second, child), pid, (status, _, err) in zip(holders, pids, results):
            # The process that holds the lock wrote its own id: the wrapper of caffe
            # execs the tool.
            assert pid == child.pid
            message = 'The snapshot prefix out/run is in use by process %d' % pid
            assert status == 1, err[-3000:]
            if second == 'netfit':
                assert err.rstrip().splitlines()[-1].startswith('RuntimeError: '), err[-3000:]
                assert message in err.rstrip().splitlines()[-1]
                assert traceback_entries(err)[-1] == (
                    nt.SOURCE_FILE, str(nt.line('run', AT_SOLVER)), 'netfit.netfit.run')
            else:
                assert [l for l in err.splitlines() if l.startswith('F')
                        and 'snapshot_lock.cpp' in l and message in l], err[-3000:]
            # The refused training wrote nothing: the holder's lock and the earlier
            # snapshots are all there is.
            assert sorted(snapshots(work.join('out'))) == sorted(
                list(snapshots(base.join('out'))) + ['run.lock'])
    finally:
        for _, _, child in holders:
            if child.poll() is None:
                child.kill()
            child.communicate()
    # Released by the kernel when the holder ends, however it ends (SIGKILL leaves the
    # file, unlocked): the next training takes the prefix and removes the file.
    results = children([(netfit('again'), work) for work, _, _ in holders])
    for (work, _, child), (status, _, err) in zip(holders, results):
        assert child.returncode == -signal.SIGKILL
        assert status == 0, err[-3000:]
        assert 'run.lock' not in snapshots(work.join('out'))
