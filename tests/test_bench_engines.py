"""The benchmark's engines section (bench/training/engines.py): its report without the
project's Caffe says what is pending (the nets it trains are scripts/dev/caffe_nets.py's,
tests/test_caffe_nets.py). No timing is asserted."""
import argparse
import json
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


# Convolutions of every geometry that the ceiling's program must turn into oneDNN's: strides
# whose last window ends before the image (a negative padding after it), padding, dilation,
# groups, a rectangular kernel, no bias, and the first layer, whose data gradient the net
# does not compute.
CONV_NET = """
layer { name: "data" type: "DummyData" top: "data"
  dummy_data_param { shape { dim: 2 dim: 4 dim: 9 dim: 11 } } }
layer { name: "c1" type: "Convolution" bottom: "data" top: "c1"
  convolution_param { num_output: 8 kernel_size: 2 stride: 2 } }
layer { name: "c2" type: "Convolution" bottom: "c1" top: "c2"
  convolution_param { num_output: 8 kernel_size: 3 pad: 2 dilation: 2 group: 4
                      bias_term: false } }
layer { name: "c3" type: "Convolution" bottom: "c2" top: "c3"
  convolution_param { num_output: 6 kernel_h: 3 kernel_w: 1 pad_h: 1 pad_w: 0
                      stride_h: 2 stride_w: 1 } }
"""


@pytest.mark.caffe
def test_conv_ceiling_times_each_convolution_in_caffes_geometry(tmpdir):
    net = tmpdir.join("net.prototxt")
    net.write(CONV_NET)
    env = dict(os.environ, GLOG_minloglevel="2", OMP_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    found = json.loads(engines.subprocess.check_output(
        [nt.PY27, engines.PROBE, "flops", str(net)], env=env).decode().splitlines()[-1])
    convs = [l["conv"] for l in found["layers"] if l.get("conv")]
    #        N  C  H  W  OC OH OW KH KW SH SW PH PW DH DW G bias data-gradient
    assert convs == [[2, 4, 9, 11, 8, 4, 5, 2, 2, 2, 2, 0, 0, 1, 1, 1, 1, 0],
                     [2, 8, 4, 5, 8, 4, 5, 3, 3, 1, 1, 2, 2, 2, 2, 4, 0, 1],
                     [2, 8, 4, 5, 6, 2, 5, 3, 1, 2, 1, 1, 0, 1, 1, 1, 1, 1]]
    binary = str(tmpdir.join("convceil"))
    engines.subprocess.check_call(["g++", "-O2", "-std=c++17", "-Wall", "-Werror",
                                   engines.CONVCEIL, "-o", binary, "-ldnnl"])
    child = engines.subprocess.Popen([binary, "1"], stdin=engines.subprocess.PIPE,
                                     stdout=engines.subprocess.PIPE, env=env)
    out = child.communicate("".join(" ".join(str(v) for v in c) + "\n" for c in convs).encode())[0]
    assert child.returncode == 0
    ceiling = json.loads(out.decode())
    # Two passes of the first (no data gradient), three of the others; 2 flops a tap.
    passes = [2, 3, 3]
    taps = [c[0] * c[4] * c[5] * c[6] * (c[1] // c[15]) * c[7] * c[8] for c in convs]
    assert ceiling["flops"] == sum(2 * t * p for t, p in zip(taps, passes))
    assert len(ceiling["layers"]) == 3
    assert ceiling["layers"][0][1] == 0 and all(l[1] > 0 for l in ceiling["layers"][1:])
    assert all(l[0] > 0 and l[2] > 0 for l in ceiling["layers"])
    assert abs(ceiling["ms"] - sum(sum(l) for l in ceiling["layers"])) < 1e-3 * len(convs)
