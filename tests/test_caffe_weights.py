"""The project's build of Caffe computes what Debian's computes on Caffe's own engine.

The convolutional example (HDF5 data shuffled by Caffe's random generator, convolutions,
ReLU, max pooling, dropout, inner products, SGD with momentum and weight decay), and the
normalised one (batch normalisation with its scale and bias, LRN across and within
channels, TanH, a residual sum, a sigmoid), each trained for 200 iterations, each run in
a tree of its own: through netfit and by the project's
`caffe train`, the same snapshots byte for byte (the same library, its CPU layers on
oneDNN); by the project's `caffe train` of the net with `engine: CAFFE` in every layer
that offers one and by Debian's `caffe train` of the example as it is, the same solver
states byte for byte and the same learnt blobs byte for byte (the model files also record
the net's definition, with its engine fields). Every patch to Caffe's library
(scripts/patches/caffe) must keep them so.
"""
import os
import re
import shutil
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

EXAMPLES = os.path.join(nt.ROOT, "examples", "prototxt")
DIGITS_TO_HDF5 = os.path.join(nt.ROOT, "scripts", "digits_to_hdf5.py")
NETFIT_TRAIN = os.path.join(nt.ROOT, ".py27", "bin", "netfit-train")
ITERATIONS = 200


def example_tree(tree, net):
    """TREE/examples/prototxt/NET with the example's net and data, trained for ITERATIONS
    with a snapshot at half of them and at the end, into TREE/out."""
    net_dir = tree.join("examples", "prototxt", net)
    shutil.copytree(os.path.join(EXAMPLES, net), str(net_dir))
    subprocess.check_call([nt.PY27, DIGITS_TO_HDF5, str(tree.join("examples", "data", "digits")),
                           "--base", str(tree)])
    tree.ensure("out", dir=True)
    solver = net_dir.join("solver.prototxt")
    text = solver.read()
    for name, value in (("max_iter", ITERATIONS), ("snapshot", ITERATIONS // 2)):
        text, found = re.subn(r"(?m)^%s:.*$" % name, "%s: %d" % (name, value), text)
        assert found == 1, name
    solver.write(text)
    return solver


@pytest.mark.parametrize("net", ["digits_conv", "digits_norm"])
@pytest.mark.parametrize("first, second", [("caffe-engine", "debian"), ("project", "netfit")])
def test_example_weights_are_those_of_debians_caffe(net, first, second, tmpdir, real_caffe):
    commands = {
        "project": [nt.caffe_tool(), "train"],
        "caffe-engine": [nt.caffe_tool(), "train"],
        "debian": [nt.DEBIAN_CAFFE, "train"],
        "netfit": [NETFIT_TRAIN, "--cpu", "1", "--root", "examples", "--net", net],
    }
    for tool in (nt.caffe_tool(), nt.DEBIAN_CAFFE, NETFIT_TRAIN):
        if not os.path.exists(tool):
            pytest.fail("%s is missing: run make caffe-deps py27-install" % tool, pytrace=False)
    outs = {}
    for name in (first, second):
        tree = tmpdir.ensure(name, dir=True)
        solver = example_tree(tree, net)
        if name == "caffe-engine":
            definition = tree.join("examples", "prototxt", net, "train_test.prototxt")
            definition.write(nt.net_with_engine(str(definition), "CAFFE"))
        argv = list(commands[name])
        if name != "netfit":
            argv.append("--solver=%s" % tree.bestrelpath(solver))
        env = dict(os.environ, GLOG_logtostderr="1", OPENBLAS_NUM_THREADS="1",
                   OMP_NUM_THREADS="1", PYTHONPATH=nt.BUILD)
        child = subprocess.Popen(argv, cwd=str(tree), env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        log = child.communicate()[0].decode("utf-8", "replace")
        assert child.returncode == 0, log[-3000:]
        outs[name] = tree.join("out")
    names = ["%s_iter_%d.%s" % (net, i, ext) for i in (ITERATIONS // 2, ITERATIONS)
             for ext in ("caffemodel", "solverstate")]
    assert sorted(p.basename for p in outs[first].listdir()) == sorted(names)
    for name in names:
        made, other = outs[first].join(name), outs[second].join(name)
        if first == "caffe-engine" and name.endswith(".caffemodel"):
            assert nt.snapshot_blobs(str(made)) == nt.snapshot_blobs(str(other)), name
        else:
            assert made.read_binary() == other.read_binary(), name
