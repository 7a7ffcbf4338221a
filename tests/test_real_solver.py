"""What a Caffe user's files and options say, through netfit and the real Caffe: the solver
of the definition's type, the pretrained weights of --weights, and the solver files that
Caffe cannot use, each against the project's `caffe train` and `caffe test` on the same
files.

Every training is short (tens of iterations) and runs in a child process of its own, in
a working directory of its own; the children of one table run side by side.
"""

import os
import re
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

DIGITS_NET = 'examples/prototxt/digits/train_test.prototxt'
FILES = ('caffemodel', 'solverstate')


def children(commands):
    """Runs each (argv, cwd) side by side; returns [(status, stdout, stderr)] in order."""
    # One thread each, children side by side.
    env = nt.child_env([nt.BUILD], **nt.ONE_THREAD)
    tool_env = nt.without_sanitizers(env)
    started = [subprocess.Popen(argv, cwd=str(cwd),
                                env=tool_env if argv[0] == nt.caffe_tool() else env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
               for argv, cwd in commands]
    outputs = [child.communicate() for child in started]
    return [(child.returncode, out, err) for child, (out, err) in zip(started, outputs)]


def netfit(name):
    return [nt.NETFIT_TRAIN, '--cpu', '1', '--root', 'examples', '--net', name]


def caffe_train(name, *options):
    return [nt.caffe_tool(), 'train', '--solver=examples/prototxt/%s/solver.prototxt' % name] \
        + list(options)


def tree(base, label, solvers, net=nt.TINY_NET):
    """base/LABEL with examples/prototxt/NAME/solver.prototxt for each NAME: TEXT of
    `solvers` (the net is examples/net.prototxt; snapshots go to out/)."""
    root = base.ensure(label, dir=True)
    root.ensure('examples', dir=True).join('net.prototxt').write(net)
    for name, text in solvers.items():
        root.ensure('examples', 'prototxt', name, dir=True).join('solver.prototxt').write(text)
    root.ensure('out', dir=True)
    return root


TYPE_SOLVER = '''net: "examples/net.prototxt"
base_lr: 0.01
lr_policy: "fixed"
weight_decay: 0.0005
max_iter: 25
display: 0
snapshot_prefix: "out/%(name)s"
random_seed: 5
%(fields)s
'''

# (name, the solver's type fields): Caffe's six solvers, and the legacy enum.
TYPES = [
    ('sgd', 'type: "SGD"\nmomentum: 0.9'),
    ('no-type', 'momentum: 0.9'),
    ('nesterov', 'type: "Nesterov"\nmomentum: 0.9'),
    ('adagrad', 'type: "AdaGrad"'),
    ('rmsprop', 'type: "RMSProp"\nrms_decay: 0.98'),
    ('adadelta', 'type: "AdaDelta"\nmomentum: 0.95\ndelta: 1e-6'),
    ('adam', 'type: "Adam"\nmomentum: 0.9\nmomentum2: 0.999'),
    ('legacy-adam', 'solver_type: ADAM\nmomentum: 0.9\nmomentum2: 0.999'),
]


@pytest.fixture(scope='module')
def typed_runs(tmpdir_factory):
    """Every TYPES row through netfit-train and through the project's `caffe train`,
    each in a tree of its own: {name: {'netfit' or 'caffe': (tree, status, stderr)}}."""
    base = tmpdir_factory.mktemp('types')
    solvers = dict((name, TYPE_SOLVER % dict(name=name, fields=fields)) for name, fields in TYPES)
    trees = dict((side, tree(base, side, solvers)) for side in ('netfit', 'caffe'))
    commands = [((netfit(name) if side == 'netfit' else caffe_train(name)), trees[side])
                for name, _ in TYPES for side in ('netfit', 'caffe')]
    results = iter(children(commands))
    runs = {}
    for name, _ in TYPES:
        for side in ('netfit', 'caffe'):
            status, _, err = next(results)
            runs.setdefault(name, {})[side] = (trees[side], status, err)
    return runs


def final(root, name):
    return dict((ext, root.join('out', '%s_iter_25.%s' % (name, ext)).read_binary())
                for ext in FILES)


@pytest.mark.parametrize('name, fields', TYPES, ids=[t[0] for t in TYPES])
def test_the_solver_of_the_definitions_type_trains(typed_runs, name, fields):
    for side, (_, status, err) in sorted(typed_runs[name].items()):
        assert status == 0, (side, err[-3000:])
    ours, theirs = (final(typed_runs[name][side][0], name) for side in ('netfit', 'caffe'))
    assert ours == theirs


def test_each_type_trains_something_else(typed_runs):
    """Against a launcher that trained SGD whatever the type: no two types, in caffe train,
    learn the same weights (the legacy enum and its type alike, SGD and no type alike)."""
    models = dict((name, final(typed_runs[name]['caffe'][0], name)['caffemodel'])
                  for name, _ in TYPES if name not in ('no-type', 'legacy-adam'))
    assert len(set(models.values())) == len(models)
    assert final(typed_runs['legacy-adam']['netfit'][0], 'legacy-adam')['caffemodel'] \
        == models['adam']
    assert final(typed_runs['no-type']['netfit'][0], 'no-type')['caffemodel'] == models['sgd']


def test_an_adam_solver_state_resumes_with_caffe_train(typed_runs, tmpdir):
    root = typed_runs['adam']['netfit'][0]
    solver = root.join('examples', 'prototxt', 'adam', 'solver.prototxt')
    resumed = tmpdir.join('resume.prototxt')
    resumed.write(solver.read().replace('max_iter: 25', 'max_iter: 40')
                  .replace('out/adam', 'out/adam-resumed'))
    ((status, _, err),) = children([([nt.caffe_tool(), 'train', '--solver=%s' % resumed,
                                      '--snapshot=out/adam_iter_25.solverstate'], root)])
    assert status == 0, err[-3000:]
    assert 'Resuming from out/adam_iter_25.solverstate' in err
    assert root.join('out', 'adam-resumed_iter_40.caffemodel').check()


# (label, what the solver file is, the exception type and what its text holds)
BAD_SOLVERS = [
    ('unknown-type', 'net: "examples/net.prototxt"\ntype: "Adamm"\nmax_iter: 3\n', 'ValueError',
     'Unknown solver type: Adamm (known types: AdaDelta, AdaGrad, Adam, Nesterov, RMSProp, '
     'SGD) in examples/prototxt/unknown-type/solver.prototxt'),
    ('missing', None, 'RuntimeError',
     'Could not open file examples/prototxt/missing/solver.prototxt'),
    ('unparsable', 'net: "examples/net.prototxt"\nmax_iter: three\n', 'ValueError',
     'Could not parse the solver definition examples/prototxt/unparsable/solver.prototxt'),
]


@pytest.mark.parametrize('label, text, exc_type, message', BAD_SOLVERS,
                         ids=[b[0] for b in BAD_SOLVERS])
def test_a_solver_file_that_caffe_cannot_use_is_an_exception_at_the_solver_statement(
        tmpdir, label, text, exc_type, message):
    root = tree(tmpdir, 'bad', {} if text is None else {label: text})
    root.ensure('examples', 'prototxt', label, dir=True)
    ((status, out, err),) = children([(netfit(label), root)])
    assert status == 1, err[-3000:]
    assert err.rstrip().splitlines()[-1] == '%s: %s' % (exc_type, message)
    entries = re.findall(r'(?m)^  File "([^"]+)", line (\d+), in (\S+)$', err)
    assert entries[-1] == (nt.SOURCE_FILE, str(nt.line('run', 'caffe.SGDSolver')),
                           'netfit.netfit.run'), err[-3000:]
    assert 'Check failed' not in err and 'Called with args:' in out


# ---------------------------------------------------------------------------------------
# --weights
# ---------------------------------------------------------------------------------------

WEIGHTS_SOLVER = '''net: "%s"
test_iter: 3
test_interval: 20
base_lr: 0.05
momentum: 0.9
weight_decay: 0.0005
lr_policy: "fixed"
display: 0
max_iter: %%(max_iter)d
snapshot: 0
snapshot_prefix: "out/%%(name)s"
snapshot_format: %%(format)s
solver_mode: CPU
random_seed: %%(seed)d
''' % DIGITS_NET


@pytest.fixture(scope='module')
def digits(tmpdir_factory):
    """The digits example's net and data, with pretrained weights of 60 iterations in
    Caffe's binary format (out/pretrained_iter_60.caffemodel) and in HDF5
    (out/pretrained-h5_iter_60.caffemodel.h5), and the solver `finetune` that trains 20
    iterations from them."""
    base = tmpdir_factory.mktemp('digits')
    net_dir = base.ensure('examples', 'prototxt', 'digits', dir=True)
    net_dir.join('train_test.prototxt').write(open(os.path.join(nt.ROOT, DIGITS_NET)).read())
    nt.digits_data(base)
    base.ensure('out', dir=True)
    for name, fields in [('pretrained', dict(max_iter=60, format='BINARYPROTO', seed=1)),
                         ('pretrained-h5', dict(max_iter=60, format='HDF5', seed=1)),
                         ('finetune', dict(max_iter=20, format='BINARYPROTO', seed=2))]:
        base.ensure('examples', 'prototxt', name, dir=True).join('solver.prototxt').write(
            WEIGHTS_SOLVER % dict(fields, name=name))
    results = children([(caffe_train('pretrained'), base), (caffe_train('pretrained-h5'), base)])
    for status, _, err in results:
        assert status == 0, err[-3000:]
    return base


def accuracies(err):
    return [float(a) for a in re.findall(r'Test net output #0: accuracy = ([0-9.e-]+)', err)]


@pytest.mark.parametrize('weights', ['pretrained_iter_60.caffemodel',
                                     'pretrained-h5_iter_60.caffemodel.h5'])
def test_weights_initialise_the_training_as_caffe_train_weights_does(digits, tmpdir, weights):
    path = os.path.join(str(digits.join('out')), weights)
    ours, theirs = (nt.example_workdir(digits, tmpdir, side) for side in ('netfit', 'caffe'))
    (ours_status, _, ours_err), (theirs_status, _, theirs_err), (test_status, _, test_err) = \
        children([(netfit('finetune') + ['--weights', path], ours),
                  (caffe_train('finetune', '--weights=' + path), theirs),
                  ([nt.caffe_tool(), 'test', '-model', DIGITS_NET, '-weights', path,
                    '-iterations', '3'], digits)])
    for status, err in ((ours_status, ours_err), (theirs_status, theirs_err),
                        (test_status, test_err)):
        assert status == 0, err[-3000:]
    assert 'Copying the trained layers from ' + path in ours_err
    # The test pass at iteration 0 tests the pretrained weights: caffe test's accuracy.
    tested = re.findall(r'\] accuracy = ([0-9.e-]+)', test_err)
    assert tested and accuracies(ours_err)[0] == float(tested[-1])
    assert accuracies(ours_err)[0] > 0.5   # learnt, not the random start
    # And what is learnt from there is what caffe train --weights learns.
    for ext in FILES:
        name = 'finetune_iter_20.' + ext
        assert ours.join('out', name).read_binary() == theirs.join('out', name).read_binary()


def test_a_missing_weights_file_is_an_exception_at_the_weights_statement(digits, tmpdir):
    work = nt.example_workdir(digits, tmpdir, 'missing')
    ((status, _, err),) = children([(netfit('finetune') + ['--weights', 'out/none.caffemodel'],
                                     work)])
    assert status == 1, err[-3000:]
    assert err.rstrip().splitlines()[-1] == 'RuntimeError: Could not open file out/none.caffemodel'
    entries = re.findall(r'(?m)^  File "([^"]+)", line (\d+), in (\S+)$', err)
    assert entries[-1] == (nt.SOURCE_FILE, str(nt.line('run', 'copy_from')),
                           'netfit.netfit.run'), err[-3000:]
    # Nothing trained: no test pass, no iteration, no snapshot.
    assert 'Iteration 0' not in err and 'Check failed' not in err
    assert work.join('out').listdir() == []
