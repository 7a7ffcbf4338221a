"""The benchmark's engines section (bench/training/engines.py): the nets it trains are the given nets
with a DummyData layer for their data and, for Caffe's own engine, `engine: CAFFE` in exactly
the layers that offer an engine (the same fields that Caffe's protobuf module sets); and its
report without the project's Caffe says what is pending. No timing is asserted."""
import os
import sys

import pytest

import netfit_testing as nt

sys.path.insert(0, os.path.join(nt.ROOT, "bench", "training"))
import engines  # noqa: E402

EXAMPLE = os.path.join(nt.ROOT, "examples", "prototxt", "digits_conv", "train_test.prototxt")
# A ReLU with a relu_param of its own, one without, and a layer without an engine.
EXTRA = '''layer {
  name: "leaky"
  type: "ReLU"
  bottom: "ip2"
  top: "ip2"
  relu_param {
    negative_slope: 0.1
  }
}
layer {
  name: "drop2"
  type: "Dropout"
  bottom: "ip2"
  top: "ip2"
}
'''


def test_train_net_replaces_the_data_layers_and_leaves_out_the_test_phase():
    text = engines.train_net(EXAMPLE, [64, 1, 8, 8], 64)
    _, layers = engines.layer_blocks(text)
    types = [engines.re.search(r'type:\s*"(\w+)"', layer).group(1) for layer in layers]
    assert types[0] == "DummyData" and "HDF5Data" not in types
    assert "Accuracy" not in types    # TEST phase only
    assert "shape { dim: 64 dim: 1 dim: 8 dim: 8 }" in layers[0]


@pytest.mark.caffe
def test_engine_net_sets_the_engines_that_caffes_protobuf_sets(tmpdir):
    plain = tmpdir.join("plain.prototxt")
    plain.write(engines.train_net(EXAMPLE, [64, 1, 8, 8], 64) + EXTRA)
    edited = tmpdir.join("edited.prototxt")
    edited.write(engines.engine_net(plain.read(), "CAFFE"))
    assert edited.read() != plain.read()
    assert engines.engine_net(plain.read(), None) == plain.read()
    # Parsed by Caffe's own protobuf module: setting every engine to CAFFE again changes
    # nothing in the edited net, and gives it from the plain one.
    assert nt.net_with_engine(str(edited), "CAFFE") == nt.net_with_engine(str(plain), "CAFFE")
    assert edited.read().count("engine: CAFFE") == 9   # 2 conv, 4 ReLU, 1 pooling, 2 IP


def test_report_without_caffe_is_pending(tmpdir):
    opts = engines.argparse.Namespace(python=nt.PY27, work=str(tmpdir), runs=1, iters=10,
                                      report_only=0)
    section = engines.Engines(opts)
    section.data["missing"] = "the project's caffe (x) is not built yet (make caffe-deps)"
    lines = []
    section.report(lines.append, "-")
    assert lines[-1] == "  pending: the project's caffe (x) is not built yet (make caffe-deps)"
