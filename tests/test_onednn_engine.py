"""The project's Caffe computes its CPU layers on oneDNN (engine ONEDNN) unless a layer says
`engine: CAFFE`: the log names each layer's engine, and one training step of the
benchmark's nets (the convolutional example, CIFAR-10 "quick" of Caffe's source tree) and of
nets with the normalisations and squashing functions (the normalised digits example,
CIFAR-10 "full" and its sigmoid net with batch normalisation) and of a net of
deconvolutions (upsampling in the manner of FCN) gives, layer by layer from
the same inputs, the outputs and gradients of Caffe's own engine, to 1e-4 relative.

Every net runs in a child process on the real pycaffe, with its data layers replaced by an
Input layer that the child fills with random data.
"""

import imp
import json
import os
import re
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

# The layers that offer an engine, with the parameter message that holds it, and the losses
# that make a Softmax of their own (the module alone: it loads Caffe's protobuf module only
# when asked to).
_caffe_nets = imp.load_source('caffe_nets', nt.CAFFE_NETS)
ENGINE_PARAMS = _caffe_nets.ENGINE_PARAMS
SOFTMAX_LOSSES = _caffe_nets.SOFTMAX_LOSSES

NETS = {
    'digits_conv': (os.path.join(nt.ROOT, 'examples', 'prototxt', 'digits_conv',
                                 'train_test.prototxt'), [[64, 1, 8, 8], [64]]),
    'cifar10_quick': (os.path.join(nt.CAFFE_TREE, 'examples', 'cifar10',
                                   'cifar10_quick_train_test.prototxt'),
                      [[100, 3, 32, 32], [100]]),
    # Batch normalisation with its scale and bias, LRN across and within channels, TanH,
    # a residual sum and a sigmoid.
    'digits_norm': (os.path.join(nt.ROOT, 'examples', 'prototxt', 'digits_norm',
                                 'train_test.prototxt'), [[64, 1, 8, 8], [64]]),
    # LRN within channels (Caffe's example of it); batch normalisation and sigmoids.
    'cifar10_full': (os.path.join(nt.CAFFE_TREE, 'examples', 'cifar10',
                                  'cifar10_full_train_test.prototxt'),
                     [[100, 3, 32, 32], [100]]),
    'cifar10_full_sigmoid_bn': (os.path.join(nt.CAFFE_TREE, 'examples', 'cifar10',
                                             'cifar10_full_sigmoid_train_test_bn.prototxt'),
                                [[100, 3, 32, 32], [100]]),
    # Deconvolutions: FCN's 2x upsampling, a depthwise one with a bias, a 4x one.
    'upsampling': (os.path.join(nt.ROOT, 'tests', 'fixtures', 'nets', 'upsampling.prototxt'),
                   [[16, 1, 8, 8], [16]]),
    # Clip (ReLU6 in place, and not), ELU, AbsVal, BNLL, Swish, Power and Exp.
    'elementwise': (os.path.join(nt.ROOT, 'tests', 'fixtures', 'nets', 'elementwise.prototxt'),
                    [[16, 1, 8, 8], [16]]),
    # The branches of an inception module concatenated, an explicit Softmax.
    'digits_inception': (os.path.join(nt.ROOT, 'examples', 'prototxt', 'digits_inception',
                                      'train_test.prototxt'), [[64, 1, 8, 8], [64]]),
}
# The nets whose children run on two threads: a Concat copies on oneDNN only where its work
# repays more than one thread (on one, Caffe's copies are faster), as the inception
# example's does on two.
TWO_THREADS = ('digits_inception',)

# What both children start with: the TRAIN net of a definition with its data layers
# replaced by an Input layer of the given shapes (scripts/dev/caffe_nets.py, which the
# benchmark uses too), and every engine set to `engine`, or left as the definition says.
PRELUDE = r"""
import json, sys, tempfile
import numpy as np
import caffe
sys.path.insert(0, %r)
import caffe_nets

def train_net(path, shapes, engine=None):
    net = caffe_nets.train_net(caffe_nets.read(path), shapes, 'input')
    f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
    f.write(caffe_nets.text(caffe_nets.with_engine(net, engine)))
    f.close()
    return caffe.Net(f.name, caffe.TRAIN)

caffe.set_mode_cpu()
""" % os.path.dirname(nt.CAFFE_NETS)

# Builds the TRAIN net twice, with every engine CAFFE and with the default engine, from the
# same weights, on the same random batch, and compares them layer by layer: each layer of
# the default net gets the inputs that Caffe's engine gave the same layer (its bottoms'
# data, then its tops' diffs), so that what is compared is the layer's own arithmetic (a
# whole-net comparison would also compare where a sum near zero lands on either side of
# ReLU's kink). Per layer it prints the largest difference of every top's data, every
# bottom's diff and every parameter's diff, relative to the largest magnitude of Caffe's.
CHILD = PRELUDE + r"""
path, shapes = sys.argv[1], json.loads(sys.argv[2])

def relative(got, want):
    scale = np.abs(want).max()
    diff = np.abs(got.astype(np.float64) - want).max()
    return float(diff / scale) if scale > 0 else float(diff)

# The weights that the fillers draw, the same in every run: whether a float difference
# passes must not depend on the run.
caffe.set_random_seed(1701)
sys.stderr.write('NET CAFFE\n')
ref = train_net(path, shapes, 'CAFFE')
sys.stderr.write('NET DEFAULT\n')
new = train_net(path, shapes, 'DEFAULT')
rng = np.random.RandomState(1)
images = rng.randn(*shapes[0]).astype(np.float32)
labels = rng.randint(0, 10, size=shapes[1]).astype(np.float32)
for name in ref.params:
    for i, p in enumerate(ref.params[name]):
        new.params[name][i].data[...] = p.data
for net in (ref, new):
    net.blobs['data'].data[...] = images
    net.blobs['label'].data[...] = labels
names = list(ref._layer_names)
report = {}
for name in names:
    given = dict((b, ref.blobs[b].data.copy()) for b in ref.bottom_names[name])
    caffe.set_random_seed(1)   # dropout: the same mask in both
    ref.forward(start=name, end=name)
    for b, value in given.items():
        new.blobs[b].data[...] = value
    caffe.set_random_seed(1)
    new.forward(start=name, end=name)
    for t in ref.top_names[name]:
        report['%s top %s data' % (name, t)] = relative(new.blobs[t].data, ref.blobs[t].data)
for name in reversed(names):
    given = dict((t, ref.blobs[t].diff.copy()) for t in ref.top_names[name])
    ref.backward(start=name, end=name)
    for b in ref.bottom_names[name]:
        new.blobs[b].data[...] = ref.blobs[b].data
    for t, value in given.items():
        new.blobs[t].diff[...] = value
    new.backward(start=name, end=name)
    for b in ref.bottom_names[name]:
        if b not in ('data', 'label'):
            report['%s bottom %s diff' % (name, b)] = relative(new.blobs[b].diff,
                                                              ref.blobs[b].diff)
    for i, p in enumerate(ref.params.get(name, [])):
        report['%s param %d diff' % (name, i)] = relative(new.params[name][i].diff, p.diff)
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


def run_child(script, *args, **env):
    """The report of a child on the real pycaffe (its REPORT line), and its log; `env`
    changes the environment of nt.ONE_THREAD."""
    child = subprocess.Popen([nt.PY27, '-c', script] + list(args),
                             env=nt.child_env(**dict(nt.ONE_THREAD, **env)),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, err[-3000:]
    lines = [line for line in out.splitlines() if line.startswith('REPORT ')]
    assert len(lines) == 1, out
    return json.loads(lines[0][len('REPORT '):]), err


def run_both_engines(net):
    path, shapes = NETS[net]
    if not os.path.exists(path):
        pytest.fail('%s is missing (make caffe-deps keeps Caffe\'s source tree)' % path,
                    pytrace=False)
    threads = {'OMP_NUM_THREADS': '2'} if net in TWO_THREADS else {}
    return run_child(CHILD, path, json.dumps(shapes), **threads)


def engines_logged(err):
    """The engine each layer was made on, per net of the child (CAFFE, then DEFAULT)."""
    nets = err.split('NET DEFAULT\n')
    assert len(nets) == 2, err[-3000:]
    return [dict(re.findall(r'\] Layer (\S+) \(\w+\) runs on the (\w+) engine', part))
            for part in nets]


@pytest.mark.parametrize('net', sorted(NETS))
def test_onednn_layers_agree_with_caffes_engine(net):
    report, err = run_both_engines(net)
    caffe, default = engines_logged(err)
    layers = [name for name, engine in default.items()]
    # Every layer that offers an engine runs on oneDNN by default: every type of them that
    # the net has (and the Bias of a Scale's bias_term) is logged on it.
    assert layers and set(default.values()) == {'ONEDNN'}, default
    assert caffe == dict((name, 'CAFFE') for name in layers)
    # And compute every shape there, none on Caffe's code.
    assert 'oneDNN cannot compute' not in err
    assert "Caffe's own code computes it" not in err
    text = open(NETS[net][0]).read()
    types = set(re.findall(r'type:\s*"(\w+)"', text)) & set(dict(ENGINE_PARAMS))
    # A loss's own Softmax is logged under the loss's name, as a Softmax.
    types = set('Softmax' if t in SOFTMAX_LOSSES else t for t in types)
    if re.search(r'scale_param\s*\{[^}]*bias_term:\s*true', text):
        types.add('Bias')
    logged = set(re.findall(r'\] Layer \S+ \((\w+)\) runs on the ONEDNN engine', err))
    assert types and types == logged, (types, logged)
    # Outputs and gradients of every blob, and the gradients of every parameter.
    assert any(key.endswith('param 0 diff') for key in report)
    worst = dict((key, value) for key, value in report.items() if not value <= 1e-4)
    assert not worst, worst
    # Two computations were compared: oneDNN sums in another order than Caffe, so its
    # results differ from Caffe's in the last bits.
    assert max(report.values()) > 0



# A second backward pass without clearing the diffs adds the same gradients again, as
# Caffe's layers do (iter_size and shared weights rely on it): every parameter's diff of a
# net on the default engine is twice that of one pass, and not the last pass's alone.
# (Dropout's mask is the forward pass's, the same for both.)
ACCUMULATE = PRELUDE + r"""
path, shapes = sys.argv[1], json.loads(sys.argv[2])
n = train_net(path, shapes)
rng = np.random.RandomState(2)
n.blobs['data'].data[...] = rng.randn(*shapes[0])
n.blobs['label'].data[...] = rng.randint(0, 10, size=shapes[1])
n.forward()
n.backward()
once = dict((k, [p.diff.copy() for p in v]) for k, v in n.params.items())
n.backward()
report = {}
for k, v in n.params.items():
    for i, p in enumerate(v):
        scale = np.abs(once[k][i]).max()
        report['%s %d' % (k, i)] = [float(scale),
                                    float(np.abs(p.diff - 2 * once[k][i]).max() / scale)]
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


def test_onednn_parameter_gradients_add_to_the_diffs():
    path, shapes = NETS['digits_conv']
    report, err = run_child(ACCUMULATE, path, json.dumps(shapes))
    assert re.search(r'Layer ip1 \(InnerProduct\) runs on the ONEDNN engine', err), err[-3000:]
    # Weights and biases of both convolutions and both inner products.
    assert sorted(report) == ['conv1 0', 'conv1 1', 'conv2 0', 'conv2 1',
                              'ip1 0', 'ip1 1', 'ip2 0', 'ip2 1'], report
    assert all(scale > 0 for scale, _ in report.values()), report
    bad = dict((k, v) for k, v in report.items() if not v[1] <= 1e-5)
    assert not bad, bad


# The factory's choices that a net's definition cannot see: Eltwise MAX stays on Caffe's
# code, with the reason in the log; the Bias layer of a Scale's bias_term runs on the
# Scale's engine unless its own bias_param names one; the Softmax of a SoftmaxWithLoss runs
# on the loss's softmax_param's engine. And the shapes that oneDNN's layers leave to Caffe's
# code, which computes them faster, each logged once with the reason: a Concat whose copies
# stay on one thread, a Softmax over an axis with inner elements.
CHOICES = r"""
layer { name: "x" type: "Input" top: "a" top: "b" top: "scores" top: "label"
        input_param { shape { dim: 2 dim: 3 dim: 4 dim: 4 } shape { dim: 2 dim: 3 dim: 4 dim: 4 }
                      shape { dim: 2 dim: 10 } shape { dim: 2 } } }
layer { name: "max" type: "Eltwise" bottom: "a" bottom: "b" top: "max"
        eltwise_param { operation: MAX } }
layer { name: "prod" type: "Eltwise" bottom: "a" bottom: "b" top: "prod"
        eltwise_param { operation: PROD } }
layer { name: "scale_default" type: "Scale" bottom: "a" top: "s1"
        scale_param { bias_term: true } }
layer { name: "scale_caffe" type: "Scale" bottom: "a" top: "s2"
        scale_param { bias_term: true engine: CAFFE } }
layer { name: "scale_own_bias" type: "Scale" bottom: "a" top: "s3"
        scale_param { bias_term: true } bias_param { engine: CAFFE } }
layer { name: "concat" type: "Concat" bottom: "a" bottom: "b" top: "c1" }
layer { name: "concat_caffe" type: "Concat" bottom: "a" bottom: "b" top: "c2"
        concat_param { engine: CAFFE } }
layer { name: "softmax_scores" type: "Softmax" bottom: "scores" top: "p1" }
layer { name: "softmax_maps" type: "Softmax" bottom: "a" top: "p2" }
layer { name: "softmax_caffe" type: "Softmax" bottom: "scores" top: "p3"
        softmax_param { engine: CAFFE } }
layer { name: "loss" type: "SoftmaxWithLoss" bottom: "scores" bottom: "label" top: "l1" }
layer { name: "loss_caffe" type: "SoftmaxWithLoss" bottom: "scores" bottom: "label"
        top: "l2" softmax_param { engine: CAFFE } }
"""

# A child that builds a TRAIN net of the layers of its argument (text), for its log.
BUILD_NET = r"""
import sys, tempfile
import caffe
caffe.set_mode_cpu()
f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
f.write(sys.argv[1])
f.close()
caffe.Net(f.name, caffe.TRAIN)
sys.stdout.write('REPORT {}\n')
"""


def engines_chosen(layers):
    """What the factory logged for a net of `layers` (text): (name, type, engine, and the
    reason in brackets, or '') of each layer, and the whole log."""
    _, err = run_child(BUILD_NET, layers)
    return re.findall(r'\] Layer (\S+) \((\w+)\) runs on the (\w+) engine(.*)', err), err


def check_choices(layers, chosen, pattern, reasons):
    """The engine logged for each layer of `layers` is as `chosen` says, and the layers
    whose log line matches `pattern` (with their reasons) are `reasons`; the log."""
    logged, err = engines_chosen(layers)
    assert sorted(logged) == sorted(chosen), logged
    assert sorted(re.findall(pattern, err)) == reasons, err[-3000:]
    return err


def test_onednn_factory_choices_are_logged():
    # The layers chosen for oneDNN compute these shapes on it, but for two that Caffe's
    # code computes faster.
    err = check_choices(CHOICES, [
        ('max', 'Eltwise', 'CAFFE', " (MAX's gradient follows Caffe's record of the maxima)"),
        ('prod', 'Eltwise', 'ONEDNN', ''),
        ('scale_default', 'Scale', 'ONEDNN', ''), ('scale_default', 'Bias', 'ONEDNN', ''),
        ('scale_caffe', 'Scale', 'CAFFE', ''), ('scale_caffe', 'Bias', 'CAFFE', ''),
        ('scale_own_bias', 'Scale', 'ONEDNN', ''), ('scale_own_bias', 'Bias', 'CAFFE', ''),
        ('concat', 'Concat', 'ONEDNN', ''), ('concat_caffe', 'Concat', 'CAFFE', ''),
        ('softmax_scores', 'Softmax', 'ONEDNN', ''), ('softmax_maps', 'Softmax', 'ONEDNN', ''),
        ('softmax_caffe', 'Softmax', 'CAFFE', ''),
        ('loss', 'Softmax', 'ONEDNN', ''), ('loss_caffe', 'Softmax', 'CAFFE', ''),
    ], r"\] Layer (\S+): Caffe's own code computes it faster \((.*)\)", [
        ('concat', "too few bytes for more than one thread, and on one Caffe's copies "
                   "outrun oneDNN's"),
        ('softmax_maps', "the axis has inner elements, over which oneDNN's softmax is slower"),
    ])
    assert 'oneDNN cannot compute' not in err


# The elementwise layers of one function: oneDNN's by default, Caffe's with `engine: CAFFE`;
# the parameters that oneDNN does not compute as Caffe does stay on Caffe's code, each
# logged once with the reason: an ELU of negative alpha, a Swish in place, a Clip whose min
# is above its max, a Power of a power other than 0, 1 and 2 or in place, an Exp of another
# base.
ELEMENTWISE_CHOICES = r"""
layer { name: "x" type: "Input" top: "a" top: "b"
        input_param { shape { dim: 2 dim: 3 dim: 4 dim: 4 } shape { dim: 2 dim: 3 dim: 4 dim: 4 } } }
layer { name: "relu6" type: "Clip" bottom: "a" top: "a" clip_param { min: 0 max: 6 } }
layer { name: "clip_caffe" type: "Clip" bottom: "a" top: "c1"
        clip_param { min: 0 max: 6 engine: CAFFE } }
layer { name: "clip_empty" type: "Clip" bottom: "a" top: "c2" clip_param { min: 1 max: 0 } }
layer { name: "elu" type: "ELU" bottom: "a" top: "e1" }
layer { name: "elu_negative" type: "ELU" bottom: "a" top: "e2" elu_param { alpha: -1 } }
layer { name: "abs" type: "AbsVal" bottom: "a" top: "v1" }
layer { name: "abs_caffe" type: "AbsVal" bottom: "a" top: "v2" absval_param { engine: CAFFE } }
layer { name: "bnll" type: "BNLL" bottom: "a" top: "n1" }
layer { name: "bnll_caffe" type: "BNLL" bottom: "a" top: "n2" bnll_param { engine: CAFFE } }
layer { name: "swish" type: "Swish" bottom: "a" top: "s1" }
layer { name: "swish_in_place" type: "Swish" bottom: "b" top: "b" }
layer { name: "swish_caffe" type: "Swish" bottom: "a" top: "s2" swish_param { engine: CAFFE } }
layer { name: "line" type: "Power" bottom: "a" top: "p1" power_param { scale: 2 shift: 1 } }
layer { name: "root" type: "Power" bottom: "a" top: "p2" power_param { power: 0.5 } }
layer { name: "power_caffe" type: "Power" bottom: "a" top: "p3" power_param { engine: CAFFE } }
layer { name: "square_in_place" type: "Power" bottom: "b" top: "b" power_param { power: 2 } }
layer { name: "exp" type: "Exp" bottom: "a" top: "x1" }
layer { name: "exp2" type: "Exp" bottom: "a" top: "x2" exp_param { base: 2 } }
layer { name: "exp_caffe" type: "Exp" bottom: "a" top: "x3" exp_param { engine: CAFFE } }
"""


def test_onednn_elementwise_layers_choices_are_logged():
    check_choices(ELEMENTWISE_CHOICES, [
        ('relu6', 'Clip', 'ONEDNN', ''), ('clip_caffe', 'Clip', 'CAFFE', ''),
        ('clip_empty', 'Clip', 'ONEDNN', ''),
        ('elu', 'ELU', 'ONEDNN', ''), ('elu_negative', 'ELU', 'ONEDNN', ''),
        ('abs', 'AbsVal', 'ONEDNN', ''), ('abs_caffe', 'AbsVal', 'CAFFE', ''),
        ('bnll', 'BNLL', 'ONEDNN', ''), ('bnll_caffe', 'BNLL', 'CAFFE', ''),
        ('swish', 'Swish', 'ONEDNN', ''), ('swish_in_place', 'Swish', 'ONEDNN', ''),
        ('swish_caffe', 'Swish', 'CAFFE', ''),
        ('line', 'Power', 'ONEDNN', ''), ('root', 'Power', 'ONEDNN', ''),
        ('power_caffe', 'Power', 'CAFFE', ''), ('square_in_place', 'Power', 'ONEDNN', ''),
        ('exp', 'Exp', 'ONEDNN', ''), ('exp2', 'Exp', 'ONEDNN', ''),
        ('exp_caffe', 'Exp', 'CAFFE', ''),
    ], r"\] Layer (\S+): oneDNN cannot compute it \((.*)\); Caffe's own code does", [
        ('clip_empty', "oneDNN's clip needs a finite min no greater than max"),
        ('elu_negative', "oneDNN's ELU gradient from the top needs alpha >= 0"),
        ('exp2', "oneDNN's exp scales neither its argument nor its result"),
        ('root', "oneDNN's pow has no shift, and its gradient at 0 is not Caffe's power * y / x"),
        ('square_in_place', "Caffe's Power in place overwrites the top's diff that its "
                            "gradient reads"),
        ('swish_in_place', "oneDNN's Swish gradient reads the bottom, which the top "
                           "overwrites in place"),
    ])


# The part of the child scripts below that builds their net (`make`, defined before it)
# once on Caffe's engine (`ref`) and once on the default (`new`), with a marker in the log
# before each; and `relative`, the largest difference of two arrays against the larger.
BOTH_ENGINES = r"""
def relative(got, want):
    scale = np.abs(want).max()
    diff = np.abs(got.astype(np.float64) - want).max()
    return float(diff / scale) if scale > 0 else float(diff)

sys.stderr.write('NET CAFFE\n')
ref = make('CAFFE')
sys.stderr.write('NET DEFAULT\n')
new = make(None)
"""

# What the fusion children below share, after BOTH_ENGINES and their own `nets` (the nets
# that they set alike): `same`, which sets a blob's data or diff in every net, and
# `random_params`, a random value for each parameter (its layer's name, its index, the
# value): positive moving averages, convolution weights that keep the blobs' magnitude.
ALIKE = r"""
def same(blob, value, field='data'):
    for n in nets:
        getattr(n.blobs[blob], field)[...] = value

def random_params(rng):
    for name in ref.params:
        for i, p in enumerate(ref.params[name]):
            value = rng.randn(*p.data.shape)
            if name.startswith('bn'):
                value = np.abs(value) + 0.5    # moving averages: positive variances, weight
            elif name.startswith('conv'):
                value /= np.sqrt(value[0].size)    # blobs of about the input's magnitude
            yield name, i, value
"""


# A BatchNorm followed in place by its Scale runs as one oneDNN primitive where nothing
# else sees the blob between them. The net below has two such pairs (with and without the
# Scale's bias) and three that must stay apart (another layer reads the BatchNorm's top,
# through Caffe's Split; one changes it in place between them; a BatchNorm that is not in
# place). Built once with BatchNorm and Scale on Caffe's engine
# and once on the default, from the same parameters, parameter diffs and batch, the two
# must agree after each of two forward and backward passes in every blob's data and diff
# and every parameter's data (the moving averages) and diff (the Scale's sums added to
# what the diffs held, or replacing it for a batch of one, as Caffe's Scale does). Then
# pycaffe's passes over one layer of a fused pair: the BatchNorm's forward pass alone
# gives the normalised blob, the Scale's backward pass alone (after a whole forward pass)
# its own gradients, and the BatchNorm's after it its own. (A convolution stands before
# each BatchNorm: the gradient of a BatchNorm's bottom sums to nothing over a channel, and
# over the product with its bottom, so a Scale's sums taken straight from it would be
# cancellations to zero, which no tolerance compares.)
FUSION = r"""
import json, sys, tempfile
import numpy as np
import caffe
caffe.set_mode_cpu()
shape, phase = json.loads(sys.argv[1]), getattr(caffe, sys.argv[2])

def make(engine):
    e = 'engine: %s' % engine if engine else ''
    conv = ('convolution_param { num_output: 20 kernel_size: 3 pad: 1 bias_term: false '
            'engine: CAFFE }')
    f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
    f.write('''force_backward: true
layer { name: "x" type: "Input" top: "data"
        input_param { shape { dim: %(n)d dim: %(c)d dim: %(h)d dim: %(w)d } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "c1" %(conv)s }
layer { name: "bn1" type: "BatchNorm" bottom: "c1" top: "c1" batch_norm_param { %(e)s } }
layer { name: "sc1" type: "Scale" bottom: "c1" top: "c1" scale_param { bias_term: true %(e)s } }
layer { name: "conv2" type: "Convolution" bottom: "c1" top: "c2" %(conv)s }
layer { name: "bn2" type: "BatchNorm" bottom: "c2" top: "c2" batch_norm_param { %(e)s } }
layer { name: "sc2" type: "Scale" bottom: "c2" top: "c2" scale_param { %(e)s } }
layer { name: "conv3" type: "Convolution" bottom: "c2" top: "c3" %(conv)s }
layer { name: "bn3" type: "BatchNorm" bottom: "c3" top: "c3" batch_norm_param { %(e)s } }
layer { name: "peek" type: "Power" bottom: "c3" top: "p3" power_param { scale: 2 } }
layer { name: "sc3" type: "Scale" bottom: "c3" top: "t3" scale_param { bias_term: true %(e)s } }
layer { name: "sum" type: "Eltwise" bottom: "t3" bottom: "p3" top: "s" eltwise_param { engine: CAFFE } }
layer { name: "conv4" type: "Convolution" bottom: "s" top: "q4" %(conv)s }
layer { name: "bn4" type: "BatchNorm" bottom: "q4" top: "n4" batch_norm_param { %(e)s } }
layer { name: "sc4" type: "Scale" bottom: "n4" top: "n4" scale_param { bias_term: true %(e)s } }
layer { name: "conv5" type: "Convolution" bottom: "n4" top: "c5" %(conv)s }
layer { name: "bn5" type: "BatchNorm" bottom: "c5" top: "c5" batch_norm_param { %(e)s } }
layer { name: "relu5" type: "ReLU" bottom: "c5" top: "c5" relu_param { engine: CAFFE } }
layer { name: "sc5" type: "Scale" bottom: "c5" top: "c5" scale_param { bias_term: true %(e)s } }
''' % dict(n=shape[0], c=shape[1], h=shape[2], w=shape[3], conv=conv, e=e))
    f.close()
    return caffe.Net(f.name, phase)

""" + BOTH_ENGINES + r"""
nets = (ref, new)
""" + ALIKE + r"""
def compare(step, keys=None):
    for b in keys or ref.blobs:
        report['%s: %s data' % (step, b)] = relative(new.blobs[b].data, ref.blobs[b].data)
        report['%s: %s diff' % (step, b)] = relative(new.blobs[b].diff, ref.blobs[b].diff)
    for name in ref.params:
        for i, p in enumerate(ref.params[name]):
            q = new.params[name][i]
            report['%s: %s %d data' % (step, name, i)] = relative(q.data, p.data)
            report['%s: %s %d diff' % (step, name, i)] = relative(q.diff, p.diff)

rng = np.random.RandomState(3)
for name, i, value in random_params(rng):
    for n in nets:
        n.params[name][i].data[...] = value
        n.params[name][i].diff[...] = value / 3    # what the diffs hold already
report = {}
for step in range(2):
    same('data', rng.randn(*shape))
    ref.forward()
    new.forward()
    same('c5', rng.randn(*shape), 'diff')
    ref.backward()
    new.backward()
    compare('pass %d' % step)
# One layer at a time.
same('c1', rng.randn(*shape))
ref.forward(start='bn1', end='bn1')
new.forward(start='bn1', end='bn1')
compare('bn1 forward alone', ['c1'])
same('data', rng.randn(*shape))
ref.forward()
new.forward()
same('c1', rng.randn(*shape), 'diff')
ref.backward(start='sc1', end='sc1')
new.backward(start='sc1', end='sc1')
compare('sc1 backward alone', ['c1'])
ref.backward(start='bn1', end='bn1')
new.backward(start='bn1', end='bn1')
compare('bn1 backward alone', ['c1'])
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


@pytest.mark.parametrize('shape,phase', [
    ([4, 20, 6, 7], 'TRAIN'),
    ([1, 20, 5, 5], 'TRAIN'),    # a batch of one: the Scale replaces its factor's diff
    ([4, 20, 6, 7], 'TEST'),     # use_global_stats: the moving averages normalise
])
def test_batch_norm_and_scale_fused_give_both_layers_results(shape, phase):
    report, err = run_child(FUSION, json.dumps(shape), phase)
    caffe, default = err.split('NET DEFAULT\n')
    pairs = r'\] Layers (\w+) \(BatchNorm\) and (\w+) \(Scale\) run (.*)'
    # The pairs that stay apart on any engine, and the two that run as one on oneDNN's.
    apart = [
        ('bn3', 'sc3', "one after the other: the BatchNorm's top has readers besides the "
                       "Scale"),
        ('bn4', 'sc4', 'one after the other: the BatchNorm is not in place'),
        ('bn5', 'sc5', 'one after the other: layer relu5 uses blob c5 between them'),
    ]
    fused = 'as one oneDNN batch normalisation with its scale and shift'
    assert sorted(re.findall(pairs, default)) == [
        ('bn1', 'sc1', fused), ('bn2', 'sc2', fused)] + apart, default[-3000:]
    on_caffe = 'one after the other: not both on the ONEDNN engine'
    assert sorted(re.findall(pairs, caffe)) == [
        ('bn1', 'sc1', on_caffe), ('bn2', 'sc2', on_caffe)] + apart, caffe[-3000:]
    assert 'oneDNN cannot compute' not in err
    assert 'pass 1: sc1 0 diff' in report and 'sc1 backward alone: c1 diff' in report
    worst = dict((key, value) for key, value in report.items() if not value <= 1e-4)
    assert not worst, sorted(worst.items())
    # oneDNN's sums are not Caffe's: two computations were compared.
    assert report['pass 0: c1 data'] > 0 and report['pass 0: sc1 0 diff'] > 0


# The BatchNorm's backward pass of a fused pair computes the Scale's gradients too, so a
# pair fuses only where the BatchNorm has a backward pass whenever the Scale has one. In
# the net below (no force_backward) bn1 normalises the input in place: nothing below it
# learns and its statistics have no learning rate, so Caffe runs no backward pass of it,
# while sc1's factor and bias learn. bn2 after a convolution has one. Built on Caffe's
# engine and on the default from the same parameters and batch, after a forward and
# backward pass both nets agree in every blob's data and every parameter's diff, among
# them sc1's (which a fused bn1 would leave at zero).
NO_BACKWARD = r"""
import json, sys, tempfile
import numpy as np
import caffe
caffe.set_mode_cpu()
shape = json.loads(sys.argv[1])

def make(engine):
    e = 'engine: %s' % engine if engine else ''
    stats = 'param { lr_mult: 0 } param { lr_mult: 0 } param { lr_mult: 0 }'
    f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
    f.write('''
layer { name: "x" type: "Input" top: "data" top: "target"
        input_param { shape { dim: %(n)d dim: %(c)d dim: %(h)d dim: %(w)d }
                      shape { dim: %(n)d dim: %(c)d dim: %(h)d dim: %(w)d } } }
layer { name: "bn1" type: "BatchNorm" bottom: "data" top: "data" %(stats)s
        batch_norm_param { %(e)s } }
layer { name: "sc1" type: "Scale" bottom: "data" top: "data" scale_param { bias_term: true %(e)s } }
layer { name: "conv2" type: "Convolution" bottom: "data" top: "c2"
        convolution_param { num_output: %(c)d kernel_size: 3 pad: 1 bias_term: false
                            engine: CAFFE } }
layer { name: "bn2" type: "BatchNorm" bottom: "c2" top: "c2" %(stats)s
        batch_norm_param { %(e)s } }
layer { name: "sc2" type: "Scale" bottom: "c2" top: "c2" scale_param { bias_term: true %(e)s } }
layer { name: "loss" type: "EuclideanLoss" bottom: "c2" bottom: "target" top: "loss" }
''' % dict(n=shape[0], c=shape[1], h=shape[2], w=shape[3], e=e, stats=stats))
    f.close()
    return caffe.Net(f.name, caffe.TRAIN)

""" + BOTH_ENGINES + r"""
nets = (ref, new)
""" + ALIKE + r"""
rng = np.random.RandomState(6)
for name, i, value in random_params(rng):
    if name.startswith('sc'):    # factors and biases away from the identity
        value = rng.rand(*value.shape) + 0.5
    for n in nets:
        n.params[name][i].data[...] = value
same('data', rng.randn(*shape))
same('target', rng.randn(*shape))
for n in nets:
    n.forward()
    n.backward()
report = {}
for b in ref.blobs:
    report['%s data' % b] = relative(new.blobs[b].data, ref.blobs[b].data)
for name in ref.params:
    for i, p in enumerate(ref.params[name]):
        report['%s %d diff' % (name, i)] = relative(new.params[name][i].diff, p.diff)
# The largest gradient of sc1's factor and bias on Caffe's engine.
report['sc1 on caffe'] = [float(np.abs(p.diff).max()) for p in ref.params['sc1']]
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


def test_batch_norm_without_backward_pass_runs_apart_from_its_scale():
    report, err = run_child(NO_BACKWARD, json.dumps([4, 8, 5, 6]))
    # sc1 learns: Caffe's gradients of its factor and bias are not zero.
    assert min(report.pop('sc1 on caffe')) > 0
    assert 'sc1 0 diff' in report and 'sc1 1 diff' in report and 'sc2 1 diff' in report
    worst = dict((key, value) for key, value in report.items() if not value <= 1e-4)
    assert not worst, sorted(worst.items())
    caffe, default = err.split('NET DEFAULT\n')
    # Caffe's own account of the passes.
    assert 'bn1 does not need backward computation.' in default, default[-3000:]
    assert 'sc1 needs backward computation.' in default, default[-3000:]
    pairs = r'\] Layers (\w+) \(BatchNorm\) and (\w+) \(Scale\) run (.*)'
    assert sorted(re.findall(pairs, default)) == [
        ('bn1', 'sc1', 'one after the other: the BatchNorm has no backward pass'),
        ('bn2', 'sc2', 'as one oneDNN batch normalisation with its scale and shift'),
    ], default[-3000:]


# A convolution whose top a BatchNorm normalises in place as the next layer gives the
# BatchNorm its top in oneDNN's blocked layout and leaves the blob unwritten, where the
# forward pass runs both. Everywhere else the blob holds the convolution's top in Caffe's
# layout: where a Caffe layer (Power) or a Python layer changes it in place between the
# two, and where the user's pass ends at the convolution and reads the blob. Built with
# every layer on Caffe's engine and on the default, from the same parameters and batch,
# both nets agree in every blob's data and diff and every parameter's diff after a whole
# forward and backward pass, and after a forward pass in two parts that reads the blob
# between them. (The convolutions have no bias: the gradient of a BatchNorm's bottom sums
# to nothing over a channel, so a bias's gradient would be a cancellation to zero.)
GIVE = r"""
import json, sys, tempfile
import numpy as np
import caffe
caffe.set_mode_cpu()
shape = json.loads(sys.argv[1])
sys.path.insert(0, sys.argv[2])    # netfit_pylayers: Scale doubles its bottom

def make(engine, debug=False):
    e = 'engine: %s' % engine if engine else ''
    conv = ('convolution_param { num_output: 16 kernel_size: 3 pad: 1 bias_term: false %s '
            'weight_filler { type: "gaussian" std: 0.1 } }' % e)
    bn = 'batch_norm_param { %s }' % e
    f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
    f.write('debug_info: true\n' if debug else '')
    f.write('''force_backward: true
layer { name: "x" type: "Input" top: "data"
        input_param { shape { dim: %(n)d dim: %(c)d dim: %(h)d dim: %(w)d } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "c1" %(conv)s }
layer { name: "bn1" type: "BatchNorm" bottom: "c1" top: "c1" %(bn)s }
layer { name: "sc1" type: "Scale" bottom: "c1" top: "c1" scale_param { bias_term: true %(e)s } }
layer { name: "conv2" type: "Convolution" bottom: "c1" top: "c2" %(conv)s }
layer { name: "power2" type: "Power" bottom: "c2" top: "c2"
        power_param { scale: 3 engine: CAFFE } }
layer { name: "bn2" type: "BatchNorm" bottom: "c2" top: "c2" %(bn)s }
layer { name: "conv3" type: "Convolution" bottom: "c2" top: "c3" %(conv)s }
layer { name: "twice3" type: "Python" bottom: "c3" top: "c3"
        python_param { module: "netfit_pylayers" layer: "Scale" } }
layer { name: "bn3" type: "BatchNorm" bottom: "c3" top: "c3" %(bn)s }
layer { name: "conv4" type: "Convolution" bottom: "c3" top: "c4" %(conv)s }
layer { name: "bn4" type: "BatchNorm" bottom: "c4" top: "c4" %(bn)s }
layer { name: "relu4" type: "ReLU" bottom: "c4" top: "c4" relu_param { %(e)s } }
''' % dict(n=shape[0], c=shape[1], h=shape[2], w=shape[3], conv=conv, bn=bn, e=e))
    f.close()
    return caffe.Net(f.name, caffe.TRAIN)

""" + BOTH_ENGINES + r"""
def compare(step, diffs=True):
    for b in ref.blobs:
        report['%s: %s data' % (step, b)] = relative(new.blobs[b].data, ref.blobs[b].data)
        if diffs:
            report['%s: %s diff' % (step, b)] = relative(new.blobs[b].diff, ref.blobs[b].diff)
    for name in ref.params if diffs else ():
        for i, p in enumerate(ref.params[name]):
            report['%s: %s %d diff' % (step, name, i)] = relative(new.params[name][i].diff,
                                                                 p.diff)

rng = np.random.RandomState(4)
for name in ref.params:
    for i, p in enumerate(ref.params[name]):
        new.params[name][i].data[...] = p.data
report = {}
for n in (ref, new):
    n.blobs['data'].data[...] = rng.randn(*shape) if n is ref else ref.blobs['data'].data
    n.forward()
top = rng.randn(*ref.blobs['c4'].diff.shape)
for n in (ref, new):
    n.blobs['c4'].diff[...] = top
    n.backward()
compare('whole pass')
# The user's pass ends at conv1 and reads its top; the next one starts at bn1.
data = rng.randn(*shape)
for n in (ref, new):
    n.blobs['data'].data[...] = data
    n.forward(end='conv1')
report['conv1 alone: c1 data'] = relative(new.blobs['c1'].data, ref.blobs['c1'].data)
for n in (ref, new):
    n.forward(start='bn1')
compare('after conv1 alone', diffs=False)
# A net that logs every layer's blobs (debug_info) runs each layer on its own: the log
# shows conv1's top, and bn1's before sc1 (of other values than one and nothing) scales it.
for p in ref.params['sc1']:
    p.data[...] = rng.rand(*p.data.shape) + 0.5
for engine in ('CAFFE', None):
    sys.stderr.write('DEBUG LOG\n')
    n = make(engine, debug=True)
    for name in ref.params:
        for i, p in enumerate(ref.params[name]):
            n.params[name][i].data[...] = p.data
    n.blobs['data'].data[...] = data
    n.forward()
    n.blobs['c4'].diff[...] = top
    n.backward()
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


def test_convolution_gives_its_top_to_the_batch_norm_after_it():
    report, err = run_child(GIVE, json.dumps([4, 3, 10, 10]),
                            os.path.join(nt.FIXTURES, 'pylayers'))
    caffe, default = err.split('DEBUG LOG\n')[0].split('NET DEFAULT\n')
    given = r'\] Layer (\w+) \((\w+)\) gives its top to (\w+) \((\w+)\) in oneDNN\'s layout'
    # Only where the BatchNorm comes next: conv2's top goes through Caffe's Power first,
    # conv3's through a Python layer.
    assert sorted(re.findall(given, default)) == [
        ('conv1', 'Convolution', 'bn1', 'BatchNorm'),
        ('conv4', 'Convolution', 'bn4', 'BatchNorm')], default[-3000:]
    assert not re.findall(given, caffe)
    assert 'oneDNN cannot compute' not in err
    assert 'whole pass: conv1 0 diff' in report and 'conv1 alone: c1 data' in report
    worst = dict((key, value) for key, value in report.items() if not value <= 1e-4)
    assert not worst, sorted(worst.items())
    # Two computations were compared.
    assert report['whole pass: c4 data'] > 0 and report['conv1 alone: c1 data'] > 0
    # The logs of the nets with debug_info: the same lines, the same means to 1e-4.
    line = re.compile(r'\[(Forward|Backward)\] Layer (\w+), (\w+ blob \w+) (data|diff): (\S+)')
    logs = err.split('DEBUG LOG\n')[1:]
    means = [[(m[:4], float(m[4])) for m in line.findall(log)] for log in logs]
    assert [key for key, _ in means[0]] == [key for key, _ in means[1]], logs
    assert ('Forward', 'conv1', 'top blob c1', 'data') in dict(means[0])
    assert ('Forward', 'bn1', 'top blob c1', 'data') in dict(means[0])
    for (key, want), (_, got) in zip(*means):
        assert abs(got - want) <= 1e-4 * abs(want) + 1e-7, (key, got, want)


# A convolution that runs over the batch in chunks gives its top to the BatchNorm after it
# too: each chunk writes its images' part of the batch in the BatchNorm's blocked layout,
# and in the backward pass reads its part of the diff that the BatchNorm leaves there. At
# 5 x 16 x 64 x 64 (256 kB an image, a net of 6 MB of blobs: the budget of a megabyte)
# both convolutions, the second a depthwise one as MobileNet's, run in chunks of 4 images
# and 1. A pass in two parts (the forward pass ending at conv2, the backward pass ending at
# bn2) leaves conv2's top, and takes its diff, in the blob. The two give the same bytes in
# every blob and parameter diff; the whole pass agrees with Caffe's engine to 1e-4 (the
# parameter gradients to 1e-3, below). Under
# ONEDNN_VERBOSE, the whole pass moves no chunk's top from a blocked layout into Caffe's
# forward, and reorders fewer chunks' diffs into a blocked layout backward, than the pass
# in two parts; the convolutions ran on chunks of 4 and 1 images. conv2 also gives its
# bottom's diff to bn1 across the Clip in place between them (whose gradient passes
# everywhere there), chunk by chunk: a backward pass that ends at clip1 and runs the rest
# next ('apart') takes it from the blob, with the same bytes and more reorders.
CHUNKS = r"""
import json, sys, tempfile
import numpy as np
import caffe
caffe.set_mode_cpu()
shape = [5, 3, 64, 64]

def make(engine):
    e = 'engine: %s' % engine if engine else ''
    conv = ('convolution_param { num_output: 16 kernel_size: 3 pad: 1 bias_term: false '
            '%s %%s weight_filler { type: "gaussian" std: 0.1 } }' % e)
    f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
    f.write('''force_backward: true
layer { name: "x" type: "Input" top: "data"
        input_param { shape { dim: %(n)d dim: %(c)d dim: %(h)d dim: %(w)d } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "c1" %(conv1)s }
layer { name: "bn1" type: "BatchNorm" bottom: "c1" top: "c1" batch_norm_param { %(e)s } }
layer { name: "sc1" type: "Scale" bottom: "c1" top: "c1" scale_param { bias_term: true %(e)s } }
layer { name: "clip1" type: "Clip" bottom: "c1" top: "c1" clip_param { min: 0 max: 1 %(e)s } }
layer { name: "conv2" type: "Convolution" bottom: "c1" top: "c2" %(conv2)s }
layer { name: "bn2" type: "BatchNorm" bottom: "c2" top: "c2" batch_norm_param { %(e)s } }
layer { name: "sc2" type: "Scale" bottom: "c2" top: "c2" scale_param { bias_term: true %(e)s } }
''' % dict(n=shape[0], c=shape[1], h=shape[2], w=shape[3], e=e, conv1=conv % '',
           conv2=conv % 'group: 16'))
    f.close()
    return caffe.Net(f.name, caffe.TRAIN)

""" + BOTH_ENGINES + r"""
rng = np.random.RandomState(5)
for name in ref.params:
    for i, p in enumerate(ref.params[name]):
        value = rng.rand(*p.data.shape) + 0.5 if name.startswith('bn') else \
            rng.randn(*p.data.shape) * (0.1 if name.startswith('conv') else 1)
        p.data[...] = value
        new.params[name][i].data[...] = value
data = rng.randn(*shape)
top = rng.randn(*ref.blobs['c2'].diff.shape)

def phase(name):
    sys.stdout.write('PHASE %s\n' % name)
    sys.stdout.flush()

def step(n, split):
    for name in n.params:
        for p in n.params[name]:
            p.diff[...] = 0
    n.blobs['data'].data[...] = data
    phase('forward')
    if split == 'split':
        n.forward(end='conv2')
        n.forward(start='bn2')
    else:
        n.forward()
    phase('backward')
    n.blobs['c2'].diff[...] = top
    if split == 'split':
        n.backward(end='bn2')
        n.backward(start='conv2')
    elif split == 'apart':
        n.backward(end='clip1')
        n.backward(start='sc1')
    else:
        n.backward()
    phase('done')
    got = dict(('%s %s' % (b, f), getattr(n.blobs[b], f).copy())
               for b in ('c1', 'c2') for f in ('data', 'diff'))
    got.update(('%s %d diff' % (name, i), p.diff.copy())
               for name in n.params for i, p in enumerate(n.params[name]))
    return got

report = {}
want = step(ref, None)
for split in ('whole', 'split', 'apart'):
    sys.stdout.write('PASS %s\n' % split)
    got = step(new, split)
    for key in want:
        report['%s: %s' % (split, key)] = relative(got[key], want[key])
    if split == 'whole':
        whole = got
    else:
        report['%s: bytes differ' % split] = sorted(
            k for k in want if got[k].tobytes() != whole[k].tobytes())
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


def chunk_reorders(out):
    """Per pass of the CHUNKS child ('whole', 'split') and phase ('forward', 'backward'):
    the reorders of a chunk's activations (images of 16 x 64 x 64, fewer than the batch's
    5) from a blocked layout into Caffe's ('out') and from Caffe's into a blocked one
    ('in'); and the batch sizes of the convolutions that ran."""
    found, images = {}, set()
    pass_, phase = None, None
    for line in out.splitlines():
        if line.startswith('PASS '):
            pass_ = line.split()[1]
        elif line.startswith('PHASE '):
            phase = line.split()[1]
        elif pass_ and line.startswith('onednn_verbose,exec,cpu,'):
            fields = line.split(',')
            if fields[3] == 'convolution':
                images.add(int(re.search(r'mb(\d+)_', fields[9]).group(1)))
            if fields[3] != 'reorder':
                continue
            formats = dict(re.findall(r'(src|dst)_f32::blocked:(\w+):', fields[6]))
            dims = fields[9].split('x')
            if dims[1:] != ['16', '64', '64'] or int(dims[0]) >= 5 or len(formats) != 2:
                continue
            if (formats['src'] == 'abcd') != (formats['dst'] == 'abcd'):
                key = (pass_, phase, 'out' if formats['dst'] == 'abcd' else 'in')
                found[key] = found.get(key, 0) + 1
    return found, images


def test_convolution_in_chunks_gives_its_top_to_the_batch_norm():
    child = subprocess.Popen([nt.PY27, '-c', CHUNKS],
                             env=nt.child_env(**dict(nt.ONE_THREAD, ONEDNN_VERBOSE='1')),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, err[-3000:]
    lines = [line for line in out.splitlines() if line.startswith('REPORT ')]
    assert len(lines) == 1, out[-3000:]
    report = json.loads(lines[0][len('REPORT '):])
    given = r'\] Layer (\w+) \(Convolution\) gives its top to (\w+) \(BatchNorm\)'
    assert sorted(re.findall(given, err.split('NET DEFAULT\n')[1])) == [
        ('conv1', 'bn1'), ('conv2', 'bn2')], err[-3000:]
    assert report.pop('split: bytes differ') == []
    assert report.pop('apart: bytes differ') == []
    assert 'whole: conv2 0 diff' in report and 'apart: c1 diff' in report
    # The parameter gradients behind bn2 are sums of 20480 terms a channel of a diff that
    # bn2's backward pass leaves summing to about nothing over each channel (sc1's bias,
    # conv2's weights): cancellations, to 1e-3 of Caffe's; the blobs to 1e-4.
    bound = lambda key: 1e-3 if len(key.split()) == 4 else 1e-4   # 'pass: layer i diff'
    worst = dict((key, value) for key, value in report.items() if not value <= bound(key))
    assert not worst, sorted(worst.items())
    assert report['whole: c2 data'] > 0   # two computations were compared
    found, images = chunk_reorders(out)
    assert images == set([4, 1])
    assert found.get(('whole', 'forward', 'out'), 0) == 0, found
    assert found.get(('split', 'forward', 'out'), 0) >= 2, found
    assert (found.get(('whole', 'backward', 'in'), 0) <
            found.get(('split', 'backward', 'in'), 0)), found
    # conv2's bottom diff, given to bn1 across clip1: no chunk of it back into Caffe's
    # layout, and none into bn1's blocks, where the pass runs all three.
    down = r"\] Layer conv2 \(Convolution\) gives its bottom's diff to bn1 \(BatchNorm\)"
    assert re.search(down + r" in oneDNN's layout, across clip1 \(Clip\)", err), err[-3000:]
    assert (found.get(('whole', 'backward', 'out'), 0) <
            found.get(('apart', 'backward', 'out'), 0)), found


# Which convolutions give their bottom's diff to the BatchNorm before the Clip in place
# before them: after a BatchNorm and its Scale (bn1), after a BatchNorm alone (bn2), after a
# Clip on Caffe's engine (clip5); not across a Clip that is not in place (clip3), nor where
# another layer reads the blob too (peek4, after Caffe's Split). The whole pass agrees with
# Caffe's engine to 1e-4 in every blob's data and diff and every parameter's diff, and so
# does the same net with debug_info, which runs every layer on its own.
CLIPS = r"""
import json, sys, tempfile
import numpy as np
import caffe
caffe.set_mode_cpu()
shape = [4, 3, 10, 10]

def make(engine, debug=False):
    e = 'engine: %s' % engine if engine else ''
    conv = ('convolution_param { num_output: 16 kernel_size: 3 pad: 1 bias_term: false %s '
            'weight_filler { type: "gaussian" std: 0.1 } }' % e)
    chain = '''layer { name: "conv%(i)d" type: "Convolution" bottom: "%(b)s" top: "c%(i)d" %(conv)s }
layer { name: "bn%(i)d" type: "BatchNorm" bottom: "c%(i)d" top: "c%(i)d" batch_norm_param { %(e)s } }
'''
    scale = ('layer { name: "sc%(i)d" type: "Scale" bottom: "c%(i)d" top: "c%(i)d" '
             'scale_param { bias_term: true %(e)s } }\n')
    clip = ('layer { name: "clip%(i)d" type: "Clip" bottom: "c%(i)d" top: "%(t)s" '
            'clip_param { min: 0 max: 1 %(ce)s } }\n')
    text = 'force_backward: true\n' + ('debug_info: true\n' if debug else '')
    text += ('layer { name: "x" type: "Input" top: "data" input_param { shape { '
             'dim: %d dim: %d dim: %d dim: %d } } }\n' % tuple(shape))
    bottom = 'data'
    for i, (with_scale, top, clip_engine) in enumerate([
            (True, 'c1', e), (False, 'c2', e), (True, 'k3', e), (True, 'c4', e),
            (False, 'c5', 'engine: CAFFE')], 1):
        d = dict(i=i, b=bottom, conv=conv, e=e, t=top, ce=clip_engine)
        text += chain % d + (scale % d if with_scale else '') + clip % d
        bottom = top
    text += ('layer { name: "conv6" type: "Convolution" bottom: "c5" top: "c6" %s }\n'
             'layer { name: "peek4" type: "Power" bottom: "c4" top: "p4" '
             'power_param { %s } }\n' % (conv, e))
    f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
    f.write(text)
    f.close()
    return caffe.Net(f.name, caffe.TRAIN)

""" + BOTH_ENGINES + r"""
rng = np.random.RandomState(6)
sys.stderr.write('NET DEBUG\n')
debug = make(None, debug=True)
for name in ref.params:
    for i, p in enumerate(ref.params[name]):
        p.data[...] = rng.rand(*p.data.shape) + 0.5 if name.startswith('bn') else \
            rng.randn(*p.data.shape) * (0.2 if name.startswith('conv') else 1)
        for n in (new, debug):
            n.params[name][i].data[...] = p.data
data = rng.randn(*shape)
diffs = dict((b, rng.randn(*ref.blobs[b].diff.shape)) for b in ('c6', 'p4'))
for n in (ref, new, debug):
    n.blobs['data'].data[...] = data
    n.forward()
    for b, value in diffs.items():
        n.blobs[b].diff[...] = value
    n.backward()
report = {}
for label, n in (('default', new), ('debug_info', debug)):
    for b in ref.blobs:
        for f in ('data', 'diff'):
            report['%s: %s %s' % (label, b, f)] = relative(getattr(n.blobs[b], f),
                                                           getattr(ref.blobs[b], f))
    for name in ref.params:
        for i, p in enumerate(ref.params[name]):
            report['%s: %s %d diff' % (label, name, i)] = relative(n.params[name][i].diff,
                                                                   p.diff)
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


def test_convolution_gives_its_bottom_diff_across_a_clip_in_place():
    report, err = run_child(CLIPS)
    default = err.split('NET DEFAULT\n')[1].split('NET DEBUG\n')[0]
    down = r"\] Layer (\w+) \(Convolution\) gives its bottom's diff to (\w+) \(BatchNorm\) " \
           r"in oneDNN's layout, across (\w+) \(Clip\)"
    assert sorted(re.findall(down, default)) == [
        ('conv2', 'bn1', 'clip1'), ('conv3', 'bn2', 'clip2'),
        ('conv6', 'bn5', 'clip5')], default[-3000:]
    assert not re.findall(down, err.split('NET DEFAULT\n')[0])
    assert 'debug_info: conv2 0 diff' in report and 'default: c1 diff' in report
    worst = dict((key, value) for key, value in report.items() if not value <= 1e-4)
    assert not worst, sorted(worst.items())
    assert report['default: c1 diff'] > 0   # two computations were compared


# A BatchNorm, its Scale and the ReLU after them, all in place on a convolution's top (as
# in ResNet-50), run as one oneDNN batch normalisation fused with the ReLU: its workspace
# says where the scaled and shifted output is above 0, where Caffe's ReLU in place passes
# the gradient (its top's data > 0). So does a BatchNorm in place followed by a ReLU
# alone. The ReLUs that must stay apart: one not in place, one with a negative_slope, one
# whose bottom another layer (peek) reads too (Caffe splits the blob), one on Caffe's
# engine. Outputs exactly 0 sit on the edge of the ReLU: a channel of sc1 with factor 0
# and bias 0 (and two more with factor 0 and a bias of either sign), and a channel of
# conv2 with zero weights, whose normalised output is 0 throughout. Built on Caffe's
# engine, on the default and on the default with relu1 and relu2 on Caffe's engine
# (`apart`), from the same parameters and batch: after two forward and backward passes,
# the default agrees with Caffe's to 1e-4 and with `apart` exactly in every blob's data
# and diff and every parameter's diff; then the passes over parts of the chain (pycaffe's
# forward and backward with start and end) agree with Caffe's to 1e-4. Last, with
# debug_info, the layers of the chain run apart and log the same blobs as Caffe's.
CHAIN = r"""
import json, sys, tempfile
import numpy as np
import caffe
caffe.set_mode_cpu()
shape, phase = json.loads(sys.argv[1]), getattr(caffe, sys.argv[2])

def make(engine, fused_relus=None, debug=False):
    e = 'engine: %s' % engine if engine else ''
    r = 'engine: %s' % (fused_relus or engine) if fused_relus or engine else ''
    conv = ('convolution_param { num_output: %d kernel_size: 3 pad: 1 bias_term: false %s }'
            % (shape[1], e))
    f = tempfile.NamedTemporaryFile(suffix='.prototxt', delete=False)
    f.write('debug_info: true\n' if debug else '')
    f.write('''force_backward: true
layer { name: "x" type: "Input" top: "data"
        input_param { shape { dim: %(n)d dim: %(c)d dim: %(h)d dim: %(w)d } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "c1" %(conv)s }
layer { name: "bn1" type: "BatchNorm" bottom: "c1" top: "c1" batch_norm_param { %(e)s } }
layer { name: "sc1" type: "Scale" bottom: "c1" top: "c1" scale_param { bias_term: true %(e)s } }
layer { name: "relu1" type: "ReLU" bottom: "c1" top: "c1" relu_param { %(r)s } }
layer { name: "conv2" type: "Convolution" bottom: "c1" top: "c2" %(conv)s }
layer { name: "bn2" type: "BatchNorm" bottom: "c2" top: "c2" batch_norm_param { %(e)s } }
layer { name: "relu2" type: "ReLU" bottom: "c2" top: "c2" relu_param { %(r)s } }
layer { name: "conv3" type: "Convolution" bottom: "c2" top: "c3" %(conv)s }
layer { name: "bn3" type: "BatchNorm" bottom: "c3" top: "c3" batch_norm_param { %(e)s } }
layer { name: "sc3" type: "Scale" bottom: "c3" top: "c3" scale_param { %(e)s } }
layer { name: "relu3" type: "ReLU" bottom: "c3" top: "r3" relu_param { %(e)s } }
layer { name: "conv4" type: "Convolution" bottom: "r3" top: "c4" %(conv)s }
layer { name: "bn4" type: "BatchNorm" bottom: "c4" top: "c4" batch_norm_param { %(e)s } }
layer { name: "sc4" type: "Scale" bottom: "c4" top: "c4" scale_param { bias_term: true %(e)s } }
layer { name: "relu4" type: "ReLU" bottom: "c4" top: "c4" relu_param { negative_slope: 0.25 %(e)s } }
layer { name: "conv5" type: "Convolution" bottom: "c4" top: "c5" %(conv)s }
layer { name: "bn5" type: "BatchNorm" bottom: "c5" top: "c5" batch_norm_param { %(e)s } }
layer { name: "sc5" type: "Scale" bottom: "c5" top: "c5" scale_param { bias_term: true %(e)s } }
layer { name: "peek" type: "Power" bottom: "c5" top: "p5" power_param { scale: 2 } }
layer { name: "relu5" type: "ReLU" bottom: "c5" top: "r5" relu_param { %(e)s } }
layer { name: "sum" type: "Eltwise" bottom: "r5" bottom: "p5" top: "s" eltwise_param { engine: CAFFE } }
layer { name: "conv6" type: "Convolution" bottom: "s" top: "c6" %(conv)s }
layer { name: "bn6" type: "BatchNorm" bottom: "c6" top: "c6" batch_norm_param { %(e)s } }
layer { name: "sc6" type: "Scale" bottom: "c6" top: "c6" scale_param { bias_term: true %(e)s } }
layer { name: "relu6" type: "ReLU" bottom: "c6" top: "c6" relu_param { engine: CAFFE } }
layer { name: "conv7" type: "Convolution" bottom: "c6" top: "c7" %(conv)s }
''' % dict(n=shape[0], c=shape[1], h=shape[2], w=shape[3], conv=conv, e=e, r=r))
    f.close()
    return caffe.Net(f.name, phase)

""" + BOTH_ENGINES + r"""
sys.stderr.write('NET APART\n')
apart = make(None, 'CAFFE')
nets = (ref, new, apart)
""" + ALIKE + r"""

def compare(step, keys=None, exact=True):
    for b in keys or ref.blobs:
        for field in ('data', 'diff'):
            got, want = getattr(new.blobs[b], field), getattr(ref.blobs[b], field)
            report['%s: %s %s' % (step, b, field)] = relative(got, want)
            if exact:
                same = np.array_equal(got, getattr(apart.blobs[b], field))
                report['%s: %s %s apart' % (step, b, field)] = 0 if same else 1
    for name in ref.params if keys is None else ('sc1', 'conv1', 'conv2'):
        for i, p in enumerate(ref.params[name]):
            q = new.params[name][i]
            report['%s: %s %d diff' % (step, name, i)] = relative(q.diff, p.diff)
            if exact:
                same = np.array_equal(q.diff, apart.params[name][i].diff)
                report['%s: %s %d diff apart' % (step, name, i)] = 0 if same else 1

rng = np.random.RandomState(5)
for name, i, value in random_params(rng):
    if name == 'sc1':    # outputs on the ReLU's edge: factor 0 and bias 0, +0.5, -0.5
        value[:3] = [0, 0, 0] if i == 0 else [0, 0.5, -0.5]
    if name == 'conv2':    # a channel of zeros: normalised to 0 throughout
        value[0] = 0
    for n in nets:
        n.params[name][i].data[...] = value
report = {}
for step in range(2):
    same('data', rng.randn(*shape))
    for n in nets:
        n.forward()
    same('c7', rng.randn(*ref.blobs['c7'].shape), 'diff')
    for n in nets:
        n.backward()
    compare('pass %d' % step)
# The chain without its ReLU: the BatchNorm and the Scale alone.
same('c1', rng.randn(*ref.blobs['c1'].shape))
for n in nets:
    n.forward(start='bn1', end='sc1')
compare('bn1 to sc1 forward', ['c1'], exact=False)
# After a whole forward pass, the Scale and the ReLU again without the BatchNorm, then a
# whole backward pass: every layer of the chain backward on its own.
same('data', rng.randn(*shape))
for n in nets:
    n.forward()
    n.forward(start='sc1', end='relu1')
    n.backward()
compare('sc1 to relu1 forward again', exact=False)
# After a whole forward pass, the ReLU's backward pass alone, then the BatchNorm's and the
# Scale's without it.
same('data', rng.randn(*shape))
for n in nets:
    n.forward()
same('c1', rng.randn(*ref.blobs['c1'].shape), 'diff')
for n in nets:
    n.backward(start='relu1', end='relu1')
compare('relu1 backward alone', ['c1'], exact=False)
for n in nets:
    n.backward(start='sc1', end='bn1')
compare('sc1 to bn1 backward', ['c1', 'data'], exact=False)
# debug_info: each layer's line, on both engines.
for engine in ('CAFFE', None):
    sys.stderr.write('DEBUG LOG\n')
    n = make(engine, debug=True)
    for name in ref.params:
        for i, p in enumerate(ref.params[name]):
            n.params[name][i].data[...] = p.data
    n.blobs['data'].data[...] = ref.blobs['data'].data
    n.forward()
    n.blobs['c7'].diff[...] = ref.blobs['c7'].diff
    n.backward()
sys.stdout.write('REPORT ' + json.dumps(report) + '\n')
"""


@pytest.mark.parametrize('shape,phase', [
    ([4, 16, 5, 6], 'TRAIN'),
    ([4, 16, 5, 6], 'TEST'),    # use_global_stats: the moving averages normalise
])
def test_batch_norm_scale_and_relu_fused_give_the_layers_results(shape, phase):
    report, err = run_child(CHAIN, json.dumps(shape), phase)
    nets, debug = err.split('DEBUG LOG\n', 1)
    caffe, default, apart = re.split(r'NET DEFAULT\n|NET APART\n', nets)
    chains = r'\] Layers (.+?) run (.*)'
    pair = 'as one oneDNN batch normalisation with its scale and shift'
    assert sorted(re.findall(chains, default)) == [
        ('bn1 (BatchNorm), sc1 (Scale) and relu1 (ReLU)', pair + ' and the ReLU'),
        ('bn2 (BatchNorm) and relu2 (ReLU)', 'as one oneDNN batch normalisation with the ReLU'),
        ('bn3 (BatchNorm) and sc3 (Scale)', pair + '; the ReLU relu3 runs after it: the ReLU '
                                                  'is not in place'),
        ('bn4 (BatchNorm) and sc4 (Scale)', pair + "; the ReLU relu4 runs after it: the "
                                                  "ReLU's negative_slope is not 0"),
        ('bn5 (BatchNorm) and sc5 (Scale)', pair + '; the ReLU relu5 runs after it: the blob '
                                                  'has readers besides the ReLU'),
        ('bn6 (BatchNorm) and sc6 (Scale)', pair + '; the ReLU relu6 runs after it: not all '
                                                  'on the ONEDNN engine'),
    ], default[-3000:]
    assert ('bn1 (BatchNorm) and sc1 (Scale)', pair + '; the ReLU relu1 runs after it: not '
            'all on the ONEDNN engine') in re.findall(chains, apart), apart[-3000:]
    assert ('bn2 (BatchNorm) and relu2 (ReLU)', 'one after the other: not all on the ONEDNN '
            'engine') in re.findall(chains, caffe), caffe[-3000:]
    # The convolutions still give their tops to the BatchNorms of the chains.
    assert re.search(r'Layer conv1 \(Convolution\) gives its top to bn1 \(BatchNorm\)',
                     default)
    assert 'oneDNN cannot compute' not in err
    assert 'pass 1: sc1 0 diff' in report and 'sc1 to bn1 backward: c1 diff' in report
    worst = dict((key, value) for key, value in report.items()
                 if not key.endswith(' apart') and not value <= 1e-4)
    assert not worst, sorted(worst.items())
    # Exactly the results of the layers apart on oneDNN.
    unequal = sorted(key for key, value in report.items() if key.endswith(' apart') and value)
    assert not unequal
    # Two computations were compared, with a ReLU that passed some of the gradient.
    assert report['pass 0: c1 data'] > 0 and report['pass 0: conv1 0 diff'] > 0
    # The logs of the nets with debug_info: the same lines, the same means to 1e-4.
    line = re.compile(r'\[(Forward|Backward)\] Layer (\w+), (\w+ blob \w+) (data|diff): (\S+)')
    logs = debug.split('DEBUG LOG\n')
    means = [[(m[:4], float(m[4])) for m in line.findall(log)] for log in logs]
    assert [key for key, _ in means[0]] == [key for key, _ in means[1]], logs
    assert ('Forward', 'relu1', 'top blob c1', 'data') in dict(means[0])
    for (key, want), (_, got) in zip(*means):
        assert abs(got - want) <= 1e-4 * abs(want) + 1e-7, (key, got, want)
