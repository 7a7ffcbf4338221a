# One PyTorch row of the engines section (bench/training/engines.py --pytorch): a Caffe
# net definition as the engines section trains it (a DummyData layer first, TRAIN phase
# only) rebuilt in PyTorch layer for layer, and trained as Caffe's solver of that section
# trains it (SGD, learning rate 0.001, momentum 0.9, weight decay 0.004) on one batch of
# random data: per iteration the forward pass, the backward pass and the update. Runs on
# Python 3 in the benchmark's own environment (make bench-pytorch), never on the project's
# Python 2.7. Prints one JSON object: {"ms": mean time per iteration, "iters": N, ...}.
#
#   torchnet.py NET.prototxt --threads T [--iters N] [--warmup N]
#       [--memory-format contiguous|channels_last]
#
# The layers of the benchmark's nets: Convolution, Pooling (Caffe's output size, which
# rounds up: ceil_mode), ReLU, Clip, LRN, BatchNorm with the Scale that follows it (one
# BatchNorm2d with its affine parameters), InnerProduct, Dropout, Concat, Eltwise and
# SoftmaxWithLoss with its loss_weight. The first layer's input needs no gradient, as in
# Caffe.
import argparse
import json
import re
import sys
import time

import torch
import torch.nn as nn
import torch.nn.functional as F

TOKEN = re.compile(r'\s*(?:#[^\n]*|("(?:[^"\\]|\\.)*")|([{}:])|([^\s{}:"#]+))')


def parse(text):
    """A protobuf text message as nested dicts: each field name -> list of values."""
    tokens = []
    for m in TOKEN.finditer(text):
        if m.group(1) is not None:
            tokens.append(('value', m.group(1)[1:-1]))
        elif m.group(2) is not None:
            tokens.append((m.group(2), m.group(2)))
        elif m.group(3) is not None:
            tokens.append(('value', m.group(3)))
    pos = [0]

    def message(until):
        out = {}
        while pos[0] < len(tokens) and tokens[pos[0]][0] != until:
            name = tokens[pos[0]][1]
            pos[0] += 1
            if tokens[pos[0]][0] == ':':
                pos[0] += 1
            if tokens[pos[0]][0] == '{':
                pos[0] += 1
                value = message('}')
                pos[0] += 1
            else:
                value = tokens[pos[0]][1]
                pos[0] += 1
            out.setdefault(name, []).append(value)
        return out

    return message(None)


def one(msg, name, default=None, kind=str):
    values = msg.get(name)
    return kind(values[0]) if values else default


def pair(param, name, default):
    """A Caffe kernel/stride/pad field: one value for both axes, or NAME_h and NAME_w."""
    if name + '_h' in param:
        return (int(param[name + '_h'][0]), int(param[name + '_w'][0]))
    values = [int(v) for v in param.get(name + ('_size' if name == 'kernel' else ''), [])]
    if not values:
        return (default, default)
    return (values[0], values[-1])


class Net(nn.Module):
    def __init__(self, layers):
        super(Net, self).__init__()
        self.steps = []    # (kind, module or None, bottoms, tops, extra)
        self.mods = nn.ModuleList()
        self.data_shape = None
        i = 0
        while i < len(layers):
            layer = layers[i]
            kind = one(layer, 'type')
            bottoms, tops = layer.get('bottom', []), layer.get('top', [])
            module, extra = None, None
            if kind == 'DummyData':
                shape = layer['dummy_data_param'][0]['shape'][0]
                self.data_shape = [int(d) for d in shape['dim']]
            elif kind == 'Convolution':
                p = layer['convolution_param'][0]
                module = nn.LazyConv2d(
                    one(p, 'num_output', kind=int), pair(p, 'kernel', 1),
                    stride=pair(p, 'stride', 1), padding=pair(p, 'pad', 0),
                    dilation=pair(p, 'dilation', 1), groups=one(p, 'group', 1, int),
                    bias=one(p, 'bias_term', 'true') == 'true')
            elif kind == 'Pooling':
                p = layer['pooling_param'][0]
                extra = (one(p, 'pool', 'MAX'), one(p, 'global_pooling', 'false') == 'true',
                         pair(p, 'kernel', 1), pair(p, 'stride', 1), pair(p, 'pad', 0))
            elif kind == 'ReLU':
                slope = one(layer.get('relu_param', [{}])[0], 'negative_slope', 0.0, float)
                inplace = bottoms == tops
                module = nn.LeakyReLU(slope, inplace) if slope else nn.ReLU(inplace)
            elif kind == 'Clip':
                p = layer['clip_param'][0]
                module = nn.Hardtanh(one(p, 'min', kind=float), one(p, 'max', kind=float),
                                     bottoms == tops)
            elif kind == 'LRN':
                p = layer.get('lrn_param', [{}])[0]
                module = nn.LocalResponseNorm(one(p, 'local_size', 5, int),
                                              one(p, 'alpha', 1.0, float),
                                              one(p, 'beta', 0.75, float),
                                              one(p, 'k', 1.0, float))
            elif kind == 'BatchNorm':
                follows = layers[i + 1] if i + 1 < len(layers) else {}
                if one(follows, 'type') != 'Scale' or follows.get('bottom') != tops:
                    raise SystemExit('torchnet: a BatchNorm without its Scale')
                module = nn.LazyBatchNorm2d()
                tops = follows.get('top', [])
                i += 1
            elif kind == 'InnerProduct':
                p = layer['inner_product_param'][0]
                module = nn.LazyLinear(one(p, 'num_output', kind=int),
                                       bias=one(p, 'bias_term', 'true') == 'true')
            elif kind == 'Dropout':
                p = layer.get('dropout_param', [{}])[0]
                module = nn.Dropout(one(p, 'dropout_ratio', 0.5, float))
            elif kind == 'Concat':
                extra = one(layer.get('concat_param', [{}])[0], 'axis', 1, int)
            elif kind == 'Eltwise':
                extra = one(layer.get('eltwise_param', [{}])[0], 'operation', 'SUM')
            elif kind == 'SoftmaxWithLoss':
                extra = one(layer, 'loss_weight', 1.0, float)
            else:
                raise SystemExit('torchnet: no PyTorch layer for Caffe\'s %s' % kind)
            if module is not None:
                self.mods.append(module)
            if kind != 'DummyData':
                self.steps.append((kind, module, bottoms, tops, extra))
            i += 1

    def forward(self, data, label):
        blobs = {'data': data, 'label': label}
        loss = 0
        for kind, module, bottoms, tops, extra in self.steps:
            x = [blobs[b] for b in bottoms]
            if kind == 'Pooling':
                pool, whole, kernel, stride, pad = extra
                if whole:
                    kernel, stride, pad = x[0].shape[2:], 1, 0
                if pool == 'MAX':
                    y = F.max_pool2d(x[0], kernel, stride, pad, ceil_mode=True)
                else:
                    y = F.avg_pool2d(x[0], kernel, stride, pad, ceil_mode=True)
            elif kind == 'InnerProduct':
                y = module(torch.flatten(x[0], 1))
            elif kind == 'Concat':
                y = torch.cat(x, extra)
            elif kind == 'Eltwise':
                y = x[0]
                for other in x[1:]:
                    y = y * other if extra == 'PROD' else (
                        torch.max(y, other) if extra == 'MAX' else y + other)
            elif kind == 'SoftmaxWithLoss':
                loss = loss + extra * F.cross_entropy(torch.flatten(x[0], 1), x[1])
                continue
            else:
                y = module(x[0])
            blobs[tops[0]] = y
        return loss


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('net')
    parser.add_argument('--threads', type=int, required=True)
    parser.add_argument('--iters', type=int, default=20)
    parser.add_argument('--warmup', type=int, default=3)
    parser.add_argument('--memory-format', default='contiguous',
                        choices=['contiguous', 'channels_last'])
    opts = parser.parse_args(argv)
    torch.set_num_threads(opts.threads)
    torch.manual_seed(1)
    with open(opts.net) as f:
        layers = parse(f.read()).get('layer', [])
    net = Net(layers)
    shape = net.data_shape
    classes = None
    for kind, module, _, _, _ in net.steps:
        if kind == 'InnerProduct':
            classes = module.out_features
    data = torch.randn(*shape)
    label = torch.randint(0, classes, (shape[0],))
    net(data, label)     # the lazy modules take their shapes
    fmt = (torch.channels_last if opts.memory_format == 'channels_last'
           else torch.contiguous_format)
    net = net.to(memory_format=fmt)
    data = data.contiguous(memory_format=fmt)
    net.train()
    solver = torch.optim.SGD(net.parameters(), lr=0.001, momentum=0.9, weight_decay=0.004)

    def step():
        solver.zero_grad(set_to_none=True)
        loss = net(data, label)
        loss.backward()
        solver.step()
        return loss

    for _ in range(opts.warmup):
        step()
    start = time.time()
    for _ in range(opts.iters):
        loss = step()
    seconds = time.time() - start
    sys.stdout.write(json.dumps({
        'ms': 1000.0 * seconds / opts.iters if opts.iters else None, 'iters': opts.iters,
        'threads': opts.threads, 'memory_format': opts.memory_format,
        'loss': float(loss.detach()) if opts.iters else None,
        'torch': torch.__version__,
        'parameters': sum(p.numel() for p in net.parameters())}) + '\n')


if __name__ == '__main__':
    main(sys.argv[1:])
