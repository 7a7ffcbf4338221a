"""The benchmark's engines section (bench/training/engines.py): its report without the
project's Caffe says what is pending (the nets it trains are scripts/dev/caffe_nets.py's,
tests/test_caffe_nets.py). No timing is asserted."""
import argparse
import os
import sys

import pytest

import netfit_testing as nt

sys.path.insert(0, os.path.join(nt.ROOT, "bench", "training"))
import engines  # noqa: E402

def test_report_without_caffe_is_pending(tmpdir):
    opts = argparse.Namespace(python=nt.PY27, work=str(tmpdir), runs=1, iters=10,
                              report_only=0)
    section = engines.Engines(opts)
    section.data["missing"] = "the project's caffe (x) is not built yet (make caffe-deps)"
    lines = []
    section.report(lines.append, "-")
    assert lines[-1] == "  pending: the project's caffe (x) is not built yet (make caffe-deps)"


sys.path.insert(0, os.path.join(nt.ROOT, "bench", "nets"))
import generate  # noqa: E402


@pytest.mark.parametrize("name", sorted(generate.NETS))
def test_bench_nets_are_what_their_generator_writes(name):
    with open(os.path.join(nt.ROOT, "bench", "nets", name)) as f:
        assert f.read() == generate.NETS[name]()


# Learnable parameters of a TRAIN net as Caffe builds it: the blobs of the convolutions,
# inner products and Scale layers (BatchNorm's blobs are its running statistics).
COUNT_PARAMS = r"""
import sys
import caffe
caffe.set_mode_cpu()
net = caffe.Net(sys.argv[1], caffe.TRAIN)
kinds = dict(zip(net._layer_names, [l.type for l in net.layers]))
print(sum(b.data.size for name, blobs in net.params.items()
          if kinds[name] in ('Convolution', 'InnerProduct', 'Scale') for b in blobs))
"""


# The published sizes of the two architectures (ResNet-50 with its batch normalisation's
# scales and shifts, MobileNet v2 at width 1.0): a block, stride or width out of place in
# the generator changes them.
@pytest.mark.caffe
@pytest.mark.parametrize("name,params", [("resnet50.prototxt", 25557032),
                                         ("mobilenet_v2.prototxt", 3504872)])
def test_bench_nets_have_their_published_parameter_counts(tmpdir, name, params):
    net = tmpdir.join("train.prototxt")
    net.write(engines.engine_net(engines.train_net(os.path.join(nt.ROOT, "bench", "nets", name),
                                                   [1, 3, 224, 224], 1, 1000), None))
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["GLOG_minloglevel"] = "2"
    out = engines.subprocess.check_output([nt.PY27, "-c", COUNT_PARAMS, str(net)], env=env)
    assert int(out.split()[-1]) == params


# Execution lines of oneDNN 2 (Caffe's) and oneDNN 3 (PyTorch's), and lines that are not
# executions (creation, information) or not oneDNN's.
VERBOSE = """onednn_verbose,info,oneDNN v2.6.3 (commit N/A)
onednn_verbose,create:cache_miss,cpu,reorder,jit:uni,undef,src_f32::blocked:abcd:f0,,,2x3,0.1
onednn_verbose,exec,cpu,reorder,jit:uni,undef,src_f32::blocked:abcd:f0,,,2048x1024x1x1,6.5
onednn_verbose,exec,cpu,convolution,jit:avx512_core,forward_training,src_f32,,alg,mb1,1.25
onednn_verbose,primitive,exec,cpu,reorder,jit:blk,undef,src:f32::blocked:abcd,,,8x64,0.5
onednn_verbose,v1,primitive,exec,cpu,matmul,brg:avx512_core,undef,src:f32,,,16x9216,2
I1226 04:52:14.329761  4561 net.cpp:124] Setting up ip2
"""


def test_verbose_calls_counts_the_executions_of_either_format():
    calls = engines.verbose_calls(VERBOSE)
    assert calls == {"reorder": [2, 7.0], "convolution": [1, 1.25], "matmul": [1, 2.0]}
    two = engines.verbose_calls(VERBOSE + VERBOSE)
    # One iteration's calls: a run of two iterations less a run of one.
    assert engines.calls_per_iteration(calls, two) == calls
