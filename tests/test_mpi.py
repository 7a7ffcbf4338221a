"""Training over the ranks of an MPI job (Open MPI's mpirun), through the real Caffe.

N ranks with batch B each train the same net as one process with batch N*B: between them
they read the same items per iteration (Caffe's data layers give each rank its share; a
Python data layer does the same from caffe.solver_count() and solver_rank()), the
gradients are averaged over the ranks, and the learnt weights agree with that one process
to float summation order. Only rank 0 tests, logs the training and writes snapshots; a
stop reaches every rank at the same iteration. One process, with or without mpirun -np 1,
loads nothing of MPI.

The ranks share memory on this host, or run on hosts of their own: network namespaces on
a bridge (tests/fixtures/helpers/netfit_hosts.py), so that the gradients cross TCP.
Every training is short (the digits nets, tens of iterations); waits are bounded
generously and only guard against a hang.
"""
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

import netfit_hosts
import netfit_testing as nt
from netfit_testing import wait_for

pytestmark = pytest.mark.caffe

ROOT = nt.ROOT
PY27 = nt.PY27
NETFIT_TRAIN = nt.NETFIT_TRAIN
CAFFE = nt.caffe_tool()
MPIRUN = "/usr/bin/mpirun"
PYLAYERS = os.path.join(nt.FIXTURES, "pylayers")
DIGITS_TO_HDF5 = nt.DIGITS_TO_HDF5
EXAMPLES = os.path.join(ROOT, "examples", "prototxt")
# The module that the trainings import: the tests' build, but the release build under
# `make asan`, whose module needs the sanitizer runtimes that the suite's interpreter has
# preloaded: the ranks are processes of Caffe and Open MPI, started without them
# (nt.without_sanitizers).
MODULE_DIR = os.path.join(ROOT, "build") if os.environ.get("LD_PRELOAD") else nt.BUILD
# The gradients of the digits nets after their first iterations, and the weights that they
# make: agreement to float summation order is far below this (about 1e-6 of the largest
# weight after 100 iterations); other data or another batch differ by 1e-2 and more.
TOLERANCE = 2e-5
# Bounds of the waits: far beyond what any of these trainings takes.
BOUND = 300
# mpirun sends its ranks SIGTERM this many seconds after it is interrupted, and SIGKILL as
# many seconds later: the time the ranks have to stop and save.
KILL_TIMEOUT = 3
HOURS_OF_ITERATIONS = 2000000000


def mpirun(ranks, argv, options=("--mca", "btl", "self,vader")):
    """mpirun's command line for RANKS processes of argv, on this host over shared memory
    by default; no binding to cores (the tests share the machine)."""
    return ([MPIRUN, "--oversubscribe", "--bind-to", "none", "-np", str(ranks),
             "--mca", "odls_base_sigkill_timeout", str(KILL_TIMEOUT)] +
            netfit_hosts.NO_TOPOLOGY_SHMEM + list(options) + list(argv))


def child_env(extra=None):
    env = nt.child_env([MODULE_DIR, PYLAYERS], PYTHONUNBUFFERED="1",
                       OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    # One thread a rank (make test sets it too): the ranks share the cores.
    env.setdefault("OMP_NUM_THREADS", "1")
    env.update(extra or {})
    return nt.without_sanitizers(env)


@pytest.fixture(scope="module")
def installed():
    for path in (MPIRUN, NETFIT_TRAIN, CAFFE, os.path.join(MODULE_DIR, "netfit.so"),
                 os.path.join(nt.CAFFE_PREFIX, "lib", "libcaffe_mpi.so")):
        if not os.path.exists(path):
            pytest.fail("%s is missing: run make build py27-install caffe-deps" % path,
                        pytrace=False)


# Writes the training digits of an HDF5 file as 8-bit PGM images DIR/N.pgm, and the list
# of them with their labels ("N.pgm LABEL" a line) as DIR/list.txt.
DIGITS_TO_IMAGES = r"""
import os, sys
import h5py
import numpy as np
source, out = sys.argv[1:]
with h5py.File(source, "r") as f:
    images, labels = np.array(f["data"]), np.array(f["label"])
with open(os.path.join(out, "list.txt"), "w") as listing:
    for i, (image, label) in enumerate(zip(images, labels)):
        pixels = np.round(image[0] * 255).astype(np.uint8)
        with open(os.path.join(out, "%d.pgm" % i), "wb") as pgm:
            pgm.write(b"P5 8 8 255\n" + pixels.tobytes())
        listing.write("%d.pgm %d\n" % (i, label))
"""


@pytest.fixture(scope="module")
def digits(tmpdir_factory, installed):
    """The example's digits as HDF5 files, with list files that name them by absolute path;
    the training digits also as images (images/) and as an LMDB of them (lmdb/)."""
    data = tmpdir_factory.mktemp("digits")
    subprocess.check_call([PY27, DIGITS_TO_HDF5, str(data)], env=child_env())
    for part in ("train", "test"):
        data.join(part + ".txt").write(str(data.join(part + ".h5")) + "\n")
    images = data.join("images").ensure(dir=True)
    subprocess.check_call([PY27, "-c", DIGITS_TO_IMAGES, str(data.join("train.h5")),
                           str(images)], env=child_env())
    subprocess.check_call([nt.caffe_tool("convert_imageset"), "--gray", str(images) + "/",
                           str(images.join("list.txt")), str(data.join("lmdb"))],
                          env=child_env({"GLOG_minloglevel": "1"}))
    return data


def data_layer(kind, digits, batch, python_data):
    """The TRAIN data layer of the digits nets that reads DIGITS by KIND ("Python": the
    DigitsShare layer with python_data as its further parameters)."""
    head = ('layer {\n  name: "digits"\n  type: "%s"\n  top: "data"\n  top: "label"\n'
            '  include { phase: TRAIN }\n' % kind)
    scale = '  transform_param { scale: 0.00392156862745098 }\n'
    if kind == "Python":
        config = dict(source=str(digits.join("train.h5")), batch=batch, **(python_data or {}))
        return head + ('  python_param {\n    module: "netfit_mpi_layers"\n'
                       '    layer: "DigitsShare"\n    param_str: \'%s\'\n  }\n}\n'
                       % json.dumps(config))
    if kind == "ImageData":
        return head + scale + ('  image_data_param {\n    source: "%s"\n    root_folder: "%s/"\n'
                               '    batch_size: %d\n    shuffle: true\n    is_color: false\n'
                               '  }\n}\n' % (digits.join("images", "list.txt"),
                                             digits.join("images"), batch))
    assert kind == "Data", kind
    return head + scale + ('  data_param {\n    source: "%s"\n    backend: LMDB\n'
                           '    batch_size: %d\n  }\n}\n' % (digits.join("lmdb"), batch))


def replace_field(text, name, value):
    line = "%s: %s" % (name, value)
    text, found = re.subn(r"(?m)^%s:.*$" % name, line, text)
    return text if found else text + line + "\n"


def layer_blocks(text):
    starts = [m.start() for m in re.finditer(r"(?m)^layer \{", text)] + [len(text)]
    return text[:starts[0]], [text[a:b] for a, b in zip(starts, starts[1:])]


def training(tmpdir, digits, name, net="digits", batch=64, dropout=True, data="HDF5Data",
             python_data=None, **fields):
    """tmpdir/NAME/prototxt/NET/: the example NET with batch BATCH in its TRAIN data layer
    (HDF5Data as in the example, or the layer of another kind that data_layer makes),
    without its dropout layer unless `dropout`, reading DIGITS; its solver with snapshots
    into tmpdir/NAME/out and the given fields. Returns tmpdir/NAME."""
    root = tmpdir.join(name)
    net_dir = root.join("prototxt", net).ensure(dir=True)
    root.join("out").ensure(dir=True)
    text = open(os.path.join(EXAMPLES, net, "train_test.prototxt")).read()
    text = text.replace("examples/data/digits/", str(digits) + "/")
    head, blocks = layer_blocks(text)
    kept = []
    for block in blocks:
        if 'type: "Dropout"' in block and not dropout:
            continue
        if 'type: "HDF5Data"' in block and "phase: TRAIN" in block:
            if data == "HDF5Data":
                block = re.sub(r"batch_size: \d+", "batch_size: %d" % batch, block)
            else:
                block = data_layer(data, digits, batch, python_data)
        kept.append(block)
    net_dir.join("train_test.prototxt").write(head + "".join(kept))
    solver = open(os.path.join(EXAMPLES, net, "solver.prototxt")).read()
    settings = dict(net='"%s"' % net_dir.join("train_test.prototxt"), snapshot=0,
                    snapshot_prefix='"%s"' % root.join("out", net), display=10,
                    test_interval=20)
    settings.update(fields)
    for field, value in sorted(settings.items()):
        solver = replace_field(solver, field, value)
    net_dir.join("solver.prototxt").write(solver)
    return root


def netfit_train(root, net="digits"):
    return [NETFIT_TRAIN, "--cpu", "1", "--root", str(root), "--net", net]


def run(argv, root, name, env=None, bound=BOUND):
    """Runs argv in ROOT with its output in ROOT/NAME.out and NAME.err; returns (status,
    stdout, stderr)."""
    out_path, err_path = str(root.join(name + ".out")), str(root.join(name + ".err"))
    with open(out_path, "w") as out, open(err_path, "w") as err:
        child = subprocess.Popen(argv, cwd=str(root), env=child_env(env), stdout=out,
                                 stderr=err)
    try:
        wait_for(lambda: child.poll() is not None, bound, "end of %s" % name)
    finally:
        kill_if_running(child)
    return child.returncode, open(out_path).read(), open(err_path).read()


def check_run(argv, root, name, env=None):
    status, out, err = run(argv, root, name, env)
    assert status == 0, "%s ended with status %s:\n%s\n%s" % (name, status, out[-2000:],
                                                              err[-4000:])
    return out, err


# Reads two .caffemodel files (Caffe's protobuf module alone) and prints, per learnt blob
# of the first, [name, the largest difference to the second's, the largest magnitude].
COMPARE = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import caffe_nets
pb = caffe_nets.caffe_pb2()
def blobs(path):
    net = pb.NetParameter()
    net.ParseFromString(open(path, "rb").read())
    return [("%s/%d" % (l.name, i), np.array(b.data, dtype=np.float64))
            for l in net.layer for i, b in enumerate(l.blobs)]
a, b = blobs(sys.argv[2]), blobs(sys.argv[3])
assert [n for n, _ in a] == [n for n, _ in b], ([n for n, _ in a], [n for n, _ in b])
json.dump([[n, float(np.abs(x - y).max()), float(np.abs(x).max()), x.size]
           for (n, x), (_, y) in zip(a, b)], sys.stdout)
"""


def compare(model_a, model_b):
    env = child_env({"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python"})
    env.pop("PYTHONPATH")
    return json.loads(subprocess.check_output(
        [PY27, "-c", COMPARE, os.path.dirname(nt.CAFFE_NETS), str(model_a), str(model_b)],
        env=env))


def differences(model_a, model_b):
    """{blob: largest difference / largest magnitude} between two snapshots' weights."""
    return dict((name, diff / scale) for name, diff, scale, _ in compare(model_a, model_b))


def snapshots(root, net="digits", temporary=False):
    """{iteration: set of extensions} of the snapshots in ROOT/out; fails on any other file
    there (a file of another name; a temporary file of a snapshot that was being written,
    unless `temporary`) but the lock file of the prefix, which rank 0 holds."""
    found = {}
    for path in root.join("out").listdir():
        if path.basename == net + ".lock":
            continue
        m = re.match(re.escape(net) + r"_iter_(\d+)\.(caffemodel|solverstate)$", path.basename)
        if temporary and re.search(r"\.tmp-\d+-\d+$", path.basename):
            continue
        assert m, "%s in %s" % (path.basename, root.join("out"))
        found.setdefault(int(m.group(1)), set()).add(m.group(2))
    return found


def model(root, iteration, net="digits"):
    return root.join("out", "%s_iter_%d.caffemodel" % (net, iteration))


def rank_lines(text):
    """{rank: process id} from the line that each rank logs when it joins the job."""
    return dict((int(r), int(p)) for r, p in
                re.findall(r"this is rank (\d+) \(host [^,]*, process (\d+)\)", text))


def displayed(text):
    return [int(n) for n in re.findall(r"\] Iteration (\d+) \(", text)]


# --- One training, several processes -------------------------------------------------------

@pytest.mark.parametrize("net, ranks, data, iters, buckets, blocking", [
    # The MLP of the example, its HDF5 data shuffled at every pass over them (1497 digits:
    # 40 iterations of 64 make the shuffle run again). Its gradients are summed in one
    # bucket (they are below the least size of one). The ranks sum by non-blocking calls
    # during backward, by blocking ones after it when CAFFE_MPI_BLOCKING_SUMS=1.
    ("digits", 2, "HDF5Data", 40, None, None),
    ("digits", 4, "HDF5Data", 40, None, None),
    # The convolutional example without its dropout (each rank draws its own masks): its
    # gradients in three buckets, each packed into a buffer (ip2's and ip1's weights
    # after ip1's backward, ip1's bias and conv2's weights after conv2's, the rest after
    # conv1's); each in place, in a sum of its own; all in one bucket after conv1's; and
    # each alone on every rank when rank 0's environment says so and the others' say
    # otherwise (rank 0's size and way count). Each by blocking sums after backward and by
    # non-blocking ones as backward completes them, on 2 ranks and on 4.
    ("digits_conv", 2, "HDF5Data", 30, None, None),
    ("digits_conv", 2, "HDF5Data", 30, None, 1),
    ("digits_conv", 2, "HDF5Data", 30, 0, None),
    ("digits_conv", 2, "HDF5Data", 30, 0, 1),
    ("digits_conv", 4, "HDF5Data", 30, 4 << 20, None),
    ("digits_conv", 4, "HDF5Data", 30, None, 1),
    pytest.param("digits_conv", 2, "HDF5Data", 30, (0, 4 << 20), (1, 0),
                 id="digits_conv-2-HDF5Data-30-rank0s"),
    # The digits as images, shuffled at every pass; in an LMDB; by a Python data layer that
    # shares them out by caffe.solver_rank().
    ("digits", 2, "ImageData", 40, None, None),
    ("digits", 2, "Data", 40, None, None),
    ("digits", 2, "Python", 40, None, None),
])
def test_ranks_train_as_one_process_with_the_whole_batch(tmpdir, digits, net, ranks, data,
                                                          iters, buckets, blocking):
    whole = training(tmpdir, digits, "whole", net, batch=64, dropout=False, data=data,
                     max_iter=iters)
    whole_err = check_run(netfit_train(whole, net), whole, "train")[1]
    parts = training(tmpdir, digits, "parts", net, batch=64 // ranks, dropout=False, data=data,
                     max_iter=iters)
    argv = netfit_train(parts, net)
    if isinstance(buckets, tuple):
        (buckets, others), (blocking, others_blocking) = buckets, blocking
        argv = ["sh", "-c", 'if [ "$OMPI_COMM_WORLD_RANK" != 0 ]; then '
                'CAFFE_MPI_BUCKET_BYTES=%d; CAFFE_MPI_BLOCKING_SUMS=%d; fi; '
                'export CAFFE_MPI_BUCKET_BYTES CAFFE_MPI_BLOCKING_SUMS; exec "$@"'
                % (others, others_blocking), "sh"] + argv
    env = {}
    if buckets is not None:
        env["CAFFE_MPI_BUCKET_BYTES"] = str(buckets)
    if blocking is not None:
        env["CAFFE_MPI_BLOCKING_SUMS"] = str(blocking)
    err = check_run(mpirun(ranks, argv), parts, "train", env)[1]
    blobs = len(compare(model(whole, iters, net), model(whole, iters, net)))
    sums = {None: 1 if net == "digits" else 3, 0: blobs, 4 << 20: 1}[buckets]
    way = "blocking sums after backward" if blocking == 1 else \
        "non-blocking sums during backward"
    assert re.search(r"MPI exchange: the gradients of %s \(\d+ blobs\) in %d sums an "
                     r"iteration \(.*\), %s" % (net, sums, way), err), err[-3000:]
    # The same weights, to float summation order.
    diffs = differences(model(whole, iters, net), model(parts, iters, net))
    assert max(diffs.values()) < TOLERANCE, diffs
    # Rank 0 alone wrote snapshots (the end one), made a test net, tested and logged the
    # training, as the one process did; each rank said which it is.
    assert snapshots(parts, net) == {iters: {"caffemodel", "solverstate"}}
    assert sorted(rank_lines(err)) == list(range(ranks)), err[-3000:]
    assert displayed(err) == displayed(whole_err) == list(range(0, iters, 10))
    assert err.count("Testing net (#0)") == whole_err.count("Testing net (#0)") == \
        (iters + 19) // 20
    assert err.count("Creating test net") == 1
    # One rank with a quarter or half of the batch learns other weights: the comparison
    # above can tell.
    alone = training(tmpdir, digits, "alone", net, batch=64 // ranks, dropout=False, data=data,
                     max_iter=iters)
    check_run(netfit_train(alone, net), alone, "train")
    assert max(differences(model(whole, iters, net), model(alone, iters, net)).values()) > \
        100 * TOLERANCE


# oneDNN's line for each batch normalisation that it runs: its flags say what the one
# primitive computes besides (C and H: the Scale's factor and shift, R: the ReLU).
BNORM_FLAGS = re.compile(r"onednn_verbose,exec,cpu,batch_normalization,[^,]*,(\w+),.*flags:(\w*)")


def test_ranks_run_a_batch_norm_and_the_layers_it_computes_as_one(tmpdir, digits):
    # The normalised example's conv1 -> bn1 -> scale1 -> relu1, all in place: the BatchNorm
    # computes the Scale and the ReLU in its primitive, also while the ranks' sums watch
    # the layers' backward passes, and the Scale's gradients are summed only once the
    # BatchNorm's backward pass has computed them (each gradient summed alone: the Scale's
    # sum of its own). With debug_info on every iteration (display 1) the layers run
    # apart: the same training to float rounding.
    runs = {}
    for name, fields in (("fused", {}), ("apart", {"debug_info": "true", "display": 1})):
        root = training(tmpdir, digits, name, "digits_norm", batch=32, max_iter=20, **fields)
        out = check_run(mpirun(2, netfit_train(root, "digits_norm")), root, "train",
                        {"ONEDNN_VERBOSE": "1", "CAFFE_MPI_BUCKET_BYTES": "0"})[0]
        runs[name] = (root, set(BNORM_FLAGS.findall(out)))
    # (The test net's BatchNorm on rank 0 normalises by the moving averages: flag G. Alone,
    # a BatchNorm learns nothing and gives only its bottom's diff: backward_data.)
    fused, apart = runs["fused"][1], runs["apart"][1]
    assert ("backward", "CHR") in fused and all("CHR" in flags for _, flags in fused), fused
    assert ("backward_data", "") in apart and all("R" not in flags for _, flags in apart), apart
    diffs = differences(model(runs["apart"][0], 20, "digits_norm"),
                        model(runs["fused"][0], 20, "digits_norm"))
    assert max(diffs.values()) < TOLERANCE, diffs


@pytest.fixture
def hosts():
    """Two hosts of their own: network namespaces on a bridge (needs root)."""
    if os.geteuid() != 0:
        problem = "network namespaces need root"
        if os.environ.get("CI"):
            pytest.fail(problem, pytrace=False)
        pytest.skip(problem)
    made = netfit_hosts.Hosts(2, "nfmpi%d" % os.getpid())
    yield made
    made.close()
    assert not [ns for ns in netfit_hosts.namespaces() if ns.startswith(made.tag + "-")]


@pytest.mark.parametrize("transport", ["shared memory", "TCP between hosts"])
def test_the_exchange_on_one_host_and_across_hosts(tmpdir, digits, request, transport):
    iters = 30
    whole = training(tmpdir, digits, "whole", batch=64, max_iter=iters)
    check_run(netfit_train(whole), whole, "train")
    parts = training(tmpdir, digits, "parts", batch=32, max_iter=iters)
    if transport == "shared memory":
        err = check_run(mpirun(2, netfit_train(parts)), parts, "train")[1]
    else:
        hosts = request.getfixturevalue("hosts")
        before = hosts.bytes_sent()
        err = check_run(hosts.command(mpirun(2, netfit_train(parts),
                                             hosts.mpirun_options())),
                        parts, "train", env=hosts.env())[1]
        sent = [after - b for after, b in zip(hosts.bytes_sent(), before)]
        # Each host sent at least its half of the gradients of every iteration (the sum of
        # two halves each way) over its link.
        values = sum(size for _, _, _, size in compare(model(whole, iters), model(parts, iters)))
        assert min(sent) > iters * values * 4 // 2, (sent, values)
    # Non-blocking sums during backward, over either transport.
    assert re.search(r"MPI exchange: .* sums an iteration \(.*\), non-blocking sums during "
                     r"backward", err), err[-3000:]
    assert max(differences(model(whole, iters), model(parts, iters)).values()) < TOLERANCE


# Prints, as JSON, whether this process has mapped an MPI library and Caffe's, after it has
# made a solver and trained two iterations of the solver named on the command line.
MAPS_AFTER_TRAINING = r"""
import json, sys
import caffe
caffe.set_mode_cpu()
solver = caffe.SGDSolver(sys.argv[1])
solver.step(2)
maps = set(line.split()[-1] for line in open("/proc/self/maps") if "/" in line)
sys.stdout.write(json.dumps({
    "mpi": sorted(p for p in maps if "libmpi" in p or "libcaffe_mpi" in p or "openmpi" in p),
    "count": caffe.solver_count(), "rank": caffe.solver_rank()}) + "\n")
"""


def test_one_process_needs_no_mpi(tmpdir, digits):
    # libcaffe links no MPI library; the MPI library of Caffe does, and is not libcaffe's.
    needed = subprocess.check_output(["readelf", "-d", nt.CAFFE_LIB]).decode()
    assert "libcaffe.so" in needed and "libmpi" not in needed
    plugin = os.path.join(nt.CAFFE_PREFIX, "lib", "libcaffe_mpi.so")
    assert "libmpi" in subprocess.check_output(["readelf", "-d", plugin]).decode()
    root = training(tmpdir, digits, "one", max_iter=30)
    solver = str(root.join("prototxt", "digits", "solver.prototxt"))
    # Trained alone, under mpirun -np 1, and with OMPI_COMM_WORLD_SIZE=1 by hand: no MPI
    # library in the process, one solver of rank 0.
    for name, argv in (("alone", [PY27]), ("np1", mpirun(1, [PY27]))):
        out = check_run(argv + ["-c", MAPS_AFTER_TRAINING, solver], root, name)[0]
        assert json.loads(out.splitlines()[-1]) == {"mpi": [], "count": 1, "rank": 0}, name
    out = check_run([PY27, "-c", MAPS_AFTER_TRAINING, solver], root, "size1",
                    env={"OMPI_COMM_WORLD_SIZE": "1", "OMPI_COMM_WORLD_RANK": "0"})[0]
    assert json.loads(out.splitlines()[-1]) == {"mpi": [], "count": 1, "rank": 0}
    # The same training, byte for byte, with and without mpirun -np 1.
    check_run(netfit_train(root), root, "train")
    first = dict((ext, model(root, 30).new(ext=ext).read("rb"))
                 for ext in ("caffemodel", "solverstate"))
    for path in root.join("out").listdir():
        path.remove()
    check_run(mpirun(1, netfit_train(root)), root, "train-np1")
    assert first == dict((ext, model(root, 30).new(ext=ext).read("rb"))
                         for ext in ("caffemodel", "solverstate"))


def caffe_train(root, net="digits", snapshot=None):
    argv = [CAFFE, "train", "--solver", str(root.join("prototxt", net, "solver.prototxt"))]
    return argv + (["--snapshot", str(snapshot)] if snapshot else [])


def test_snapshots_resume_across_rank_counts(tmpdir, digits):
    """`caffe train` under mpirun: a snapshot of two ranks resumes in one process, and one
    of one process in two ranks, to the same weights and solver state."""
    two = training(tmpdir, digits, "two", batch=32, max_iter=20, snapshot=20)
    check_run(mpirun(2, caffe_train(two)), two, "train")
    one = training(tmpdir, digits, "one", batch=64, max_iter=20, snapshot=20)
    check_run(caffe_train(one), one, "train")
    assert max(differences(model(one, 20), model(two, 20)).values()) < TOLERANCE
    # Each resumed to iteration 40 the other way: the weights, the momentum and the
    # iteration of the snapshot go on in the other rank count.
    for root, batch in ((one, 32), (two, 64)):
        training(tmpdir, digits, root.basename, batch=batch, max_iter=40, snapshot=20)
    state_of_two = model(two, 20).new(ext="solverstate")
    check_run(caffe_train(two, snapshot=state_of_two), two, "resume")
    check_run(mpirun(2, caffe_train(one, snapshot=model(one, 20).new(ext="solverstate"))),
              one, "resume")
    assert snapshots(one) == snapshots(two) == {20: {"caffemodel", "solverstate"},
                                                 40: {"caffemodel", "solverstate"}}
    assert max(differences(model(one, 40), model(two, 40)).values()) < TOLERANCE
    # Without the momentum of the snapshot, two ranks would learn other weights.
    fresh = training(tmpdir, digits, "fresh", batch=32, max_iter=20, snapshot=20)
    check_run(mpirun(2, caffe_train(fresh) + ["--weights", str(model(one, 20))]), fresh,
              "train")
    assert max(differences(model(two, 40), model(fresh, 20)).values()) > 100 * TOLERANCE


# --- Stops across the job -------------------------------------------------------------------

def kill_if_running(child):
    if child.poll() is None:
        child.kill()
        child.wait()


@pytest.fixture
def job(request):
    """job(argv, root) starts argv (an mpirun) in ROOT with its output in ROOT/job.out and
    job.err; if it still runs at the test's end, it is killed (and with it its ranks)."""
    def start(argv, root, env=None):
        with open(str(root.join("job.out")), "w") as out, \
                open(str(root.join("job.err")), "w") as err:
            child = subprocess.Popen(argv, cwd=str(root), env=child_env(env), stdout=out,
                                     stderr=err)
        request.addfinalizer(lambda: kill_if_running(child))
        return child
    return start


def forwards(root, ranks):
    """The number of TRAIN forwards that each rank's DigitsShare layer has done."""
    counts = []
    for rank in range(ranks):
        path = root.join("record", "forwards-%d" % rank)
        counts.append(int(path.read()) if path.exists() else 0)
    return counts


def long_training(tmpdir, digits, name, **fields):
    root = training(tmpdir, digits, name, batch=32, data="Python", python_data={"record": None},
                    max_iter=HOURS_OF_ITERATIONS, **fields)
    root.join("record").ensure(dir=True)
    # The record directory is known only now.
    definition = root.join("prototxt", "digits", "train_test.prototxt")
    definition.write(definition.read().replace('"record": null',
                                               '"record": "%s"' % root.join("record")))
    return root


def whole_snapshot(root, iteration):
    """The snapshot's two files are whole: the weights load into the net, and the solver
    state names them and its iteration."""
    check = ("import sys, caffe\nfrom caffe.proto import caffe_pb2\n"
             "net = caffe.Net(sys.argv[1], caffe.TEST, weights=sys.argv[2])\n"
             "state = caffe_pb2.SolverState()\n"
             "state.ParseFromString(open(sys.argv[3], 'rb').read())\n"
             "print state.iter, state.learned_net\n")
    out = subprocess.check_output(
        [PY27, "-c", check, str(root.join("prototxt", "digits", "train_test.prototxt")),
         str(model(root, iteration)), str(model(root, iteration).new(ext="solverstate"))],
        env=child_env({"GLOG_minloglevel": "2"}))
    assert out.split() == [str(iteration), str(model(root, iteration))]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_of_mpirun_stops_every_rank_at_one_iteration(tmpdir, digits, job, sig):
    root = long_training(tmpdir, digits, "stop")
    child = job(mpirun(2, netfit_train(root)), root)
    wait_for(lambda: min(forwards(root, 2)) >= 30, BOUND, "iteration 30 on both ranks", child)
    child.send_signal(sig)
    wait_for(lambda: child.poll() is not None, BOUND, "end of the job")
    err = root.join("job.err").read()
    assert child.returncode != 0
    # Both ranks stopped after the same iteration, which rank 0 saved, once.
    done = forwards(root, 2)
    assert done[0] == done[1] > 30, done
    assert snapshots(root) == {done[0]: {"caffemodel", "solverstate"}}, err[-3000:]
    whole_snapshot(root, done[0])


@pytest.mark.parametrize("sig, to", [
    # mpirun passes SIGUSR1 on to every rank (it cannot pass SIGHUP on).
    (signal.SIGUSR1, "mpirun"),
    # Rank 0's own SIGHUP, as in a training of one process.
    (signal.SIGHUP, "rank 0"),
], ids=["SIGUSR1 to mpirun", "SIGHUP to rank 0"])
def test_a_snapshot_request_snapshots_once_and_training_goes_on(tmpdir, digits, job, sig, to):
    root = long_training(tmpdir, digits, "hup")
    child = job(mpirun(2, netfit_train(root)), root)
    wait_for(lambda: min(forwards(root, 2)) >= 30, BOUND, "iteration 30 on both ranks", child)
    ranks = rank_lines(root.join("job.err").read())
    if to == "mpirun":
        child.send_signal(sig)
    else:
        os.kill(ranks[0], sig)
    # Both files of the snapshot, each renamed into place once whole: while rank 0 writes
    # them, the folder holds a temporary file.
    wait_for(lambda: {"caffemodel", "solverstate"} in snapshots(root, temporary=True).values(),
             BOUND, "a snapshot", child)
    (taken,) = snapshots(root)
    # Training goes on past it, then a stop saves once more.
    wait_for(lambda: min(forwards(root, 2)) >= taken + 30, BOUND, "30 iterations more", child)
    assert list(snapshots(root)) == [taken]
    # SIGTERM to every rank (as a batch scheduler may send it) stops them too.
    for pid in ranks.values():
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: child.poll() is not None, BOUND, "end of the job")
    done = forwards(root, 2)
    assert done[0] == done[1] >= taken + 30
    assert snapshots(root) == {taken: {"caffemodel", "solverstate"},
                               done[0]: {"caffemodel", "solverstate"}}
    whole_snapshot(root, taken)
    whole_snapshot(root, done[0])


@pytest.mark.parametrize("fault", ["killed", "error"])
def test_a_rank_that_dies_ends_the_job_with_a_message(tmpdir, digits, job, fault):
    root = long_training(tmpdir, digits, "die", snapshot=10)
    if fault == "error":
        definition = root.join("prototxt", "digits", "train_test.prototxt")
        definition.write(definition.read().replace('"batch": 32', '"batch": 32, "fail_rank": 1, '
                                                   '"fail_at": 40'))
    child = job(mpirun(2, netfit_train(root)), root)
    if fault == "killed":
        wait_for(lambda: min(forwards(root, 2)) >= 30, BOUND, "iteration 30 on both ranks",
                 child)
        os.kill(rank_lines(root.join("job.err").read())[1], signal.SIGKILL)
    wait_for(lambda: child.poll() is not None, BOUND, "end of the job")
    err = root.join("job.err").read()
    assert child.returncode != 0
    if fault == "killed":
        assert re.search(r"process rank 1 with PID \d+ on node \S+ exited on signal 9", err), \
            err[-3000:]
    else:
        assert "RuntimeError: DigitsShare fails on rank 1 at forward 40" in err
        assert "Caffe: rank 1 of the MPI job ends with status 1: ending the job." in err
        assert forwards(root, 2)[1] == 40
    # Every snapshot that rank 0 wrote is whole (a write that the end of the job cut off
    # left only its temporary file).
    saved = snapshots(root, temporary=True)
    assert saved and all(saved[i] == {"caffemodel", "solverstate"} for i in saved), saved
    for iteration in saved:
        whole_snapshot(root, iteration)
