"""Caffe net definitions rewritten for a measurement or a comparison, through Caffe's own
protobuf module: the TRAIN net of a definition with its data layers replaced by a layer of
given shapes, and the engine of every layer that offers one set.

Python 2.7 (.py27). Used by the benchmark's engines section and by the tests; as a command:

    caffe_nets.py engine NET ENGINE              NET with every engine set to ENGINE
    caffe_nets.py train NET SHAPES DATA [ENGINE] its TRAIN net, data from DATA
                                                 ('input' or 'dummy'), SHAPES as JSON

each printing the definition as text.
"""

import imp
import json
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CAFFE_PB2 = os.path.join(TOP, '.py27', 'lib', 'python2.7', 'site-packages', 'caffe', 'proto',
                         'caffe_pb2.py')

# The layers whose engine the project's Caffe chooses (oneDNN by default on the CPU, Caffe's
# own code with `engine: CAFFE`), with the parameter message that holds their `engine`. The
# losses that make a Softmax of their own (SOFTMAX_LOSSES) give it their softmax_param.
ENGINE_PARAMS = (('Convolution', 'convolution_param'), ('Deconvolution', 'convolution_param'),
                 ('Pooling', 'pooling_param'),
                 ('ReLU', 'relu_param'), ('InnerProduct', 'inner_product_param'),
                 ('LRN', 'lrn_param'), ('BatchNorm', 'batch_norm_param'),
                 ('Scale', 'scale_param'), ('Bias', 'bias_param'),
                 ('Sigmoid', 'sigmoid_param'), ('TanH', 'tanh_param'),
                 ('Eltwise', 'eltwise_param'), ('Concat', 'concat_param'),
                 ('Softmax', 'softmax_param'), ('SoftmaxWithLoss', 'softmax_param'),
                 ('InfogainLoss', 'softmax_param'), ('Clip', 'clip_param'),
                 ('ELU', 'elu_param'), ('AbsVal', 'absval_param'), ('BNLL', 'bnll_param'),
                 ('Swish', 'swish_param'), ('Power', 'power_param'), ('Exp', 'exp_param'))
SOFTMAX_LOSSES = ('SoftmaxWithLoss', 'InfogainLoss')
DATA_LAYERS = ('Data', 'HDF5Data', 'ImageData')

_pb2 = []


def caffe_pb2():
    """Caffe's protobuf module: pycaffe's when pycaffe is loaded, else the same file loaded
    alone (no libcaffe), on protobuf's Python implementation unless one is chosen."""
    if not _pb2:
        loaded = sys.modules.get('caffe.proto.caffe_pb2')
        if loaded is None:
            os.environ.setdefault('PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION', 'python')
            loaded = imp.load_source('caffe_pb2', CAFFE_PB2)
        _pb2.append(loaded)
    return _pb2[0]


def read(path):
    """The net definition of the text file `path`."""
    from google.protobuf import text_format
    net = caffe_pb2().NetParameter()
    text_format.Merge(open(path).read(), net)
    return net


def text(net):
    from google.protobuf import text_format
    return text_format.MessageToString(net)


def with_engine(net, engine):
    """`net` with the engine of every layer that offers one set to `engine` (a name of
    Caffe's Engine enum: 'DEFAULT', 'CAFFE', 'ONEDNN'), in place; None leaves it."""
    if engine is not None:
        params = dict(ENGINE_PARAMS)
        for layer in net.layer:
            if layer.type in params:
                param = getattr(layer, params[layer.type])
                param.engine = type(param).Engine.Value(engine)
    return net


def _test_only(layer):
    return any(rule.HasField('phase') and rule.phase == caffe_pb2().TEST
               for rule in layer.include)


def train_net(net, shapes, data='input', classes=10):
    """The TRAIN net of `net`: its data layers and the layers of the TEST phase alone left
    out, and in front one layer "data" with the tops data and label of `shapes` (a list of
    dims each): an Input layer that the caller fills ('input'), or DummyData that fills
    data from a Gaussian and label with class numbers 0 to `classes` - 1 ('dummy')."""
    pb = caffe_pb2()
    out = pb.NetParameter(name=net.name)
    first = out.layer.add(name='data', top=['data', 'label'])
    if data == 'input':
        first.type = 'Input'
        for shape in shapes:
            first.input_param.shape.add(dim=shape)
    elif data == 'dummy':
        first.type = 'DummyData'
        param = first.dummy_data_param
        for shape in shapes:
            param.shape.add(dim=shape)
        param.data_filler.add(type='gaussian', std=1)
        param.data_filler.add(type='uniform', min=0, max=classes - 0.01)
    else:
        raise ValueError('data: input or dummy, not %r' % (data,))
    for layer in net.layer:
        if layer.type not in DATA_LAYERS and not _test_only(layer):
            out.layer.add().CopyFrom(layer)
    return out


def main(argv):
    if len(argv) == 3 and argv[0] == 'engine':
        net = with_engine(read(argv[1]), argv[2])
    elif len(argv) in (4, 5) and argv[0] == 'train':
        engine = argv[4] if len(argv) == 5 else None
        net = with_engine(train_net(read(argv[1]), json.loads(argv[2]), argv[3]), engine)
    else:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.write(text(net))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
