"""The project's build of Caffe computes what Debian's computes on Caffe's own engine.

Each example (the MLP; the convolutional net: HDF5 data shuffled by Caffe's random
generator, convolutions, ReLU, max pooling, dropout, inner products, SGD with momentum and
weight decay; the normalised one: batch normalisation with its scale and bias, LRN across
and within channels, TanH, a residual sum, a sigmoid; the inception one: branches
concatenated, an explicit Softmax, on two threads through netfit, where the Concat copies
on oneDNN) is trained by two tools, each in a tree of its own, with a snapshot at half
of the iterations and at the end. Through netfit and by the project's `caffe train`: the
same snapshots byte for byte (the same library, its CPU layers on oneDNN). By the project's
`caffe train` of the net with `engine: CAFFE` in every layer that offers one and by
Debian's `caffe train` of the example as it is: the same solver states byte for byte and
the same learnt blobs byte for byte (the model files also record the net's definition,
with its engine fields). Every patch to Caffe's library (scripts/patches/caffe) must keep
them so.
"""
import os
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

COMMANDS = {
    "project": [nt.caffe_tool(), "train"],
    "caffe-engine": [nt.caffe_tool(), "train"],
    "debian": [nt.DEBIAN_CAFFE, "train"],
}

# (example, iterations, the two tools, their OpenMP threads): the example's own length (the
# MLP's 2000, a snapshot at 1000), or 200 of the convolutional nets' (a snapshot at 100);
# one thread, or two where a layer computes on oneDNN only on more than one (the inception
# example's Concat).
SAME_BYTES = [
    ("digits", 2000, "netfit", "project", 1),
    ("digits", 2000, "caffe-engine", "debian", 1),
    ("digits_conv", 200, "netfit", "project", 1),
    ("digits_conv", 200, "caffe-engine", "debian", 1),
    ("digits_norm", 200, "netfit", "project", 1),
    ("digits_norm", 200, "caffe-engine", "debian", 1),
    ("digits_inception", 200, "netfit", "project", 2),
    ("digits_inception", 200, "caffe-engine", "debian", 1),
]


def train(tree, example, tool, iterations, threads):
    """Trains EXAMPLE with TOOL in TREE (nt.example_tree) on THREADS OpenMP threads; returns
    TREE/out."""
    solver = nt.example_tree(tree, example, max_iter=iterations, snapshot=iterations // 2)
    if tool == "caffe-engine":
        net = tree.join("examples", "prototxt", example, "train_test.prototxt")
        net.write(nt.net_with_engine(str(net), "CAFFE"))
    if tool == "netfit":
        argv = [nt.NETFIT_TRAIN, "--cpu", "1", "--root", "examples", "--net", example]
    else:
        argv = COMMANDS[tool] + ["--solver=%s" % tree.bestrelpath(solver)]
    env = dict(nt.ONE_THREAD, OMP_NUM_THREADS=str(threads)) if threads > 1 else nt.ONE_THREAD
    child = subprocess.Popen(argv, cwd=str(tree), env=nt.child_env([nt.BUILD], **env),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log = child.communicate()[0].decode("utf-8", "replace")
    assert child.returncode == 0, log[-3000:]
    # Every layer of the project's engine computes its shapes on it.
    assert "oneDNN cannot compute" not in log and "Caffe's own code computes it" not in log, \
        log[-3000:]
    return tree.join("out")


@pytest.mark.parametrize("example, iterations, first, second, threads", SAME_BYTES,
                         ids=["%s-%s-%s" % (row[0], row[2], row[3]) for row in SAME_BYTES])
def test_examples_train_to_the_same_bytes(example, iterations, first, second, threads,
                                          tmpdir, real_caffe):
    for tool in (nt.caffe_tool(), nt.DEBIAN_CAFFE, nt.NETFIT_TRAIN):
        if not os.path.exists(tool):
            pytest.fail("%s is missing: run make caffe-deps py27-install" % tool, pytrace=False)
    outs = dict((tool, train(tmpdir.ensure(tool, dir=True), example, tool, iterations,
                             threads)) for tool in (first, second))
    names = ["%s_iter_%d.%s" % (example, i, ext) for i in (iterations // 2, iterations)
             for ext in ("caffemodel", "solverstate")]
    assert sorted(p.basename for p in outs[first].listdir()) == sorted(names)
    for name in names:
        made, other = outs[first].join(name), outs[second].join(name)
        if first == "caffe-engine" and name.endswith(".caffemodel"):
            assert nt.snapshot_blobs(str(made)) == nt.snapshot_blobs(str(other)), name
        else:
            assert made.read_binary() == other.read_binary(), name
