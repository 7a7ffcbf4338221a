"""The snapshots of a training through netfit are those of `caffe train` on the same solver
definition: the periodic ones and the one at the end of training (snapshot_after_train),
and the final model tests at the same accuracy.

The digits example's net with a few dozen iterations, every run in its own working
directory over one copy of the example and its data.
"""

import os
import re
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

# The project's `caffe` (the library netfit trains with): Debian's computes without oneDNN,
# and so gives other weights.
CAFFE_TOOL = nt.caffe_tool()
NET = 'examples/prototxt/digits/train_test.prototxt'

SOLVER = '''net: "%(net)s"
test_iter: 3
test_interval: 1000
base_lr: 0.05
momentum: 0.9
weight_decay: 0.0005
lr_policy: "fixed"
display: 0
max_iter: %(max_iter)d
snapshot: %(snapshot)d
snapshot_prefix: "out/%(name)s"
solver_mode: CPU
random_seed: 1
%(extra)s'''

# (name, max_iter, snapshot, further solver fields, the iterations `caffe train` snapshots)
VARIANTS = [
    ('no-periodic', 30, 0, '', [30]),
    ('off-period', 50, 20, '', [20, 40, 50]),
    ('on-period', 50, 25, '', [25, 50]),
    ('not-after-train', 50, 20, 'snapshot_after_train: false\n', [20, 40]),
]


@pytest.fixture(scope='module')
def example(tmpdir_factory):
    """One copy of the digits example with its data and every variant's solver."""
    if not os.access(CAFFE_TOOL, os.X_OK):
        pytest.fail('%s is missing (make caffe-deps)' % CAFFE_TOOL, pytrace=False)
    base = tmpdir_factory.mktemp('example')
    net_dir = base.ensure('examples', 'prototxt', 'digits', dir=True)
    net_dir.join('train_test.prototxt').write(
        open(os.path.join(nt.ROOT, NET)).read())
    nt.digits_data(base)
    for name, max_iter, snapshot, extra, _ in VARIANTS:
        base.ensure('examples', 'prototxt', name, dir=True).join('solver.prototxt').write(
            SOLVER % dict(net=NET, max_iter=max_iter, snapshot=snapshot, name=name,
                          extra=extra))
    return base


def run(command, cwd):
    child = subprocess.Popen(command, cwd=str(cwd), env=nt.child_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, (command, err[-3000:])
    return out, err


def train_with_netfit(work, name):
    code = ('import sys; sys.path.insert(0, %r); sys.argv[0] = "netfit-train"\n'
            'import netfit; netfit.netfit().run()\n' % nt.BUILD)
    run([nt.PY27, '-c', code, '--cpu', '1', '--root', 'examples', '--net', name], work)


def train_with_caffe(work, name):
    run([CAFFE_TOOL, 'train', '--solver=examples/prototxt/%s/solver.prototxt' % name], work)


def snapshots(work):
    return sorted(p.basename for p in work.join('out').listdir())


def accuracy(work, model):
    _, err = run([CAFFE_TOOL, 'test', '-model', NET, '-weights', 'out/' + model,
                  '-iterations', '3'], work)
    found = re.findall(r'\] accuracy = ([0-9.]+)', err)
    assert found, err[-3000:]
    return float(found[-1])


@pytest.mark.parametrize('name, max_iter, snapshot, extra, iterations', VARIANTS,
                         ids=[v[0] for v in VARIANTS])
def test_netfit_writes_the_snapshots_of_caffe_train(built, example, tmpdir, name, max_iter,
                                                    snapshot, extra, iterations):
    through_netfit = nt.example_workdir(example, tmpdir, 'netfit')
    through_caffe = nt.example_workdir(example, tmpdir, 'caffe')
    train_with_netfit(through_netfit, name)
    train_with_caffe(through_caffe, name)
    expected = sorted('%s_iter_%d.%s' % (name, i, kind) for i in iterations
                      for kind in ('caffemodel', 'solverstate'))
    assert snapshots(through_caffe) == expected
    assert snapshots(through_netfit) == expected
    final = '%s_iter_%d.caffemodel' % (name, iterations[-1])
    assert accuracy(through_netfit, final) == accuracy(through_caffe, final)
