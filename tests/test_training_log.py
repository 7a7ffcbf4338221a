"""The training-log reader and the curves command (scripts/log/caffe_log.py,
scripts/log/plot-log).

The two logs in tests/fixtures/logs were written by real trainings of the digits example
(examples/prototxt/digits/solver.prototxt as it was then): digits-step.log by `make train`
(netfit steps the solver: no "Solving" line, no test and no display at max_iter) and
digits-solve.log by `caffe train` (a full solve, which adds both). The test marked `caffe`
writes a third log with the real Caffe and reads it back.
"""
from __future__ import unicode_literals

import io
import math
import os
import re
import subprocess
import sys

import pytest

import netfit_testing as nt

ROOT = nt.ROOT
SCRIPTS = os.path.join(ROOT, "scripts", "log")
PLOT_LOG = os.path.join(SCRIPTS, "plot-log")
PY27 = nt.PY27
BUILD = nt.BUILD
LOGS = os.path.join(ROOT, "tests", "fixtures", "logs")
STEP_LOG = os.path.join(LOGS, "digits-step.log")
SOLVE_LOG = os.path.join(LOGS, "digits-solve.log")

sys.path.insert(0, SCRIPTS)
import caffe_log  # noqa: E402

# The solver settings both fixture logs were trained with.
DIGITS = dict(display=100, max_iter=2000, test_interval=500, base_lr=0.05, gamma=0.5,
              stepsize=1000)


def step_lr(base_lr, gamma, stepsize, iteration):
    """Caffe's "step" learning-rate policy."""
    return base_lr * gamma ** (iteration // stepsize)


def glog(message, source="solver.cpp:239"):
    return "I1223 00:22:12.687319  5768 %s] %s\n" % (source, message)


def read_text(path):
    with io.open(path, encoding="utf-8") as f:
        return f.read()


def without_netfit_env():
    """The environment for the processes here that never load netfit (plot-log, and the
    interpreter reading its pictures back): without the sanitizer runtimes that the
    sanitizer run of the suite preloads, whose leak check would report matplotlib's own
    blocks."""
    return nt.without_sanitizers(os.environ)


def plot_log(*argv):
    child = subprocess.Popen([PLOT_LOG] + list(argv), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022),
                             env=without_netfit_env())
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


@pytest.fixture(scope="session")
def matplotlib_installed():
    """Skips when .py27 has no matplotlib (scripts/bootstrap caffe); fails under CI."""
    nt.require_py27_import("matplotlib", env=without_netfit_env())


# --- reading real logs ---------------------------------------------------------------------

def expected_curves(text, solved):
    """What the log holds, found by plain string handling rather than by the reader, and
    when Caffe writes it: displays at the multiples of `display` below max_iter and tests
    at the multiples of `test_interval` (a full solve adds both at max_iter)."""
    lines = text.splitlines()
    end = DIGITS["max_iter"] + (1 if solved else 0)
    displays = list(range(0, end, DIGITS["display"]))
    tests = list(range(0, end, DIGITS["test_interval"]))
    losses = [float(l.rsplit("loss = ", 1)[1]) for l in lines
              if "] Iteration " in l and ", loss = " in l]
    test_values = {}
    for name in ("accuracy", "loss"):
        test_values[name] = [float(l.split(" = ")[1].split()[0]) for l in lines
                             if "Test net output #" in l and ": %s = " % name in l]
    return displays, tests, losses, test_values


@pytest.mark.parametrize("path, solved", [(STEP_LOG, False), (SOLVE_LOG, True)])
def test_reads_a_real_training_log(path, solved):
    log = caffe_log.read_log(path)
    displays, tests, losses, test_values = expected_curves(read_text(path), solved)

    assert [i for i, _ in log.train_loss] == displays
    assert [v for _, v in log.train_loss] == losses
    # The learning rate is shown at the displays of the training proper, not at the last
    # one of a full solve.
    lr_iterations = list(range(0, DIGITS["max_iter"], DIGITS["display"]))
    assert [i for i, _ in log.learning_rate] == lr_iterations
    for iteration, rate in log.learning_rate:
        assert rate == pytest.approx(step_lr(DIGITS["base_lr"], DIGITS["gamma"],
                                             DIGITS["stepsize"], iteration))
    assert list(log.tests) == ["accuracy", "loss"]
    for name, series in log.tests.items():
        assert [i for i, _ in series] == tests
        assert [v for _, v in series] == test_values[name]
    assert 0.9 <= log.tests["accuracy"][-1][1] <= 1

    assert log.net == "digits"
    assert log.solver["lr_policy"] == "step"
    assert log.solver["max_iter"] == str(DIGITS["max_iter"])
    assert log.solver["net"] == "examples/prototxt/digits/train_test.prototxt"
    assert log.last_iteration() == displays[-1]
    assert not log.ended_early()
    assert caffe_log.solver_summary(log) == (
        "SGD, base_lr 0.05, lr_policy step (gamma 0.5, stepsize 1000), momentum 0.9, "
        "weight_decay 0.0005, max_iter 2000")


def cut_after(text, pattern, extra_lines=0):
    """text up to the end of the first line matching pattern and extra_lines more."""
    match = re.search("^.*" + pattern + ".*\n", text, re.M)
    assert match, pattern
    rest = text[match.end():].splitlines(True)
    return text[:match.end()] + "".join(rest[:extra_lines])


def cut_in_number(text, pattern):
    """text up to the middle of the number after "= " in the first line matching pattern."""
    match = re.search("^.*" + pattern + ".*= \\d\\.\\d", text, re.M)
    assert match, pattern
    return text[:match.end()]


# (where the log is cut, last displayed iteration, the test passes of each output)
TRUNCATIONS = {
    "in the number of a display line, which is left out": (
        lambda text: cut_in_number(text, r"Iteration 1000 \("),
        900, {"accuracy": [0, 500, 1000], "loss": [0, 500, 1000]}),
    "after a test pass began, before its outputs": (
        lambda text: cut_after(text, r"Iteration 1500, Testing net"),
        1400, {"accuracy": [0, 500, 1000], "loss": [0, 500, 1000]}),
    "between the two outputs of a test pass": (
        lambda text: cut_after(text, r"Iteration 500, Testing net", 1),
        400, {"accuracy": [0, 500], "loss": [0]}),
}


@pytest.mark.parametrize("case", sorted(TRUNCATIONS))
def test_a_truncated_log_gives_the_curves_up_to_its_end(case, tmpdir, matplotlib_installed):
    cut, last_display, tests = TRUNCATIONS[case]
    path = tmpdir.join("digits-train.log")
    path.write_text(cut(read_text(STEP_LOG)), "utf-8")

    log = caffe_log.read_log(str(path))
    assert [i for i, _ in log.train_loss] == list(range(0, last_display + 1, 100))
    assert {name: [i for i, _ in s] for name, s in log.tests.items()} == tests
    assert log.ended_early()

    code, out, err = plot_log(str(path))
    assert (code, err) == (0, "")
    picture = tmpdir.join("digits-curves.png")
    assert out == "plot-log: %s -> %s\n" % (path, picture)
    assert picture.size() > 0


# --- lines of other runs and other nets ------------------------------------------------------

SOLVER_START = [glog("Initializing solver from parameters: ", "solver.cpp:45"),
                "base_lr: 0.01\n", "max_iter: 40\n", "display: 10\n",
                'lr_policy: "fixed"\n', "train_state {\n", "  level: 0\n", "}\n"]
NET_START = [glog("Initializing net from parameters: ", "net.cpp:53"), 'name: "tiny"\n',
             "layer {\n", '  name: "inner"\n', "}\n"]


def display(iteration, loss):
    return glog("Iteration %d (100 iter/s, 0.1s/10 iters), loss = %s" % (iteration, loss))


def a_test_pass(iteration, net_id, *outputs):
    lines = [glog("Iteration %d, Testing net (#%d)" % (iteration, net_id), "solver.cpp:347")]
    lines += [glog("    Test net output #%d: %s = %s" % (k, name, value), "solver.cpp:414")
              for k, (name, value) in enumerate(outputs)]
    return lines


# (lines of the log, training loss, test outputs)
EDGE_CASES = {
    "two test nets": (
        SOLVER_START + NET_START + a_test_pass(0, 0, ("accuracy", "0.1")) +
        a_test_pass(0, 1, ("accuracy", "0.2"), ("loss", "2.5 (* 1 = 2.5 loss)")) +
        [display(0, "2.4")],
        [(0, 2.4)], {"accuracy": [(0, 0.1)], "#1 accuracy": [(0, 0.2)], "#1 loss": [(0, 2.5)]}),
    "nan, inf and exponents": (
        SOLVER_START + [display(0, "2.3"), display(10, "nan"), display(20, "-nan"),
                        display(30, "inf"), display(40, "1.5e-05")],
        [(0, 2.3), (10, float("nan")), (20, float("nan")), (30, float("inf")), (40, 1.5e-05)],
        {}),
    "the last of two runs": (
        SOLVER_START + [display(0, "9"), display(10, "8")] + a_test_pass(10, 0, ("acc", "0.5")) +
        SOLVER_START + [display(0, "2"), display(10, "1")],
        [(0, 2.0), (10, 1.0)], {}),
    "outputs of a test pass whose start is not in the log": (
        [glog("    Test net output #0: accuracy = 0.5", "solver.cpp:414"), display(10, "1")] +
        a_test_pass(20, 0, ("accuracy", "0.75")),
        [(10, 1.0)], {"accuracy": [(20, 0.75)]}),
    "the last display of a full solve, after a test pass": (
        a_test_pass(30, 0, ("accuracy", "0.5")) +
        [glog("Iteration 40, loss = 0.25", "solver.cpp:327")] + a_test_pass(40, 0, ("accuracy", "0.625")),
        [(40, 0.25)], {"accuracy": [(30, 0.5), (40, 0.625)]}),
    "test outputs alone, no loss": (
        a_test_pass(0, 0, ("accuracy", "0.5")) + a_test_pass(10, 0, ("accuracy", "0.75")),
        [], {"accuracy": [(0, 0.5), (10, 0.75)]}),
    "Windows line ends and lines of other programs between": (
        [display(0, "3").replace("\n", "\r\n"), "Called with args:\n",
         glog("Iteration 5, loss = 7", "other.cpp:1").replace("] ", "]"),
         display(10, "2").replace("\n", "\r\n")],
        [(0, 3.0), (10, 2.0)], {}),
}


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("case", sorted(EDGE_CASES))
def test_reader_edge_cases(case, tmpdir):
    lines, train_loss, tests = EDGE_CASES[case]
    path = tmpdir.join("run.log")
    path.write_text("".join(lines), "utf-8")
    log = caffe_log.read_log(str(path))
    assert len(log.train_loss) == len(train_loss)
    for (i, v), (want_i, want_v) in zip(log.train_loss, train_loss):
        assert i == want_i and same(v, want_v), (log.train_loss, train_loss)
    assert dict(log.tests) == tests


@pytest.mark.parametrize("case", sorted(EDGE_CASES))
def test_every_edge_case_draws(case, tmpdir, matplotlib_installed):
    path = tmpdir.join("run.log")
    path.write_text("".join(EDGE_CASES[case][0]), "utf-8")
    code, out, err = plot_log(str(path))
    assert (code, err) == (0, "")
    assert tmpdir.join("run-curves.png").size() > 0


def test_title_settings_come_from_the_solver_block(tmpdir):
    path = tmpdir.join("run.log")
    path.write_text("".join(SOLVER_START + NET_START + [display(0, "2")]), "utf-8")
    log = caffe_log.read_log(str(path))
    assert log.net == "tiny"
    # nested fields (train_state's level) are not the solver's own
    assert dict(log.solver) == {"base_lr": "0.01", "max_iter": "40", "display": "10",
                                "lr_policy": "fixed"}
    assert caffe_log.solver_summary(log) == "SGD, base_lr 0.01, lr_policy fixed, max_iter 40"
    # 0 of 40 with displays every 10: the log stops before the displays at 10, 20 and 30
    assert log.ended_early()


@pytest.mark.parametrize("log_name, picture", [
    ("out/digits-train.log", "out/digits-curves.png"),
    ("run.log", "run-curves.png"),
    ("logs/caffe.INFO", "logs/caffe-curves.png"),
    ("noext", "noext-curves.png"),
])
def test_default_picture_name(log_name, picture):
    assert caffe_log.default_picture(log_name) == picture


# --- the command ---------------------------------------------------------------------------

def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def foreign_glog(path):
    write_bytes(path, b"".join(
        glog(m, "main.cc:12").encode() for m in ("Starting server", "Iteration of the loop")))


def caffe_before_training(path):
    text = read_text(STEP_LOG)
    # up to the line before the first test pass
    text = text[:text.index(cut_after(text, r"Iteration 0, Testing net").splitlines(True)[-1])]
    write_bytes(path, text.encode("utf-8"))


def caffe_test_log(path):
    # What `caffe test` writes: the net's parameters and the batches' outputs.
    write_bytes(path, "".join(glog(message, source) for message, source in (
        ("Use CPU.", "caffe.cpp:275"),
        ("Initializing net from parameters: ", "net.cpp:53"),
        ("Batch 0, accuracy = 1", "caffe.cpp:304"),
        ("accuracy = 0.996667", "caffe.cpp:321"))).encode("utf-8"))


def readme(path):
    write_bytes(path, read_text(os.path.join(ROOT, "README.md")).encode("utf-8"))


# name -> (makes the log at the path given, what the message says)
BAD_LOGS = {
    "missing": (lambda path: None, "cannot read the log: No such file or directory"),
    "empty": (lambda path: write_bytes(path, b""), "the log is empty"),
    "directory": (os.mkdir, "is a directory"),
    "unreadable bytes": (lambda path: write_bytes(path, bytes(bytearray(range(256))) * 4),
                         "not a Caffe training log"),
    "a text that is not a log": (readme, "not a Caffe training log"),
    "another program's glog lines": (foreign_glog, "not a Caffe training log"),
    "Caffe's log before the first iteration": (caffe_before_training,
                                               "ends before the first iteration"),
    "Caffe's log of no training (caffe test)": (caffe_test_log,
                                                "it sets up a net but no solver"),
}


@pytest.mark.parametrize("case", sorted(BAD_LOGS))
def test_bad_log_is_one_line_naming_the_file_exit_2_no_picture(case, tmpdir):
    make, message = BAD_LOGS[case]
    log = str(tmpdir.join("digits-train.log"))
    make(log)
    picture = tmpdir.join("old.png")
    picture.write_binary(b"the picture of an earlier run")
    before = sorted(tmpdir.listdir())

    code, out, err = plot_log(log, str(picture))
    assert code == 2
    assert out == ""
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("plot-log: %s: " % log) and message in err, err
    assert picture.read_binary() == b"the picture of an earlier run"
    assert sorted(tmpdir.listdir()) == before


def test_picture_in_a_missing_directory_is_an_error(tmpdir):
    picture = tmpdir.join("absent", "curves.png")
    code, out, err = plot_log(STEP_LOG, str(picture))
    assert code == 2
    assert err.count("\n") == 1 and str(picture) in err, err
    assert not tmpdir.join("absent").check()


def pixels_of(image, color):
    """How many pixels of the RGB image have the given "#rrggbb" colour, give or take
    the rounding of a PNG."""
    want = [int(color[k:k + 2], 16) / 255.0 for k in (1, 3, 5)]
    import numpy
    close = numpy.all(numpy.abs(image[:, :, :3] - want) < 2.5 / 255, axis=2)
    return int(close.sum())


def test_draws_every_curve_of_a_real_log(tmpdir, matplotlib_installed):
    log = tmpdir.join("digits-train.log")
    log.write_binary(open(STEP_LOG, "rb").read())
    code, out, err = plot_log(str(log))
    assert (code, err) == (0, "")
    picture = tmpdir.join("digits-curves.png")
    assert out == "plot-log: %s -> %s\n" % (log, picture)
    assert oct(picture.stat().mode & 0o777) == oct(0o644)
    assert [p.basename for p in tmpdir.listdir()] == sorted(["digits-curves.png",
                                                             "digits-train.log"])

    # Read back in a child: the picture as pixels, through matplotlib's own PNG reader.
    child = subprocess.Popen([PY27, "-c", (
        "import sys, numpy, matplotlib.image\n"
        "numpy.save(sys.argv[2], matplotlib.image.imread(sys.argv[1]))\n"),
        str(picture), str(tmpdir.join("pixels.npy"))], env=without_netfit_env())
    assert child.wait() == 0
    import numpy
    image = numpy.load(str(tmpdir.join("pixels.npy")))
    assert image.shape[1] == 1000 and 700 <= image.shape[0] <= 1000
    # Each series in its own colour: training loss, test loss and test accuracy
    # (matplotlib's first three colours), and the learning rate in dark grey.
    for color in ("#1f77b4", "#ff7f0e", "#2ca02c"):
        assert pixels_of(image, color) > 100, color
    assert pixels_of(image, "#404040") > 100  # the learning rate


# --- a log that the real Caffe writes ----------------------------------------------------

SOLVER = """
net: "{net}"
test_iter: 2
test_interval: 4
base_lr: 0.1
lr_policy: "step"
gamma: 0.1
stepsize: 5
display: 2
max_iter: 11
solver_mode: CPU
random_seed: 1
"""


@pytest.mark.caffe
def test_reads_the_log_of_a_real_stepped_run(tmpdir, matplotlib_installed, real_caffe, built):
    net_dir = tmpdir.ensure("root", "prototxt", "tiny", dir=True)
    net_dir.join("net.prototxt").write(nt.TINY_NET)
    net_dir.join("solver.prototxt").write(SOLVER.format(net=net_dir.join("net.prototxt")))
    log_path = tmpdir.join("tiny-train.log")
    env = nt.child_env([BUILD])
    with open(str(log_path), "wb") as log_file:
        code = subprocess.call(
            [PY27, "-c", "import netfit; netfit.netfit().run()", "--cpu", "1",
             "--root", str(tmpdir.join("root")), "--net", "tiny"],
            cwd=str(tmpdir), env=env, stdout=log_file, stderr=subprocess.STDOUT)
    assert code == 0, log_path.read()

    log = caffe_log.read_log(str(log_path))
    # stepped 11 times: displays at 0, 2, ..., 10; tests at 0, 4, 8 (not at 11)
    assert [i for i, _ in log.train_loss] == [0, 2, 4, 6, 8, 10]
    assert [(i, pytest.approx(v)) for i, v in log.learning_rate] == [
        (i, pytest.approx(step_lr(0.1, 0.1, 5, i))) for i in [0, 2, 4, 6, 8, 10]]
    assert list(log.tests) == ["accuracy", "loss"]
    assert all([i for i, _ in s] == [0, 4, 8] for s in log.tests.values())
    assert all(0 <= v <= 1 for _, v in log.tests["accuracy"])
    assert log.net == "tiny" and not log.ended_early()

    code, out, err = plot_log(str(log_path))
    assert (code, err) == (0, "")
    assert tmpdir.join("tiny-curves.png").size() > 0
