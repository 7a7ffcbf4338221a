"""Interrupting a training: Ctrl-C, signal handlers that raise, SIGTERM and SIGHUP,
through the real Caffe, also on nets with Python layers.

The project's build of Caffe's Python interface polls the interpreter's pending signals
once per iteration and test batch while `step` or `solve` runs. When a handler raises,
the solver stops at the end of the iteration, writes the snapshot that `caffe train`
writes when it is stopped, and the call raises that exception. When the interrupt is
noticed inside a Python layer, the iteration it is in is left unfinished and the last
completed one is saved. SIGTERM at its default disposition stops and saves the same way
and then ends the process with its status; SIGHUP takes a snapshot and training goes on.

Every training runs in a child process with its output in files of the test's tmpdir.
Waits are bounded generously and only guard against a hang; no test judges a speed.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import netfit_testing as nt


pytestmark = pytest.mark.caffe

ROOT = nt.ROOT
PY27 = nt.PY27
BUILD = nt.BUILD
DIGITS_NET = "examples/prototxt/digits/train_test.prototxt"

# Bounds of the waits: far beyond what any of these steps takes.
START_BOUND = 120
STOP_BOUND = 300

# A training of many hours at the example's pace (thousands of iterations a second).
HOURS_OF_ITERATIONS = 2000000000


def restore_sigint():
    # A child started with SIGINT ignored (a background job of a shell without job
    # control) keeps it ignored, and Python then installs no handler for it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def start(tmpdir):
    """start(argv, name, env=None, cwd=tmpdir) starts argv with its stdout and stderr in
    tmpdir/NAME.out and NAME.err (a variable of env that is None is left out of the
    child's environment). Whatever is still running at the test's end is killed."""
    children = []

    def start_child(argv, name, env=None, cwd=tmpdir):
        out = open(str(tmpdir.join(name + ".out")), "w")
        err = open(str(tmpdir.join(name + ".err")), "w")
        child_env = nt.child_env(PYTHONUNBUFFERED="1", **(env or {}))
        try:
            child = subprocess.Popen(argv, cwd=str(cwd), env=child_env, stdout=out, stderr=err,
                                     preexec_fn=restore_sigint)
        finally:
            out.close()
            err.close()
        children.append(child)
        return child

    yield start_child
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait()


def wait_for(condition, bound, what, child=None):
    deadline = time.time() + bound
    while not condition():
        if child is not None and child.poll() is not None:
            pytest.fail("the child ended (status %s) before %s" % (child.returncode, what))
        if time.time() > deadline:
            pytest.fail("no %s within %d s" % (what, bound))
        time.sleep(0.02)


def finish(child, bound=STOP_BOUND):
    wait_for(lambda: child.poll() is not None, bound, "end of the child")
    return child.returncode


def displayed_iterations(text):
    return [int(n) for n in re.findall(r"\] Iteration (\d+) \(", text)]


def snapshots(directory, prefix):
    """{iteration: set of extensions} of PREFIX_iter_N.caffemodel/.solverstate in directory."""
    found = {}
    for path in directory.listdir():
        m = re.match(re.escape(prefix) + r"_iter_(\d+)\.(caffemodel|solverstate)$", path.basename)
        if m:
            found.setdefault(int(m.group(1)), set()).add(m.group(2))
    return found


def digits_tree(tmpdir, **fields):
    """The digits example in tmpdir (nt.example_tree), its solver with FIELDS."""
    return nt.example_tree(tmpdir, "digits", **fields)


@pytest.fixture(scope="module")
def installed_launcher():
    for path in (nt.NETFIT_TRAIN, os.path.join(BUILD, "netfit.so")):
        if not os.path.exists(path):
            pytest.fail("%s is missing: run make build py27-install caffe-deps" % path,
                        pytrace=False)
    child = subprocess.Popen([PY27, "-c", "import caffe, google.protobuf"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = child.communicate()[0]
    if child.returncode:
        pytest.fail("import caffe fails in .py27 (make caffe-deps): %s" % out[-300:],
                    pytrace=False)


# Loads a snapshot into the example's test net and reports its accuracy on the test set,
# with the iteration and the weights file that the solver state names.
LOAD_SNAPSHOT = r"""
import json, sys
import caffe
from caffe.proto import caffe_pb2
net_file, model, state_file = sys.argv[1:]
caffe.set_mode_cpu()
net = caffe.Net(net_file, caffe.TEST, weights=model)
accuracy = sum(float(net.forward()["accuracy"]) for _ in range(3)) / 3
state = caffe_pb2.SolverState()
with open(state_file, "rb") as f:
    state.ParseFromString(f.read())
sys.stdout.write(json.dumps({"accuracy": accuracy, "iter": state.iter,
                             "learned_net": state.learned_net}) + "\n")
"""


def load_snapshot(tmpdir, iteration, prefix="out/digits"):
    out = subprocess.check_output(
        [PY27, "-c", LOAD_SNAPSHOT, DIGITS_NET, "%s_iter_%d.caffemodel" % (prefix, iteration),
         "%s_iter_%d.solverstate" % (prefix, iteration)],
        cwd=str(tmpdir), env=nt.child_env(GLOG_minloglevel="2"))
    return json.loads(out.decode().splitlines()[-1])


def interrupt_netfit_train(tmpdir, start, sig=signal.SIGINT, **fields):
    """Starts netfit-train on the digits example with a training of many hours, sends
    it SIG once it has done more than 1000 iterations, and waits for the end. Returns
    (exit status, stderr, the last iteration displayed before the signal)."""
    digits_tree(tmpdir, max_iter=HOURS_OF_ITERATIONS, **fields)
    child = start([nt.NETFIT_TRAIN, "--cpu", "1", "--root", "examples", "--net", "digits"],
                  "train", env={"PYTHONPATH": BUILD})
    err = tmpdir.join("train.err")
    # "Iteration 1100 (" is displayed once iteration 1000, and its snapshot, is done.
    wait_for(lambda: max(displayed_iterations(err.read()) or [0]) >= 1100, START_BOUND,
             "iteration 1100 of the training", child)
    before = max(displayed_iterations(err.read()))
    child.send_signal(sig)
    return finish(child), err.read(), before


def last_module_entry(stderr):
    """The last `File ..., line N, in NAME` entry of the traceback on stderr."""
    entries = re.findall(r'(?m)^  File "([^"]+)", line (\d+), in (\S+)$', stderr)
    assert entries, stderr[-3000:]
    name, line, where = entries[-1]
    return name, int(line), where


@pytest.mark.parametrize("fields, periodic, final", [
    # The example's own periodic snapshots, then the one at the stop.
    ({"snapshot": 1000}, True, True),
    # No periodic snapshots: the stop's is the only one.
    ({"snapshot": 0}, False, True),
    # snapshot_after_train: false asks for no snapshot at the end, also at a stop.
    ({"snapshot": 1000, "snapshot_after_train": "false"}, True, False),
])
def test_sigint_stops_netfit_train_and_writes_the_snapshot(fields, periodic, final, tmpdir,
                                                           start, installed_launcher):
    status, err, before = interrupt_netfit_train(tmpdir, start, **fields)
    # The interpreter's own end for an uncaught KeyboardInterrupt.
    assert status == 1, err[-3000:]
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt"
    assert last_module_entry(err) == ("netfit.py", nt.line("run", "solver.step"),
                                      "netfit.netfit.run")
    assert "Optimization stopped early." in err
    assert "Optimization Done." not in err
    # Iteration N is displayed when it starts: the solver stopped after one of the
    # iterations stopped+1 .. stopped+100, at or after the signal, hours before the end.
    stopped = max(displayed_iterations(err))
    assert before <= stopped < HOURS_OF_ITERATIONS - 100
    found = snapshots(tmpdir.join("out"), "digits")
    assert all(exts == {"caffemodel", "solverstate"} for exts in found.values()), found
    if final:
        # The snapshot of the iteration the solver stopped at, which the solver state
        # names as its own, and which loads into the test net with the weights learnt.
        last = max(found)
        assert stopped < last <= stopped + 100
        state = load_snapshot(tmpdir, last)
        assert state["iter"] == last
        assert state["learned_net"] == "out/digits_iter_%d.caffemodel" % last
        assert state["accuracy"] >= 0.9
        periodic_ones = set(range(1000, last + 1, 1000)) if periodic else set()
        assert set(found) == periodic_ones | {last}
    else:
        # Only the periodic snapshots: each multiple of 1000 up to the last display,
        # and the next one only when the solver stopped right after it.
        required = set(range(1000, stopped + 1, 1000))
        assert required <= set(found) <= required | {stopped + 100}
        assert 1000 in found
        assert all(i % 1000 == 0 for i in found)


def test_interrupted_training_resumes_with_caffe_train(tmpdir, start, installed_launcher):
    status, err, _ = interrupt_netfit_train(tmpdir, start, snapshot=0)
    assert status == 1, err[-3000:]
    (stopped,) = snapshots(tmpdir.join("out"), "digits")
    # The same definition with an end 50 iterations after the stop: Caffe's own resume.
    resume = tmpdir.join("examples", "prototxt", "digits", "solver.prototxt")
    resume.write(re.sub(r"(?m)^max_iter:.*$", "max_iter: %d" % (stopped + 50), resume.read()))
    child = start([nt.caffe_tool(), "train", "--solver=%s" % resume,
                   "--snapshot=out/digits_iter_%d.solverstate" % stopped], "resume")
    assert finish(child) == 0, tmpdir.join("resume.err").read()[-3000:]
    log = tmpdir.join("resume.err").read()
    assert "Resuming from out/digits_iter_%d.solverstate" % stopped in log
    assert "Optimization Done." in log
    # It went on from the stop: no test pass at iteration 0, no display before the stop.
    assert "Iteration 0, Testing net" not in log
    assert all(i >= stopped for i in displayed_iterations(log))
    assert set(snapshots(tmpdir.join("out"), "digits")) == {stopped, stopped + 50}
    assert load_snapshot(tmpdir, stopped + 50)["iter"] == stopped + 50


# A test pass at every iteration (one batch), so that signals are polled both in the
# training and in the test passes; no periodic snapshots.
SOLVER_DEFINITION = """
net: "net.prototxt"
test_iter: 1
test_interval: 1
base_lr: 0.01
lr_policy: "fixed"
max_iter: %d
snapshot: 0
snapshot_prefix: "tiny"
solver_mode: CPU
random_seed: 1
""" % HOURS_OF_ITERATIONS

# A SIGALRM handler that returns on its first RAISE_AT - 1 calls and raises ValueError on
# the next; the timer sends SIGALRM every 0.2 s until then. Calls before the first
# iteration is done do not count (one may come before the call has started). Reports
# what the call raised, the counted calls and the iteration, then that a further step
# of 7 iterations trains all 7 of them.
HANDLER_CHILD = r"""
import json, signal, sys
import caffe
method, raise_at = sys.argv[1], int(sys.argv[2])
calls = []
def handler(signum, frame):
    if solver.iter == 0:
        return
    calls.append(signum)
    if len(calls) == raise_at:
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise ValueError("raised by call %d of the handler" % len(calls))
signal.signal(signal.SIGALRM, handler)
caffe.set_mode_cpu()
solver = caffe.SGDSolver("solver.prototxt")
signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
report = {}
try:
    if method == "step":
        solver.step(solver.param.max_iter)
    else:
        solver.solve()
except BaseException as exc:
    report.update(raised=type(exc).__name__, message=str(exc))
report.update(calls=len(calls), stopped=solver.iter)
solver.step(7)
report["after_step"] = solver.iter
sys.stdout.write("REPORT " + json.dumps(report) + "\n")
"""


@pytest.mark.parametrize("method, raise_at", [
    ("step", 1),
    # A handler that returns lets the training go on until a later call raises.
    ("step", 3),
    ("solve", 1),
])
def test_exception_of_a_signal_handler_stops_the_solver(method, raise_at, tmpdir, start,
                                                        installed_launcher):
    tmpdir.join("net.prototxt").write(nt.TINY_NET)
    tmpdir.join("solver.prototxt").write(SOLVER_DEFINITION)
    child = start([PY27, "-c", HANDLER_CHILD, method, str(raise_at)], "child")
    status = finish(child)
    err = tmpdir.join("child.err").read()
    assert status == 0, err[-3000:]
    reports = [l for l in tmpdir.join("child.out").read().splitlines() if l.startswith("REPORT ")]
    assert len(reports) == 1
    report = json.loads(reports[0][len("REPORT "):])
    assert report["raised"] == "ValueError"
    assert report["message"] == "raised by call %d of the handler" % raise_at
    assert report["calls"] == raise_at
    stopped = report["stopped"]
    assert 0 < stopped < HOURS_OF_ITERATIONS
    assert "Optimization stopped early." in err
    # The stop's snapshot (snapshot: 0, snapshot_after_train by default), and the next
    # step, which wrote none, trained its 7 iterations through their 7 test passes.
    assert snapshots(tmpdir, "tiny") == {stopped: {"caffemodel", "solverstate"}}
    assert report["after_step"] == stopped + 7
    tests_after = err.split("Optimization stopped early.")[-1]
    assert len(re.findall(r"Iteration \d+, Testing net \(#0\)", tests_after)) == 7


# ---------------------------------------------------------------------------------------
# Nets with Python layers, and SIGHUP and SIGTERM
# ---------------------------------------------------------------------------------------

PYLAYERS = os.path.join(nt.FIXTURES, "pylayers")

# The bodies of the two nets between their data and their loss: a small MLP on 64
# features, a small conv net on 8x8 images.
BODIES = {
    "mlp": ([16, 64], """
layer { name: "ip1" type: "InnerProduct" bottom: "data" top: "ip1"
        inner_product_param { num_output: 32 weight_filler { type: "xavier" } } }
layer { name: "relu1" type: "ReLU" bottom: "ip1" top: "ip1" }
layer { name: "score" type: "InnerProduct" bottom: "ip1" top: "score"
        inner_product_param { num_output: 10 weight_filler { type: "xavier" } } }
"""),
    "conv": ([16, 1, 8, 8], """
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 4 kernel_size: 3 weight_filler { type: "xavier" } } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1"
        pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "score" type: "InnerProduct" bottom: "pool1" top: "score"
        inner_product_param { num_output: 10 weight_filler { type: "xavier" } } }
"""),
}


def python_layer(name, kind, config, tops, bottoms=(), extra=""):
    return ('layer { name: "%s" type: "Python" %s %s\n'
            "  python_param { module: \"netfit_signal_layers\" layer: \"%s\" param_str: '%s' }"
            " %s }\n") % (name, " ".join('bottom: "%s"' % b for b in bottoms),
                          " ".join('top: "%s"' % t for t in tops), kind, json.dumps(config),
                          extra)


def pylayer_net(body, layers, signals=None):
    """The text of net BODY ("mlp", "conv") whose data or loss or both ("data", "loss",
    "both") are Python layers; signals: {"data" or "loss": the layer's signal config}."""
    shape, text = BODIES[body]
    signals = signals or {}
    if layers in ("data", "both"):
        data = python_layer("data", "Data", dict(signals.get("data", {}), shape=shape),
                            ("data", "label"))
    else:
        data = ('layer { name: "data" type: "DummyData" top: "data" top: "label"\n'
                '  dummy_data_param { shape { %s } shape { dim: %d }\n'
                '    data_filler { type: "gaussian" std: 1 }\n'
                '    data_filler { type: "uniform" min: 0 max: 9.99 } } }\n'
                % (" ".join("dim: %d" % d for d in shape), shape[0]))
    if layers in ("loss", "both"):
        loss = python_layer("loss", "SoftmaxLoss", signals.get("loss", {}), ("loss",),
                            ("score", "label"), extra="loss_weight: 1")
    else:
        loss = ('layer { name: "loss" type: "SoftmaxWithLoss" bottom: "score" '
                'bottom: "label" top: "loss" }\n')
    return 'name: "%s-%s"\n%s%s%s' % (body, layers, data, text, loss)


PYLAYER_SOLVER = """net: "%(net)s"
base_lr: 0.01
momentum: 0.9
lr_policy: "fixed"
display: 10
max_iter: %(max_iter)d
snapshot: 0
snapshot_prefix: "out/%(name)s"
solver_mode: CPU
random_seed: 1
"""


def pylayer_tree(tmpdir, name, body, layers, signals=None, max_iter=HOURS_OF_ITERATIONS):
    """tmpdir/NAME: examples/prototxt/NAME/ with the net (signals and all) and its solver,
    beside resume.prototxt, the same net without signals, for resuming; and out/."""
    tree = tmpdir.ensure(name, dir=True)
    net_dir = tree.ensure("examples", "prototxt", name, dir=True)
    net_dir.join("net.prototxt").write(pylayer_net(body, layers, signals))
    net_dir.join("resume.prototxt").write(pylayer_net(body, layers))
    net_dir.join("solver.prototxt").write(PYLAYER_SOLVER % dict(
        net="examples/prototxt/%s/net.prototxt" % name, max_iter=max_iter, name=name))
    tree.ensure("out", dir=True)
    return tree


PYLAYER_ENV = {"PYTHONPATH": os.pathsep.join([BUILD, PYLAYERS])}


def output(tree, label, ext):
    """The stdout ("out") or stderr ("err") of the child LABEL started for TREE."""
    return tree.dirpath().join("%s.%s" % (label, ext))


def start_pylayer_training(start, tree, name, shell=False):
    argv = [nt.NETFIT_TRAIN, "--cpu", "1", "--root", "examples", "--net", name]
    if shell:   # the status as a shell reports it, on the last line of stdout
        argv = ["/bin/sh", "-c", '"$@"; echo "status $?"', "sh"] + argv
    return start(argv, name, env=PYLAYER_ENV, cwd=tree)


# Loads a snapshot into the net (its TEST phase) and reports the iteration of its state.
LOAD_PYLAYER_SNAPSHOT = r"""
import sys
import caffe
from caffe.proto import caffe_pb2
net_file, model, state_file = sys.argv[1:]
caffe.set_mode_cpu()
net = caffe.Net(net_file, caffe.TEST, weights=model)
state = caffe_pb2.SolverState()
with open(state_file, "rb") as f:
    state.ParseFromString(f.read())
sys.stdout.write("ITER %d %s\n" % (state.iter, state.learned_net))
"""


def check_loads_and_resumes(start, tree, name, iteration):
    """The snapshot of ITERATION loads into the net, and the project's `caffe train`
    resumes it for 3 more iterations (Python layers included)."""
    prefix = "out/%s_iter_%d" % (name, iteration)
    net = "examples/prototxt/%s/resume.prototxt" % name
    loader = start([PY27, "-c", LOAD_PYLAYER_SNAPSHOT, net, prefix + ".caffemodel",
                    prefix + ".solverstate"], name + "-load", env=PYLAYER_ENV, cwd=tree)
    solver = tree.join("examples", "prototxt", name, "resume-solver.prototxt")
    solver.write(PYLAYER_SOLVER % dict(net=net, max_iter=iteration + 3, name=name + "-resumed"))
    # Without the sanitizer run's preloaded runtimes (make asan), under which the tool
    # hangs in glibc's locale lock: the tool is Caffe's, not the module under test.
    resume = start([nt.caffe_tool(), "train", "--solver=%s" % solver,
                    "--snapshot=%s.solverstate" % prefix], name + "-resume",
                   env={"PYTHONPATH": PYLAYERS, "LD_PRELOAD": None}, cwd=tree)
    assert finish(loader) == 0, output(tree, name + "-load", "err").read()[-3000:]
    loaded = output(tree, name + "-load", "out").read()
    assert loaded == "ITER %d %s.caffemodel\n" % (iteration, prefix)
    assert finish(resume) == 0, output(tree, name + "-resume", "err").read()[-3000:]
    log = output(tree, name + "-resume", "err").read()
    assert "Resuming from %s.solverstate" % prefix in log
    assert set(snapshots(tree.join("out"), name + "-resumed")) == {iteration + 3}


# (net, Python layers, the layer that signals, in which method, at its call number).
# The K-th train forward or backward is that of iteration K - 1.
IN_LAYER_INTERRUPTS = [
    ("mlp", "data", "data", "forward", 5),
    ("mlp", "loss", "loss", "backward", 12),
    ("mlp", "both", "loss", "forward", 20),
    ("conv", "data", "data", "forward", 1),     # before any update: iteration 0 is saved
    ("conv", "loss", "loss", "backward", 8),
    ("conv", "both", "data", "forward", 15),
]


@pytest.mark.parametrize("body, layers, where, method, at", IN_LAYER_INTERRUPTS,
                         ids=["-".join(map(str, row)) for row in IN_LAYER_INTERRUPTS])
def test_ctrl_c_inside_a_python_layer_saves_the_last_completed_iteration(
        body, layers, where, method, at, tmpdir, start, installed_launcher):
    name = "%s-%s" % (body, layers)
    tree = pylayer_tree(tmpdir, name, body, layers,
                        {where: {"signal": "INT", "at": at, "in": method}})
    child = start_pylayer_training(start, tree, name)
    status = finish(child)
    err = output(tree, name, "err").read()
    assert status == 1, err[-3000:]
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt"
    # Raised inside the layer, and reported by run at the step.
    entries = re.findall(r'(?m)^  File "([^"]+)", line \d+, in (\S+)$', err)
    assert ("netfit.py", "netfit.netfit.run") in entries
    assert entries[-1][0].endswith("netfit_signal_layers.py"), entries
    assert "Optimization stopped early." in err
    assert snapshots(tree.join("out"), name) == {at - 1: {"caffemodel", "solverstate"}}
    check_loads_and_resumes(start, tree, name, at - 1)


# (net, Python layers, the last displayed iteration to wait for, a further delay in s)
SIGINT_MOMENTS = [
    ("mlp", "data", 10, 0),
    ("mlp", "loss", 20, 0.013),
    ("mlp", "both", 10, 0.031),
    ("conv", "data", 30, 0.007),
    ("conv", "loss", 10, 0.053),
    ("conv", "both", 20, 0.021),
]


@pytest.mark.parametrize("body, layers, displayed, delay", SIGINT_MOMENTS,
                         ids=["-".join(map(str, row)) for row in SIGINT_MOMENTS])
def test_ctrl_c_at_any_moment_saves_a_snapshot_that_resumes(
        body, layers, displayed, delay, tmpdir, start, installed_launcher):
    name = "%s-%s" % (body, layers)
    tree = pylayer_tree(tmpdir, name, body, layers)
    child = start_pylayer_training(start, tree, name)
    err = output(tree, name, "err")
    wait_for(lambda: max(displayed_iterations(err.read()) or [-1]) >= displayed, START_BOUND,
             "iteration %d of the training" % displayed, child)
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    status = finish(child)
    assert status == 1, err.read()[-3000:]
    assert err.read().rstrip().splitlines()[-1] == "KeyboardInterrupt"
    found = snapshots(tree.join("out"), name)
    assert len(found) == 1 and list(found.values()) == [{"caffemodel", "solverstate"}], found
    (stopped,) = found
    assert displayed <= stopped < HOURS_OF_ITERATIONS
    check_loads_and_resumes(start, tree, name, stopped)


@pytest.mark.parametrize("body, layers, where, at", [
    ("mlp", "both", "loss", 9),
    ("conv", "data", "data", 4),
])
def test_sigterm_saves_and_ends_the_process_with_its_status(body, layers, where, at, tmpdir,
                                                            start, installed_launcher):
    """SIGTERM noticed during iteration AT - 1: the solver stops at its end, saves
    iteration AT and the process ends as SIGTERM's default action ends it."""
    name = "%s-%s" % (body, layers)
    tree = pylayer_tree(tmpdir, name, body, layers, {where: {"signal": "TERM", "at": at}})
    child = start_pylayer_training(start, tree, name, shell=True)
    assert finish(child) == 0
    err = output(tree, name, "err").read()
    assert output(tree, name, "out").read().splitlines()[-1] == "status 143", err[-3000:]
    assert "Traceback" not in err
    assert "Optimization stopped early." in err
    assert snapshots(tree.join("out"), name) == {at: {"caffemodel", "solverstate"}}
    check_loads_and_resumes(start, tree, name, at)


def test_sigterm_from_outside_saves_and_ends_the_process(tmpdir, start, installed_launcher):
    status, err, before = interrupt_netfit_train(tmpdir, start, sig=signal.SIGTERM, snapshot=0)
    assert status == -signal.SIGTERM, err[-3000:]
    assert "Traceback" not in err
    assert "Ending the process on SIGTERM." in err
    (stopped,) = snapshots(tmpdir.join("out"), "digits")
    assert before <= stopped < HOURS_OF_ITERATIONS
    assert load_snapshot(tmpdir, stopped)["iter"] == stopped


def test_sighup_takes_a_snapshot_and_training_goes_on(tmpdir, start, installed_launcher):
    name = "mlp-both"
    tree = pylayer_tree(tmpdir, name, "mlp", "both",
                        {"loss": {"signal": "HUP", "at": 7, "in": "backward"}}, max_iter=40)
    child = start_pylayer_training(start, tree, name)
    err = output(tree, name, "err").read
    assert finish(child) == 0, err()[-3000:]
    # Noticed during iteration 6: its end is snapshotted, and so is the end of training.
    assert snapshots(tree.join("out"), name) == {7: {"caffemodel", "solverstate"},
                                                 40: {"caffemodel", "solverstate"}}
    assert "Optimization stopped early." not in err()
    check_loads_and_resumes(start, tree, name, 7)


def test_sighup_from_outside_snapshots_and_the_training_goes_on(tmpdir, start,
                                                                installed_launcher):
    digits_tree(tmpdir, max_iter=HOURS_OF_ITERATIONS, snapshot=0)
    child = start([nt.NETFIT_TRAIN, "--cpu", "1", "--root", "examples", "--net", "digits"],
                  "train", env={"PYTHONPATH": BUILD})
    err = tmpdir.join("train.err")
    wait_for(lambda: max(displayed_iterations(err.read()) or [0]) >= 100, START_BOUND,
             "iteration 100 of the training", child)
    child.send_signal(signal.SIGHUP)
    out = tmpdir.join("out")
    wait_for(lambda: len(snapshots(out, "digits")) == 1, STOP_BOUND, "the SIGHUP snapshot", child)
    (hup,) = snapshots(out, "digits")
    # Still training: later iterations are displayed after the snapshot.
    wait_for(lambda: max(displayed_iterations(err.read())) >= hup + 200, STOP_BOUND,
             "iteration %d" % (hup + 200), child)
    child.send_signal(signal.SIGINT)
    assert finish(child) == 1
    found = snapshots(out, "digits")
    assert len(found) == 2 and min(found) == hup and max(found) > hup + 100, found


# A program that gives SIGHUP a handler of its own and leaves SIGTERM ignored, then
# steps: the layer's SIGHUP reaches the handler alone (no snapshot), SIGTERM does
# nothing. After the step both dispositions are as the program left them, and SIGHUP's
# default comes back once the program restores it: the last signal ends the process.
OWN_HANDLERS_CHILD = r"""
import signal, sys, os
import caffe
calls = []
signal.signal(signal.SIGHUP, lambda signum, frame: calls.append(signum))
signal.signal(signal.SIGTERM, signal.SIG_IGN)
caffe.set_mode_cpu()
solver = caffe.SGDSolver("examples/prototxt/own/solver.prototxt")
solver.step(solver.param.max_iter)
os.kill(os.getpid(), signal.SIGTERM)
sys.stdout.write("HANDLER CALLS %d ITER %d\n" % (len(calls), solver.iter))
sys.stdout.flush()
signal.signal(signal.SIGHUP, signal.SIG_DFL)
os.kill(os.getpid(), signal.SIGHUP)
sys.stdout.write("still alive\n")
"""


def test_handlers_the_program_installed_keep_their_behaviour(tmpdir, start,
                                                             installed_launcher):
    tree = pylayer_tree(tmpdir, "own", "mlp", "data",
                        {"data": {"signal": "HUP", "at": 4}}, max_iter=12)
    child = start([PY27, "-c", OWN_HANDLERS_CHILD], "own", env=PYLAYER_ENV, cwd=tree)
    assert finish(child) == -signal.SIGHUP, output(tree, "own", "err").read()[-3000:]
    assert output(tree, "own", "out").read() == "HANDLER CALLS 1 ITER 12\n"
    assert snapshots(tree.join("out"), "own") == {}
