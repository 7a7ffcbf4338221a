"""The rewrite of Caffe net definitions that the benchmark's engines section and the oneDNN
tests train (scripts/dev/caffe_nets.py): the TRAIN net with one data layer of given shapes
in place of the data layers, and the engine of exactly the layers that offer one, read back
through Caffe's protobuf module."""
import os
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

EXAMPLE = os.path.join(nt.ROOT, "examples", "prototxt", "digits_conv", "train_test.prototxt")
# A ReLU with a relu_param of its own, and a layer without an engine.
EXTRA = '''layer {
  name: "leaky" type: "ReLU" bottom: "ip2" top: "ip2"
  relu_param { negative_slope: 0.1 }
}
layer { name: "drop2" type: "Dropout" bottom: "ip2" top: "ip2" }
'''
TRAIN_LAYERS = ["conv1", "relu1", "conv2", "relu2", "pool1", "ip1", "relu3", "drop1", "ip2",
                "loss", "leaky", "drop2"]
ENGINE_TYPES = {"Convolution", "Pooling", "ReLU", "InnerProduct", "SoftmaxWithLoss"}

# Each layer of the rewritten net: name, type, the engine of its parameter message (None
# where the type offers none), the shapes of an Input or DummyData layer, its phase rules.
SUMMARY = r'''
import json, sys
sys.argv[1:] = %r
sys.path.insert(0, %r)
import caffe_nets
what, path = sys.argv[1], sys.argv[2]
net = caffe_nets.read(path)
if what == 'train':
    net = caffe_nets.train_net(net, json.loads(sys.argv[3]), sys.argv[4])
net = caffe_nets.with_engine(net, None if sys.argv[-1] == '-' else sys.argv[-1])
params = dict(caffe_nets.ENGINE_PARAMS)
rows = []
for layer in net.layer:
    engine = None
    if layer.type in params:
        param = getattr(layer, params[layer.type])
        engine = type(param).Engine.Name(param.engine)
    shapes = [list(s.dim) for s in (layer.input_param.shape or layer.dummy_data_param.shape)]
    rows.append([layer.name, layer.type, engine, shapes, len(layer.include),
                 layer.relu_param.negative_slope])
emit(rows)
'''


def summary(*args):
    return nt.child_value(SUMMARY % (list(args), os.path.dirname(nt.CAFFE_NETS)))


@pytest.fixture
def definition(tmpdir):
    path = tmpdir.join("net.prototxt")
    with open(EXAMPLE) as f:
        path.write(f.read() + EXTRA)
    return str(path)


@pytest.mark.parametrize("data, kind", [("input", "Input"), ("dummy", "DummyData")])
def test_train_net_replaces_the_data_layers_and_leaves_out_the_test_phase(definition, data,
                                                                          kind):
    rows = summary("train", definition, "[[64, 1, 8, 8], [64]]", data, "-")
    first, rest = rows[0], rows[1:]
    assert first[:4] == ["data", kind, None, [[64, 1, 8, 8], [64]]]
    assert [r[0] for r in rest] == TRAIN_LAYERS     # no HDF5Data, no Accuracy (TEST only)
    assert all(r[4] == 0 for r in rest)
    # Engines stay as the definition says.
    assert set(r[2] for r in rest if r[1] in ENGINE_TYPES) == {"DEFAULT"}


@pytest.mark.parametrize("engine", ["CAFFE", "ONEDNN"])
def test_with_engine_sets_the_engine_of_exactly_the_layers_that_offer_one(definition, engine):
    rows = summary("engine", definition, engine)
    set_in = [r[0] for r in rows if r[2] == engine]
    assert set_in == [r[0] for r in rows if r[1] in ENGINE_TYPES]
    # 2 convolutions, 4 ReLU, 1 pooling, 2 inner products, the loss (its softmax's engine)
    assert len(set_in) == 10
    assert [r[2] for r in rows if r[1] not in ENGINE_TYPES] == [None] * (len(rows) - 10)
    # The data layers of both phases stay, and a parameter message keeps its other fields.
    assert [r[1] for r in rows[:2]] == ["HDF5Data", "HDF5Data"]
    assert [r[5] for r in rows if r[0] == "leaky"] == [pytest.approx(0.1)]


def test_the_command_prints_the_definition_and_refuses_other_words(definition):
    text = subprocess.check_output([nt.PY27, nt.CAFFE_NETS, "engine", definition, "CAFFE"],
                                   env=nt.child_env())
    assert text.count("engine: CAFFE") == 10
    child = subprocess.Popen([nt.PY27, nt.CAFFE_NETS, "convert", definition],
                             env=nt.child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert (child.returncode, out) == (2, "") and "caffe_nets.py engine NET ENGINE" in err
