# One measurement of the training section, in a process of its own (so that what it loads,
# the BLAS above all, and the cores it is pinned to are its own). Prints one JSON object.
#
#   trainprobe.py blas                 which BLAS libraries a process that imported caffe maps
#   trainprobe.py flops NET            per-layer arithmetic of the TRAIN net, from its shapes
#   trainprobe.py sgemm LIB THREADS M,N,K...   cblas_sgemm speed through LIB at each shape
#   trainprobe.py memory               resident memory after each step of `import caffe`
from __future__ import division

import ctypes
import json
import os
import sys
import time

SITE = os.sep + 'site-packages' + os.sep


def mapped_files():
    paths = []
    with open('/proc/self/maps') as f:
        for line in f:
            fields = line.split(None, 5)
            if len(fields) == 6 and fields[5].startswith('/'):
                path = fields[5].strip()
                if path not in paths:
                    paths.append(path)
    return paths


def blas_kind(path):
    """What a BLAS library says of itself: OpenBLAS's configuration and core, or else a
    name from where Debian installs it (its reference BLAS has no such entry)."""
    try:
        lib = ctypes.CDLL(path)
    except OSError:
        return None
    config = getattr(lib, 'openblas_get_config', None)
    if config is not None:
        config.restype = ctypes.c_char_p
        text = config().decode()
        core = getattr(lib, 'openblas_get_corename', None)
        if core is not None:
            core.restype = ctypes.c_char_p
            text += ', core ' + core().decode()
        return text
    real = os.path.realpath(path)
    if 'blis' in real:
        return 'BLIS'
    if os.sep + 'blas' + os.sep in real:
        return 'reference BLAS'
    return None


class DlInfo(ctypes.Structure):
    _fields_ = [('dli_fname', ctypes.c_char_p), ('dli_fbase', ctypes.c_void_p),
                ('dli_sname', ctypes.c_char_p), ('dli_saddr', ctypes.c_void_p)]


def defining_library(handle, symbol):
    """The file whose definition of `symbol` the dynamic linker gives the object behind
    `handle` (the object first, then its dependencies in load order)."""
    address = ctypes.cast(getattr(handle, symbol), ctypes.c_void_p).value
    info = DlInfo()
    libdl = ctypes.CDLL('libdl.so.2')
    libdl.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    if not libdl.dladdr(address, ctypes.byref(info)):
        return None
    return info.dli_fname.decode()


def probe_blas():
    """The library whose cblas_sgemm libcaffe calls (NumPy's and SciPy's wheels bring
    private copies of their own, which do not count), and what it says of itself."""
    import caffe._caffe  # noqa: F401  (libcaffe and its BLAS)
    libcaffe = next((path for path in mapped_files()
                     if os.path.basename(path).startswith('libcaffe.so')), None)
    caffe_blas = None
    if libcaffe:
        path = defining_library(ctypes.CDLL(libcaffe), 'cblas_sgemm')
        if path:
            kind = blas_kind(path)
            caffe_blas = {'path': path, 'kind': kind,
                          'openblas': kind is not None and kind.startswith('OpenBLAS')}
    return {'caffe': caffe_blas}


def probe_flops(net_path):
    """Floating-point operations of one training iteration (forward and backward), per
    layer, from the blob and parameter shapes of the net that Caffe itself builds. A
    multiply-add counts 2. Convolutions and inner products are counted as the matrix
    products Caffe makes of them (bias terms included); other layers by their elements.
    A convolution's row also has its geometry ('conv': the line that convceil.cpp reads)."""
    import caffe
    caffe.set_mode_cpu()
    net = caffe.Net(net_path, caffe.TRAIN)
    geometry = conv_params(net_path)
    names = list(net._layer_names)
    needs_grad = set()   # blobs whose gradient Caffe computes
    layers = []
    for name, layer in zip(names, net.layers):
        bottoms, tops = list(net.bottom_names[name]), list(net.top_names[name])
        params = [p.data.shape for p in net.params[name]] if name in net.params else []
        shape = net.blobs[tops[0]].data.shape if tops else ()
        row = {'name': name, 'type': layer.type, 'top': list(shape), 'fwd': 0, 'bwd': 0,
               'gemms': []}
        grad_in = any(b in needs_grad for b in bottoms)
        if layer.type == 'Convolution':
            n, c_out, h, w = shape
            c_in = net.blobs[bottoms[0]].data.shape[1]
            k = params[0][1] * params[0][2] * params[0][3]     # (C_in / group) * kh * kw
            group = c_in // params[0][1]
            m, hw = c_out // group, h * w
            # Per image and group: im2col, then weights (m x k) times columns (k x hw).
            row['gemms'].append(('forward', m, hw, k, n * group))
            row['gemms'].append(('weight grad', m, k, hw, n * group))
            if grad_in:
                row['gemms'].append(('input grad', k, hw, m, n * group))
            bias = 2 * n * c_out * hw if len(params) > 1 else 0
            row['fwd'] = 2 * n * c_out * hw * k + bias
            row['bwd'] = 2 * n * c_out * hw * k * (2 if grad_in else 1) + bias
            in_shape = net.blobs[bottoms[0]].data.shape
            row['conv'] = ([n, c_in, in_shape[2], in_shape[3], c_out, h, w, params[0][2],
                            params[0][3]] + geometry[name] +
                           [group, int(len(params) > 1), int(grad_in)])
        elif layer.type == 'InnerProduct':
            n, n_out = shape[0], shape[1]
            k = params[0][1]
            row['gemms'].append(('forward', n, n_out, k, 1))
            row['gemms'].append(('weight grad', n_out, k, n, 1))
            if grad_in:
                row['gemms'].append(('input grad', n, k, n_out, 1))
            bias = 2 * n * n_out if len(params) > 1 else 0
            row['fwd'] = 2 * n * n_out * k + bias
            row['bwd'] = 2 * n * n_out * k * (2 if grad_in else 1) + bias
        elif bottoms:
            elements = int(net.blobs[bottoms[0]].data.size)
            row['fwd'] = elements
            row['bwd'] = elements if grad_in else 0
        if params or grad_in:
            needs_grad.update(tops)
        row['gemms'] = [list(g) for g in row['gemms']]
        row['params'] = sum(int(_prod(p)) for p in params)
        layers.append(row)
    batch = net.blobs[net.top_names[names[0]][0]].data.shape[0]
    return {'layers': layers, 'batch': int(batch)}


def conv_params(net_path):
    """Per convolution of the net: [stride h, w, pad h, w, dilation h, w] as Caffe reads
    its ConvolutionParameter."""
    from caffe.proto import caffe_pb2
    from google.protobuf import text_format
    spec = caffe_pb2.NetParameter()
    with open(net_path) as f:
        text_format.Merge(f.read(), spec)
    out = {}
    for layer in spec.layer:
        if layer.type != 'Convolution':
            continue
        p = layer.convolution_param

        def pair(h, w, values, default):
            if p.HasField(h):
                return [getattr(p, h), getattr(p, w)]
            values = list(values) or [default]
            return [values[0], values[-1]]
        out[layer.name] = (pair('stride_h', 'stride_w', p.stride, 1) +
                           pair('pad_h', 'pad_w', p.pad, 0) +
                           ([p.dilation[0]] * 2 if len(p.dilation) else [1, 1]))
    return out


def _prod(shape):
    result = 1
    for d in shape:
        result *= d
    return result


def probe_sgemm(lib_path, threads, shapes):
    """GFLOP/s of cblas_sgemm (row-major, no transposes, alpha 1, beta 0) through the
    library Caffe loads, with `threads` threads, at each M,N,K: the median of five timed
    batches of calls, each batch at least 0.2 s long."""
    import numpy as np
    lib = ctypes.CDLL(lib_path)
    for setter in ('openblas_set_num_threads', 'bli_thread_set_num_threads'):
        func = getattr(lib, setter, None)
        if func is not None:
            func(ctypes.c_int(threads))
            break
    sgemm = lib.cblas_sgemm
    sgemm.restype = None
    sgemm.argtypes = [ctypes.c_int] * 6 + [ctypes.c_float, ctypes.c_void_p, ctypes.c_int,
                                           ctypes.c_void_p, ctypes.c_int, ctypes.c_float,
                                           ctypes.c_void_p, ctypes.c_int]
    row_major, no_trans = 101, 111
    results = []
    for m, n, k in shapes:
        a = np.random.RandomState(0).rand(m, k).astype(np.float32)
        b = np.random.RandomState(1).rand(k, n).astype(np.float32)
        c = np.zeros((m, n), np.float32)
        args = (row_major, no_trans, no_trans, m, n, k, 1.0, a.ctypes.data, k, b.ctypes.data,
                n, 0.0, c.ctypes.data, n)
        sgemm(*args)
        calls = 1
        while True:   # enough calls for one batch to take 0.2 s
            t0 = time.time()
            for _ in range(calls):
                sgemm(*args)
            if time.time() - t0 >= 0.2:
                break
            calls *= 4
        speeds = []
        for _ in range(5):
            t0 = time.time()
            for _ in range(calls):
                sgemm(*args)
            speeds.append(2.0 * m * n * k * calls / (time.time() - t0) / 1e9)
        results.append({'shape': [m, n, k], 'gflops': sorted(speeds)[2]})
    return {'library': lib_path, 'results': results}


def resident_mb():
    with open('/proc/self/status') as f:
        status = dict(line.split(':', 1) for line in f)
    return (int(status['VmRSS'].split()[0]) / 1024, int(status['VmHWM'].split()[0]) / 1024)


# The steps of `import caffe` in the order its own imports reach them (pycaffe loads
# _caffe.so, then caffe_pb2; caffe.io leaves scikit-image, SciPy and matplotlib until an
# image function needs them). Each step loads only what the ones before have not.
MEMORY_STEPS = [
    ('numpy', 'import numpy'),
    ('libcaffe and its libraries (_caffe.so)', 'load_caffe_extension()'),
    ('protobuf and caffe_pb2', 'load_caffe_pb2()'),
    ('caffe itself (pycaffe, io, net_spec, ...)', 'import_caffe()'),
]


def caffe_parts():
    """Empty stand-ins for the packages caffe and caffe.proto, so that their modules can be
    loaded one at a time under their own names (and are found again, not loaded twice,
    when `import caffe` comes)."""
    import imp
    import types
    here = imp.find_module('caffe')[1]
    for name, folder in (('caffe', here), ('caffe.proto', os.path.join(here, 'proto'))):
        if name not in sys.modules:
            package = types.ModuleType(name)
            package.__path__ = [folder]
            sys.modules[name] = package
    return here


def load_caffe_extension():
    import imp
    module = imp.load_dynamic('caffe._caffe', os.path.join(caffe_parts(), '_caffe.so'))
    sys.modules['caffe']._caffe = module


def load_caffe_pb2():
    import imp
    module = imp.load_source('caffe.proto.caffe_pb2',
                             os.path.join(caffe_parts(), 'proto', 'caffe_pb2.py'))
    sys.modules['caffe.proto'].caffe_pb2 = module
    sys.modules['caffe'].proto = sys.modules['caffe.proto']


def import_caffe():
    # The package's own __init__ run in the stand-in (caffe/proto's is empty): its imports
    # find the modules loaded above.
    package = sys.modules['caffe']
    package.__file__ = os.path.join(package.__path__[0], '__init__.py')
    with open(package.__file__) as f:
        code = compile(f.read(), package.__file__, 'exec')
    exec(code, package.__dict__)


def owner(path):
    if SITE in path:
        return 'site-packages/' + path.split(SITE, 1)[1].split(os.sep)[0]
    if path.startswith(('/usr/lib', '/lib')):
        return 'system library ' + os.path.basename(path).split('.so')[0]
    if path.startswith('['):
        return path
    return os.path.basename(path)


def probe_memory():
    rss, peak = resident_mb()
    steps = [{'step': 'python (interpreter, site)', 'rss': rss, 'peak': peak,
              'modules': len(sys.modules)}]
    for label, statement in MEMORY_STEPS:
        before = len([m for m in sys.modules.values() if m is not None])
        exec(statement, globals())
        rss, peak = resident_mb()
        steps.append({'step': label, 'rss': rss, 'peak': peak,
                      'modules': len([m for m in sys.modules.values() if m is not None]) - before})
    by_owner = {}
    current = None
    with open('/proc/self/smaps') as f:
        for line in f:
            fields = line.split()
            if fields and '-' in fields[0] and len(fields) >= 5 and ':' in fields[3]:
                current = owner(fields[5]) if len(fields) > 5 else '[anonymous]'
            elif fields and fields[0] == 'Rss:':
                by_owner[current] = by_owner.get(current, 0) + int(fields[1]) / 1024
    return {'steps': steps, 'owners': sorted(by_owner.items(), key=lambda kv: -kv[1])}


def main(argv):
    what = argv[0]
    if what == 'blas':
        result = probe_blas()
    elif what == 'flops':
        result = probe_flops(argv[1])
    elif what == 'sgemm':
        shapes = [tuple(int(v) for v in s.split(',')) for s in argv[3:]]
        result = probe_sgemm(argv[1], int(argv[2]), shapes)
    elif what == 'memory':
        result = probe_memory()
    else:
        raise SystemExit('trainprobe: unknown probe %r' % what)
    sys.stdout.write(json.dumps(result) + '\n')


if __name__ == '__main__':
    main(sys.argv[1:])
