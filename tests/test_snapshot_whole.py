"""A snapshot's files are whole or absent, through the real Caffe (the project's build).

A write that cannot be completed (here the file-size limit of the training's process,
RLIMIT_FSIZE with SIGXFSZ ignored, which fails a write as a full disk or a quota does)
leaves no file of that snapshot's name and no temporary file, leaves the earlier
snapshots as they were, and ends netfit-train with the IOError that names the file (the
project's `caffe train` with its message; a step stopped by a signal handler raises the
IOError of its stop snapshot). A process killed while it writes snapshots leaves only
snapshot files that load. Written without a fault, the snapshots are the bytes that
Debian's unpatched libcaffe writes.

Every training runs in a child process; waits are bounded generously and only guard
against a hang.
"""
import errno
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import time

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

FIXED_CLOCK = os.path.join(nt.BUILD, 'test-support', 'netfit_fixed_clock.so')
# Debian's own build of Caffe (libcaffe1, which nt.DEBIAN_CAFFE runs), without the
# project's patches.
DEBIAN_LIBCAFFE = '/usr/lib/x86_64-linux-gnu/libcaffe.so.1.0.0'

# (weights, solver state) of each snapshot format.
FORMATS = {'BINARYPROTO': ('.caffemodel', '.solverstate'),
           'HDF5': ('.caffemodel.h5', '.solverstate.h5')}

# The solver state names its weights file: a prefix this long (fourteen directories of 250
# characters) makes the state larger than the weights in both formats, so that a limit
# between the two sizes lets the weights be written and stops the state.
DEEP_PREFIX = os.path.join(*(['d' * 250] * 14 + ['s']))

SOLVER = '''net: "net.prototxt"
base_lr: 0.01
momentum: 0.9
lr_policy: "fixed"
max_iter: %(max_iter)d
snapshot: %(snapshot)d
snapshot_prefix: "%(prefix)s"
snapshot_format: %(format)s
solver_mode: CPU
random_seed: 1
'''

BOUND = 120

# Loads snapshots with the project's Caffe, in a child of its own (a file that does not
# parse may abort it): each weights file into the test net, whose parameters must then be
# the values that the file holds, read without Caffe (protobuf or h5py); each solver state
# into a solver, which reads its weights too, with the iteration of its name.
LOADER = r'''
import json, re, sys
import numpy as np
import caffe
from caffe.proto import caffe_pb2
caffe.set_mode_cpu()
net_file, solver_file = sys.argv[1:3]

def held(path):
    if path.endswith('.h5'):
        import h5py
        with h5py.File(path, 'r') as f:
            return dict(((layer, int(i)), np.array(f['data'][layer][i]).ravel())
                        for layer in f['data'] for i in f['data'][layer])
    net = caffe_pb2.NetParameter()
    with open(path, 'rb') as f:
        net.ParseFromString(f.read())
    return dict(((l.name, i), np.array(b.data, dtype=np.float32))
                for l in net.layer for i, b in enumerate(l.blobs))

report = {}
for path in sys.argv[3:]:
    iteration = int(re.search(r'_iter_(\d+)\.', path).group(1))
    if '.caffemodel' in path:
        values = held(path)
        net = caffe.Net(net_file, caffe.TEST, weights=path)
        loaded = dict(((name, i), blob.data.ravel()) for name, blobs in net.params.items()
                      for i, blob in enumerate(blobs))
        assert set(values) == set(loaded), (path, sorted(values), sorted(loaded))
        assert all(np.array_equal(values[k], loaded[k]) for k in values), path
        report[path] = 'weights'
    else:
        solver = caffe.SGDSolver(solver_file)
        solver.restore(path)
        assert solver.iter == iteration, (path, solver.iter)
        report[path] = 'state'
sys.stdout.write('LOADED ' + json.dumps(report) + '\n')
'''


def child_env(**extra):
    return nt.child_env([nt.BUILD], **dict(dict(GLOG_minloglevel='1'), **extra))


def file_size_limit(limit):
    """A preexec_fn: the child's files may not grow beyond ``limit`` bytes, and a write
    beyond it fails with EFBIG instead of ending the process."""
    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    return limit_files


def netfit_train(tree, net, preexec_fn=None):
    """Runs netfit-train on TREE/models/prototxt/NET in TREE; its output goes to pipes,
    which no file-size limit reaches. Returns (exit status, stderr)."""
    child = subprocess.Popen([nt.NETFIT_TRAIN, '--cpu', '1', '--root', 'models', '--net', net],
                             cwd=str(tree), env=child_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    _, err = child.communicate()
    return child.returncode, err.decode('utf-8', 'replace')


def write_solver(tree, net, **fields):
    tree.ensure('models', 'prototxt', net, 'solver.prototxt').write(SOLVER % fields)
    return str(tree.join('models', 'prototxt', net, 'solver.prototxt'))


def load(tree, solver, paths, net='net.prototxt'):
    """Loads the snapshot files PATHS (relative to TREE) with LOADER; returns its report."""
    child = subprocess.Popen([nt.PY27, '-c', LOADER, net, solver] + list(paths),
                             cwd=str(tree), env=child_env(GLOG_minloglevel='2'),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, ('the snapshots did not load', paths, err[-3000:])
    (line,) = [l for l in out.decode().splitlines() if l.startswith('LOADED ')]
    return json.loads(line[len('LOADED '):])


def contents(directory):
    """{name: bytes} of the files in DIRECTORY."""
    return dict((name, open(os.path.join(directory, name), 'rb').read())
                for name in os.listdir(directory))


def last_module_entry(stderr):
    entries = re.findall(r'(?m)^  File "([^"]+)", line (\d+), in (\S+)$', stderr)
    assert entries, stderr[-3000:]
    name, line, where = entries[-1]
    return name, int(line), where


@pytest.fixture(scope='module')
def installed_launcher():
    for path in (nt.NETFIT_TRAIN, nt.MODULE_SO):
        if not os.path.exists(path):
            pytest.fail('%s is missing: run make build py27-install caffe-deps' % path,
                        pytrace=False)
    nt.require_py27_import('caffe')


@pytest.fixture(scope='module', params=sorted(FORMATS))
def earlier(request, tmpdir_factory, installed_launcher):
    """(format, tree): a tree whose snapshot directory holds the snapshots of iterations
    1 and 2 in FORMAT, written by netfit-train without a limit; models/prototxt/earlier
    is their solver definition."""
    fmt = request.param
    tree = tmpdir_factory.mktemp('earlier-' + fmt.lower())
    tree.join('net.prototxt').write(nt.TINY_NET)
    os.makedirs(str(tree.join(os.path.dirname(DEEP_PREFIX))))
    write_solver(tree, 'earlier', max_iter=2, snapshot=1, prefix=DEEP_PREFIX, format=fmt)
    status, err = netfit_train(tree, 'earlier')
    assert status == 0, err[-3000:]
    return fmt, tree


def copy_of(earlier, tmpdir):
    """(format, tree, snapshot directory, {name: bytes} of its files) of a copy of the
    tree of `earlier` in TMPDIR."""
    fmt, earlier_tree = earlier
    tree = tmpdir.join('tree')
    shutil.copytree(str(earlier_tree), str(tree))
    directory = os.path.join(str(tree), os.path.dirname(DEEP_PREFIX))
    return fmt, tree, directory, contents(directory)


def snapshot_names(iteration, fmt):
    return [os.path.basename(DEEP_PREFIX) + '_iter_%d%s' % (iteration, ext)
            for ext in FORMATS[fmt]]


# (the file whose write fails, the solver's snapshot period, run's line of the failure).
# Iteration 3 is the first snapshot of each run: the step's own when the period is 3,
# the end snapshot that run asks for after the step when there is no period.
FAULTS = [
    ('weights', 3, 52),
    ('state', 3, 52),
    ('weights', 0, 53),
]


@pytest.mark.parametrize('failing, period, line', FAULTS,
                         ids=['weights', 'solver-state', 'end-snapshot'])
def test_a_snapshot_that_cannot_be_written_whole_leaves_nothing(earlier, tmpdir, failing,
                                                                period, line):
    fmt, tree, directory, before = copy_of(earlier, tmpdir)
    weights, state = snapshot_names(2, fmt)
    assert sorted(before) == sorted(snapshot_names(1, fmt) + snapshot_names(2, fmt))
    assert len(before[state]) > len(before[weights])
    # Iteration 3's files are as large as iteration 2's: the limit stops the weights, or
    # lets them be written (exactly their size) and stops the state.
    limit = len(before[weights]) - (1 if failing == 'weights' else 0)

    write_solver(tree, 'failing', max_iter=3, snapshot=period, prefix=DEEP_PREFIX, format=fmt)
    status, err = netfit_train(tree, 'failing', preexec_fn=file_size_limit(limit))

    failed = DEEP_PREFIX + '_iter_3' + FORMATS[fmt][0 if failing == 'weights' else 1]
    assert status == 1, err[-3000:]
    assert err.rstrip().splitlines()[-1] == "IOError: [Errno %d] %s: '%s'" % (
        errno.EFBIG, os.strerror(errno.EFBIG), failed)
    assert last_module_entry(err) == ('netfit.py', line, 'netfit.netfit.run')
    # Nothing of iteration 3 (no temporary file either), the earlier files byte for byte.
    assert contents(directory) == before
    solver = str(tree.join('models', 'prototxt', 'earlier', 'solver.prototxt'))
    paths = [os.path.join(os.path.dirname(DEEP_PREFIX), name) for name in sorted(before)]
    assert sorted(load(tree, solver, paths).values()) == ['state', 'state', 'weights', 'weights']


def test_caffe_train_writes_snapshots_whole_too(earlier, tmpdir):
    """The project's `caffe train` writes through the same library: the failed snapshot
    leaves nothing; the tool ends on the uncaught exception, with its message."""
    fmt, tree, directory, before = copy_of(earlier, tmpdir)
    weights, _ = snapshot_names(2, fmt)
    solver = write_solver(tree, 'failing', max_iter=3, snapshot=3, prefix=DEEP_PREFIX,
                          format=fmt)
    child = subprocess.Popen([nt.caffe_tool(), 'train', '--solver=' + solver], cwd=str(tree),
                             env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=file_size_limit(len(before[weights]) - 1))
    _, err = child.communicate()
    assert child.returncode == -signal.SIGABRT, err[-3000:]
    assert 'what():  Cannot write %s: %s\n' % (
        DEEP_PREFIX + '_iter_3' + FORMATS[fmt][0], os.strerror(errno.EFBIG)) in err
    assert contents(directory) == before


# A step stopped by a signal handler that raises (as Ctrl-C does) writes the stop's
# snapshot; here the file-size limit stops it. The write's IOError leaves the step in place
# of the handler's exception, and the solver stays usable: a step trains on and, with the
# limit lifted, a snapshot is written.
STOPPED_STEP = r"""
import json, os, resource, signal, sys
import caffe
limit = int(sys.argv[2])
caffe.set_mode_cpu()
solver = caffe.SGDSolver(sys.argv[1])
def stop(signum, frame):
    if solver.iter > 0:
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt
signal.signal(signal.SIGALRM, stop)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
report = {}
try:
    solver.step(100000000)
except BaseException as exc:
    report.update(raised=type(exc).__name__, args=list(exc.args), filename=exc.filename)
report['stopped'] = solver.iter
report['left'] = sorted(os.listdir('out'))
solver.step(2)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
solver.snapshot()
report['after'] = solver.iter
report['written'] = sorted(os.listdir('out'))
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


@pytest.mark.parametrize('fmt', sorted(FORMATS))
def test_a_stop_snapshot_that_fails_raises_from_step(fmt, tmpdir, installed_launcher):
    tmpdir.join('net.prototxt').write(nt.TINY_NET)
    tmpdir.ensure_dir('out')
    solver = write_solver(tmpdir, 'stop', max_iter=100000000, snapshot=0, prefix='out/s',
                          format=fmt)
    child = subprocess.Popen([nt.PY27, '-c', STOPPED_STEP, solver, '100'], cwd=str(tmpdir),
                             env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, err[-3000:]
    (line,) = [l for l in out.decode().splitlines() if l.startswith('REPORT ')]
    report = json.loads(line[len('REPORT '):])
    stopped = report['stopped']
    failed = 'out/s_iter_%d%s' % (stopped, FORMATS[fmt][0])
    assert report['raised'] == 'IOError'
    assert report['args'] == [errno.EFBIG, os.strerror(errno.EFBIG)]
    assert report['filename'] == failed
    assert report['left'] == []
    assert report['after'] == stopped + 2
    assert report['written'] == sorted('s_iter_%d%s' % (stopped + 2, ext)
                                       for ext in FORMATS[fmt])


# A net of one dense layer on generated data, as the tiny net, with 4096 inputs and 64
# units: 1 MB of weights, so that a kill often lands while a snapshot is being written.
WIDE_NET = nt.TINY_NET.replace('dim: 8 dim: 3', 'dim: 8 dim: 4096').replace(
    'num_output: 2', 'num_output: 64')

# The moments of the kills: after the first few snapshots, and then after these delays.
KILL_DELAYS = [0, 0.001, 0.003, 0.007, 0.013, 0.021, 0.034, 0.055]


@pytest.mark.parametrize('fmt', sorted(FORMATS))
def test_a_killed_training_leaves_only_snapshots_that_load(fmt, tmpdir, installed_launcher):
    tmpdir.join('net.prototxt').write(WIDE_NET)
    paths = []
    devnull = open(os.devnull, 'w')
    for round_, delay in enumerate(KILL_DELAYS):
        prefix = 'out/r%d/k' % round_
        tmpdir.ensure_dir('out', 'r%d' % round_)
        write_solver(tmpdir, 'r%d' % round_, max_iter=100000000, snapshot=1, prefix=prefix,
                     format=fmt)
        child = subprocess.Popen(
            [nt.NETFIT_TRAIN, '--cpu', '1', '--root', 'models', '--net', 'r%d' % round_],
            cwd=str(tmpdir), env=child_env(GLOG_minloglevel='2'), stdout=devnull,
            stderr=subprocess.STDOUT)
        directory = tmpdir.join('out', 'r%d' % round_)
        # Wait for the (round % 3 + 1)-th snapshot's weights, then for the delay.
        wanted = prefix.split('/')[-1] + '_iter_%d%s' % (round_ % 3 + 1, FORMATS[fmt][0])
        deadline = time.time() + BOUND
        while not directory.join(wanted).exists():
            assert child.poll() is None, 'the training ended (status %s)' % child.returncode
            assert time.time() < deadline, 'no %s within %d s' % (wanted, BOUND)
            time.sleep(0.001)
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        names = directory.listdir()
        snapshots = [p.basename for p in names
                     if re.match(r'k_iter_\d+(%s)$' % '|'.join(map(re.escape, FORMATS[fmt])),
                                 p.basename)]
        # What else remains is a temporary file that the kill left, named after its snapshot.
        others = set(p.basename for p in names) - set(snapshots)
        assert all(re.match(r'k_iter_\d+\..*\.tmp-\d+-\d+$', n) for n in others), others
        # A solver state never appears without its weights.
        for name in snapshots:
            if name.endswith(FORMATS[fmt][1]):
                assert name.replace(FORMATS[fmt][1], FORMATS[fmt][0]) in snapshots, name
        paths += ['out/r%d/%s' % (round_, name) for name in sorted(snapshots)]
    devnull.close()
    report = load(tmpdir, write_solver(tmpdir, 'load', max_iter=1, snapshot=0, prefix='out/l',
                                       format=fmt), paths)
    assert sorted(report) == sorted(paths)
    assert len(paths) >= 2 * len(KILL_DELAYS)


# Snapshots written again from one restored state, so that both builds write the same
# contents: `caffe train` of the project's build and Debian's (its unpatched libcaffe1)
# each restore the state and, at max_iter already, write the snapshot that ends a training.
# Both under the clock that stands still, since HDF5 records the time at which it makes an
# object.


def libcaffe_of(tool, env):
    """The libcaffe that the dynamic loader gives TOOL."""
    out = subprocess.check_output(['ldd', tool], env=env).decode()
    (path,) = re.findall(r'libcaffe\.so[.0-9]* => (\S+)', out)
    return os.path.realpath(path)


@pytest.mark.parametrize('fmt', sorted(FORMATS))
def test_snapshots_are_the_bytes_of_the_unpatched_build(fmt, tmpdir, installed_launcher):
    for path in (nt.DEBIAN_CAFFE, DEBIAN_LIBCAFFE, nt.caffe_tool()):
        if not os.path.exists(path):
            pytest.fail('%s is missing (make caffe-deps)' % path, pytrace=False)
    if not os.path.exists(FIXED_CLOCK):
        pytest.fail(nt.missing_build_message(FIXED_CLOCK), pytrace=False)
    env = child_env(LD_PRELOAD=FIXED_CLOCK)
    env.pop('LD_LIBRARY_PATH', None)
    assert libcaffe_of(nt.DEBIAN_CAFFE, env) == os.path.realpath(DEBIAN_LIBCAFFE)
    source = tmpdir.ensure_dir('source')
    source.join('net.prototxt').write(nt.TINY_NET)
    write_solver(source, 'train', max_iter=2, snapshot=0, prefix='out/t', format=fmt)
    source.ensure_dir('out')
    status, err = netfit_train(source, 'train')
    assert status == 0, err[-3000:]
    written = {}
    for build, tool in (('project', nt.caffe_tool()), ('debian', nt.DEBIAN_CAFFE)):
        tree = tmpdir.join(build)
        shutil.copytree(str(source), str(tree))
        tree.ensure_dir('again')
        solver = write_solver(tree, 'again', max_iter=2, snapshot=0, prefix='again/t',
                              format=fmt)
        child = subprocess.Popen([tool, 'train', '--solver=' + solver,
                                  '--snapshot=out/t_iter_2' + FORMATS[fmt][1]], cwd=str(tree),
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, err = child.communicate()
        assert child.returncode == 0, (build, err[-3000:])
        written[build] = contents(str(tree.join('again')))
    assert sorted(written['project']) == sorted('t_iter_2' + ext for ext in FORMATS[fmt])
    assert written['project'] == written['debian']
