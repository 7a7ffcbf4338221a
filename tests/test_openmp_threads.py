"""Trainings on a pool of two OpenMP threads, the pool that oneDNN (the engine of Caffe's
CPU layers) and OpenBLAS's OpenMP build share, of OMP_NUM_THREADS threads: the
convolutional example on its HDF5 data, CIFAR-10 "quick" of Caffe's source tree on
DummyData, and a net with Python layers, each through netfit in a child interpreter of its
own, once on one thread and once on two.

On two threads the pool's second thread is still there when the child ends, and the child
ends normally: under `make asan` its exit-time leak check walks every thread of the process,
this one too, and ends the child with status 1 if it cannot run to its end or finds a leak.
The training learns on two threads what it learns on one, but for the last bits that the
order of a sum decides.
"""
import json
import os
import subprocess

import numpy
import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

PYLAYERS = os.path.join(nt.FIXTURES, 'pylayers')
CIFAR10_QUICK = os.path.join(nt.CAFFE_TREE, 'examples', 'cifar10',
                             'cifar10_quick_train_test.prototxt')

# netfit's launcher, then how many threads the process has once the training is over.
CHILD = r"""
import os, sys
sys.argv[0] = 'netfit-train'
import netfit
netfit.netfit().run()
sys.stdout.write('THREADS %d\n' % len(os.listdir('/proc/self/task')))
"""

SOLVER = '''net: "examples/prototxt/%(name)s/train_test.prototxt"
base_lr: %(lr)s
momentum: 0.9
weight_decay: 0.0005
lr_policy: "fixed"
display: 0
max_iter: %(iters)d
snapshot_prefix: "out/%(name)s"
solver_mode: CPU
random_seed: 1
'''


def digits_conv(tree):
    """The example as it is, on its digits in HDF5, for fewer iterations."""
    nt.example_tree(tree, 'digits_conv', max_iter=40)
    return None, 40, None


def cifar10_quick(tree):
    if not os.path.exists(CIFAR10_QUICK):
        pytest.fail('%s is missing (make caffe-deps keeps Caffe\'s source tree)' % CIFAR10_QUICK,
                    pytrace=False)
    # Its TRAIN net on DummyData (scripts/dev/caffe_nets.py), batch 20.
    text = subprocess.check_output([nt.PY27, nt.CAFFE_NETS, 'train', CIFAR10_QUICK,
                                    json.dumps([[20, 3, 32, 32], [20]]), 'dummy'],
                                   env=nt.child_env())
    return text.decode('utf-8'), 5, '0.001'


def python_layers(tree):
    """Python layers for data and a layer of the middle, with a ReLU on oneDNN after the
    dense layer: oneDNN's ReLU hands its work to the pool (a dense layer this small does not)."""
    net = nt.PYTHON_LAYER_NET % dict(module='netfit_pylayers', layer='Scale')
    relu = 'layer { name: "relu" type: "ReLU" bottom: "ip" top: "ip" }\n'
    loss = net.index('layer { name: "loss"')
    return net[:loss] + relu + net[loss:], 30, '0.1'


# name: what makes the net in a tree -> (the net's text, or None when the tree has the net
# and its solver; the iterations; the solver's learning rate).
NETS = {'digits_conv': digits_conv, 'cifar10_quick': cifar10_quick, 'pynet': python_layers}


def start(tmpdir, name, threads):
    """A child that trains NAME in a tree of its own, on a pool of THREADS threads."""
    tree = tmpdir.ensure('%s-%d' % (name, threads), dir=True)
    tree.ensure('out', dir=True)
    text, iters, lr = NETS[name](tree)
    if text is not None:
        net_dir = tree.ensure('examples', 'prototxt', name, dir=True)
        net_dir.join('train_test.prototxt').write(text)
        net_dir.join('solver.prototxt').write(SOLVER % dict(name=name, iters=iters, lr=lr))
    env = nt.child_env([nt.BUILD, PYLAYERS], OMP_NUM_THREADS=str(threads),
                       OPENBLAS_NUM_THREADS='1')
    child = subprocess.Popen([nt.PY27, '-c', CHILD, '--cpu', '1', '--root', 'examples',
                              '--net', name], cwd=str(tree), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return child, tree.join('out', '%s_iter_%d.caffemodel' % (name, iters))


@pytest.mark.parametrize('name', sorted(NETS))
def test_two_threads_train_what_one_thread_trains(name, tmpdir, real_caffe):
    runs = dict((threads, start(tmpdir, name, threads)) for threads in (1, 2))
    threads = {}
    for count, (child, _) in sorted(runs.items()):
        log = child.communicate()[0].decode('utf-8', 'replace')
        assert child.returncode == 0, log[-3000:]
        lines = [l for l in log.splitlines() if l.startswith('THREADS ')]
        assert len(lines) == 1, log[-3000:]
        threads[count] = int(lines[0].split()[1])
    # The pool's second thread lives until the process ends.
    assert threads[2] == threads[1] + 1, threads
    # Every learnt blob, to 1e-4 of its largest magnitude.
    one, two = [nt.snapshot_values(str(runs[count][1])) for count in (1, 2)]
    assert one and [layer for layer, _ in one] == [layer for layer, _ in two]
    for (layer, blobs_one), (_, blobs_two) in zip(one, two):
        assert len(blobs_one) == len(blobs_two), layer
        for i, (a, b) in enumerate(zip(blobs_one, blobs_two)):
            a, b = numpy.array(a), numpy.array(b)
            assert a.shape == b.shape and a.size, (layer, i)
            scale = numpy.abs(a).max()
            worst = numpy.abs(a - b).max()
            assert scale > 0 and worst <= 1e-4 * scale, (layer, i, worst, scale)
