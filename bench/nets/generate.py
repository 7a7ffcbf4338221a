# Writes the benchmark's two nets that Caffe's source tree has no definition of, from their
# published architectures, as Caffe net definitions (TRAIN phase; a Data layer that the
# benchmark replaces by DummyData, as in Caffe's own model definitions):
#
#   resnet50.prototxt      ResNet-50 (He et al., "Deep Residual Learning for Image
#                          Recognition", 2015, table 1): bottleneck blocks of 3, 4, 6, 3 in
#                          four stages, the projection shortcut and the stride 2 on the
#                          first 1x1 convolution of a stage, as the authors' Caffe models
#                          have them; batch normalisation as Caffe's BatchNorm and Scale
#   mobilenet_v2.prototxt  MobileNet v2 (Sandler et al., "MobileNetV2: Inverted Residuals
#                          and Linear Bottlenecks", 2018, table 2), width 1.0: ReLU6 as
#                          Caffe's Clip layer (0 to 6), depthwise convolutions as grouped
#                          convolutions with one group per channel
#
#   python bench/nets/generate.py [folder]   (default: this file's folder)
# The files are kept in the repository; tests/test_bench_engines.py checks that they are
# what this script writes.
from __future__ import print_function

import os
import sys


class Net(object):
    def __init__(self, name):
        self.lines = ['name: "%s"' % name]

    def layer(self, name, kind, bottoms, tops, *params):
        out = ['layer {', '  name: "%s"' % name, '  type: "%s"' % kind]
        out += ['  bottom: "%s"' % b for b in bottoms]
        out += ['  top: "%s"' % t for t in tops]
        for param in params:
            out += ['  ' + line for line in param]
        out.append('}')
        self.lines += out

    def text(self):
        return '\n'.join(self.lines) + '\n'


def message(name, *fields):
    """A parameter message, `name {` on its own line; fields are strings or nested lists."""
    out = ['%s {' % name]
    for field in fields:
        out += ['  ' + line for line in ([field] if isinstance(field, str) else field)]
    return out + ['}']


def data(net, crop):
    net.layer('data', 'Data', [], ['data', 'label'],
              ['include {', '  phase: TRAIN', '}'],
              message('transform_param', 'mirror: true', 'crop_size: %d' % crop),
              message('data_param', 'source: "examples/imagenet/ilsvrc12_train_lmdb"',
                      'batch_size: 8', 'backend: LMDB'))


def conv(net, name, bottom, outputs, kernel, stride=1, pad=0, group=1, bias=False):
    fields = ['num_output: %d' % outputs, 'kernel_size: %d' % kernel]
    if pad:
        fields.append('pad: %d' % pad)
    if stride != 1:
        fields.append('stride: %d' % stride)
    if group != 1:
        fields.append('group: %d' % group)
    if not bias:
        fields.append('bias_term: false')
    fields.append(message('weight_filler', 'type: "msra"'))
    net.layer(name, 'Convolution', [bottom], [name], message('convolution_param', *fields))
    return name


def batch_norm(net, name, blob):
    """Caffe's batch normalisation, in place: BatchNorm (statistics of the batch in
    training) and Scale (the learnt scale and shift)."""
    net.layer('bn_' + name, 'BatchNorm', [blob], [blob])
    net.layer('scale_' + name, 'Scale', [blob], [blob],
              message('scale_param', 'bias_term: true'))


def relu(net, name, blob):
    net.layer(name, 'ReLU', [blob], [blob])


def relu6(net, name, blob):
    net.layer(name, 'Clip', [blob], [blob], message('clip_param', 'min: 0', 'max: 6'))


def classifier(net, bottom, pool_kernel):
    net.layer('pool5', 'Pooling', [bottom], ['pool5'],
              message('pooling_param', 'pool: AVE', 'kernel_size: %d' % pool_kernel,
                      'stride: 1'))
    net.layer('fc1000', 'InnerProduct', ['pool5'], ['fc1000'],
              message('inner_product_param', 'num_output: 1000',
                      message('weight_filler', 'type: "msra"'),
                      message('bias_filler', 'type: "constant"', 'value: 0')))
    net.layer('loss', 'SoftmaxWithLoss', ['fc1000', 'label'], ['loss'])


def resnet50():
    net = Net('ResNet-50')
    data(net, 224)
    conv(net, 'conv1', 'data', 64, 7, stride=2, pad=3)
    batch_norm(net, 'conv1', 'conv1')
    relu(net, 'conv1_relu', 'conv1')
    net.layer('pool1', 'Pooling', ['conv1'], ['pool1'],
              message('pooling_param', 'pool: MAX', 'kernel_size: 3', 'stride: 2'))
    bottom = 'pool1'
    for stage, (width, blocks) in enumerate([(64, 3), (128, 4), (256, 6), (512, 3)]):
        for block in range(blocks):
            name = 'res%d%s' % (stage + 2, 'abcdef'[block])
            stride = 2 if stage > 0 and block == 0 else 1
            if block == 0:
                shortcut = conv(net, name + '_branch1', bottom, 4 * width, 1, stride=stride)
                batch_norm(net, name + '_branch1', shortcut)
            else:
                shortcut = bottom
            a = conv(net, name + '_branch2a', bottom, width, 1, stride=stride)
            batch_norm(net, name + '_branch2a', a)
            relu(net, name + '_branch2a_relu', a)
            b = conv(net, name + '_branch2b', a, width, 3, pad=1)
            batch_norm(net, name + '_branch2b', b)
            relu(net, name + '_branch2b_relu', b)
            c = conv(net, name + '_branch2c', b, 4 * width, 1)
            batch_norm(net, name + '_branch2c', c)
            net.layer(name, 'Eltwise', [shortcut, c], [name])
            relu(net, name + '_relu', name)
            bottom = name
    classifier(net, bottom, 7)
    return net.text()


def mobilenet_v2():
    net = Net('MobileNet-v2')
    data(net, 224)
    bottom = conv(net, 'conv1', 'data', 32, 3, stride=2, pad=1)
    batch_norm(net, 'conv1', bottom)
    relu6(net, 'conv1_relu', bottom)
    channels = 32
    # (expansion t, output channels c, repeats n, first stride s)
    index = 0
    for t, c, n, s in [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2),
                       (6, 96, 3, 1), (6, 160, 3, 2), (6, 320, 1, 1)]:
        for i in range(n):
            index += 1
            name = 'block%d' % index
            stride = s if i == 0 else 1
            hidden = channels * t
            x = bottom
            if t != 1:
                x = conv(net, name + '_expand', x, hidden, 1)
                batch_norm(net, name + '_expand', x)
                relu6(net, name + '_expand_relu', x)
            x = conv(net, name + '_dw', x, hidden, 3, stride=stride, pad=1, group=hidden)
            batch_norm(net, name + '_dw', x)
            relu6(net, name + '_dw_relu', x)
            x = conv(net, name + '_project', x, c, 1)
            batch_norm(net, name + '_project', x)
            if stride == 1 and channels == c:
                net.layer(name, 'Eltwise', [bottom, x], [name])
                x = name
            bottom, channels = x, c
    x = conv(net, 'conv_last', bottom, 1280, 1)
    batch_norm(net, 'conv_last', x)
    relu6(net, 'conv_last_relu', x)
    classifier(net, x, 7)
    return net.text()


NETS = {'resnet50.prototxt': resnet50, 'mobilenet_v2.prototxt': mobilenet_v2}


def main(argv):
    folder = argv[0] if argv else os.path.dirname(os.path.abspath(__file__))
    for name, make in sorted(NETS.items()):
        with open(os.path.join(folder, name), 'w') as f:
            f.write(make())


if __name__ == '__main__':
    main(sys.argv[1:])
