"""Reads the log that Caffe writes while it trains (its glog lines) and draws the
learning curves from it.

    scripts/log/plot-log LOG [PNG]
    .py27/bin/python scripts/log/caffe_log.py LOG [PNG]

PNG defaults to the log's name with "-curves.png" in place of its extension (and of a
"-train" before it): out/digits-train.log -> out/digits-curves.png.

The reader needs nothing but the standard library; drawing needs matplotlib. Caffe's own
reader, tools/extra/parse_log.py, does not fit: it takes its clock from the solver's
"Solving" line, which a run stepped from Python (netfit's) never writes. It reads the
lines that Caffe's solver writes whether it solved or was only stepped (a run stepped
from Python writes no "Solving" line):

    Iteration 100 (2325.58 iter/s, 0.043s/100 iters), loss = 0.135293
    Iteration 2000, loss = 0.0121               (the last display of a full solve)
    Iteration 100, lr = 0.05
    Iteration 500, Testing net (#0)
    Test net output #0: accuracy = 0.966667
    Test net output #1: loss = 0.104826 (* 1 = 0.104826 loss)

and the solver's and the net's parameters that it prints when it starts, for the
picture's title. A log that ends early gives the curves up to where it ends (a last
line without its newline is left out: it may be cut anywhere). A log that holds none of
these lines is an error (LogError): no picture is drawn from it.
"""
from __future__ import print_function

import argparse
import collections
import errno
import io
import math
import os
import re
import sys
import tempfile

# One glog line: severity, date, time, thread, source file and line, then the message.
GLOG_LINE = re.compile(r"^[IWEF]\d{4} \d\d:\d\d:\d\d\.\d+ +\d+ [^ \]]+:\d+\] (.*)$")
# A number as a C++ stream prints a float, nan and inf included.
NUMBER = r"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[-+]?(?:nan|inf)\b)"
TRAIN_LOSS = re.compile(r"^Iteration (\d+)(?: \([^)]*\))?, loss = " + NUMBER)
LEARNING_RATE = re.compile(r"^Iteration (\d+), lr = " + NUMBER)
TESTING = re.compile(r"^Iteration (\d+), Testing net \(#(\d+)\)")
TEST_OUTPUT = re.compile(r"^\s*Test net output #\d+: (.+?) = " + NUMBER)
SOLVER_PARAMETERS = "Initializing solver from parameters:"
NET_PARAMETERS = "Initializing net from parameters:"
SOLVING = re.compile(r"^Solving (.+)$")
# A field of a parameter block, `key: value` (a string value is quoted).
FIELD = re.compile(r'^(\w+)\s*:\s*"?(.*?)"?\s*$')


class LogError(Exception):
    """The log cannot be read, or holds no training to draw."""


class TrainingLog(object):
    """What one training run wrote: the curves and the settings it started with.

    train_loss and learning_rate are lists of (iteration, value); tests maps the name of
    each test output ("accuracy", "loss"; "#1 loss" for the second of several test nets)
    to its (iteration, value) list, in the order the outputs first appear.
    """

    def __init__(self, path):
        self.path = path
        self.net = None
        self.solver = collections.OrderedDict()
        self.train_loss = []
        self.learning_rate = []
        self.tests = collections.OrderedDict()
        self.saw_caffe = False

    def has_curves(self):
        return bool(self.train_loss or self.tests)

    def last_iteration(self):
        points = self.train_loss + self.learning_rate
        for series in self.tests.values():
            points = points + series
        return max(i for i, _ in points) if points else None

    def setting(self, key):
        """The solver's integer setting key, or None when the log does not show it."""
        try:
            return int(self.solver[key])
        except (KeyError, ValueError):
            return None

    def max_iter(self):
        return self.setting("max_iter")

    def ended_early(self):
        """True when the log stops before the solver's last display iteration: Caffe
        displays at the multiples of `display` below max_iter (and, after a full solve,
        at max_iter itself)."""
        last, max_iter = self.last_iteration(), self.max_iter()
        if last is None or max_iter is None:
            return False
        return last + (self.setting("display") or 1) < max_iter

    def test_label(self, net_id, name):
        return name if net_id == 0 else "#%d %s" % (net_id, name)


class _Reader(object):
    """Reads a log line by line into a TrainingLog."""

    def __init__(self, path):
        self.log = TrainingLog(path)
        self.block = None  # the parameter block being read: "solver", "net" or None
        self.depth = 0
        self.testing = None  # (iteration, test net) of the test pass being read

    def feed(self, line):
        line = line.rstrip("\r\n")
        match = GLOG_LINE.match(line)
        if match is None:
            if self.block is not None:
                self.parameter(line.strip())
            return
        self.block = None
        self.message(match.group(1).strip())

    def parameter(self, line):
        # Only the block's own top-level fields; nested messages are skipped.
        if line.endswith("{"):
            self.depth += 1
            return
        if line == "}":
            self.depth = max(0, self.depth - 1)
            return
        if self.depth:
            return
        field = FIELD.match(line)
        if field is None:
            return
        key, value = field.groups()
        if self.block == "solver":
            if key in self.log.solver:
                self.log.solver[key] += ", " + value
            else:
                self.log.solver[key] = value
        elif key == "name" and self.log.net is None:
            self.log.net = value

    def message(self, text):
        log = self.log
        if text.startswith(SOLVER_PARAMETERS):
            # A new solver: a log that holds several runs is drawn from the last one.
            self.log = log = TrainingLog(log.path)
            log.saw_caffe = True
            self.block, self.depth, self.testing = "solver", 0, None
            return
        if text.startswith(NET_PARAMETERS):
            log.saw_caffe = True
            self.block, self.depth = "net", 0
            return
        match = TRAIN_LOSS.match(text)
        if match:
            log.train_loss.append((int(match.group(1)), float(match.group(2))))
            return
        match = LEARNING_RATE.match(text)
        if match:
            log.learning_rate.append((int(match.group(1)), float(match.group(2))))
            return
        match = TESTING.match(text)
        if match:
            self.testing = (int(match.group(1)), int(match.group(2)))
            return
        match = TEST_OUTPUT.match(text)
        if match and self.testing is not None:
            iteration, net_id = self.testing
            label = log.test_label(net_id, match.group(1))
            log.tests.setdefault(label, []).append((iteration, float(match.group(2))))
            return
        match = SOLVING.match(text)
        if match and log.net is None:
            log.net = match.group(1)


def read_log(path):
    """Reads the Caffe training log at path; raises LogError naming the file when it
    cannot be read or holds no iteration of a training."""
    reader = _Reader(path)
    try:
        if os.path.isdir(path):
            raise LogError("%s: is a directory, not a log" % path)
        size = 0
        with io.open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                size += len(line)
                # glog writes whole lines: one without its newline is the last of a log
                # whose writer was still at it or was killed, and may be cut anywhere.
                if line.endswith("\n"):
                    reader.feed(line)
    except (IOError, OSError) as exc:
        raise LogError("%s: cannot read the log: %s" % (path, exc.strerror or exc))
    log = reader.log
    if size == 0:
        raise LogError("%s: the log is empty" % path)
    if not log.has_curves():
        if log.saw_caffe and not log.solver:
            # caffe test, caffe time, or a net loaded by pycaffe: a net, but no solver.
            raise LogError("%s: Caffe's log of no training: it sets up a net but no solver"
                           % path)
        if log.saw_caffe:
            raise LogError("%s: Caffe's log ends before the first iteration of training" % path)
        raise LogError("%s: not a Caffe training log (no 'Iteration N ..., loss = X' "
                       "and no 'Test net output' line)" % path)
    return log


# --- the picture ---------------------------------------------------------------------------

def solver_summary(log):
    """One line of the solver's settings, in the order a Caffe user reads them."""
    s = log.solver
    parts = []
    parts.append(s.get("type", "SGD"))
    if "base_lr" in s:
        parts.append("base_lr " + s["base_lr"])
    policy = s.get("lr_policy")
    if policy:
        detail = [k + " " + s[k] for k in ("gamma", "power", "stepsize", "stepvalue")
                  if k in s]
        parts.append("lr_policy %s%s" % (policy, " (%s)" % ", ".join(detail) if detail else ""))
    for key in ("momentum", "weight_decay", "max_iter"):
        if key in s:
            parts.append("%s %s" % (key, s[key]))
    return ", ".join(parts)


def default_picture(log_path):
    stem = os.path.splitext(log_path)[0]
    if stem.endswith("-train"):
        stem = stem[:-len("-train")]
    return stem + "-curves.png"


def _positive_span(values):
    """True when the values are all positive and span more than a factor of 10, which a
    logarithmic axis shows better."""
    finite = [v for v in values if not (math.isnan(v) or math.isinf(v))]
    return bool(finite) and min(finite) > 0 and max(finite) / min(finite) > 10


def _steps(series):
    """The iterations at which the learning rate changed."""
    return [i for (i, v), (_, before) in zip(series[1:], series[:-1]) if v != before]


def draw(log, picture):
    """Draws the curves of log into the PNG file picture (written whole or not at all):
    the losses, training and test, in the top panel; the other test outputs (accuracy)
    below it; the learning rate at the bottom; its steps dashed across all three."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot, transforms

    losses = [(name, series) for name, series in log.tests.items() if "loss" in name]
    scores = [(name, series) for name, series in log.tests.items() if "loss" not in name]
    rows = ([("loss", 3)] if log.train_loss or losses else []) + \
        ([("score", 2)] if scores else []) + ([("lr", 1)] if log.learning_rate else [])
    figure, axes = pyplot.subplots(
        len(rows), 1, sharex=True, figsize=(10, 2.6 + 1.9 * sum(h for _, h in rows) / 2.0),
        gridspec_kw={"height_ratios": [h for _, h in rows]}, squeeze=False)
    axes = dict(zip([r for r, _ in rows], axes[:, 0]))
    colors = pyplot.rcParams["axes.prop_cycle"].by_key()["color"]

    def plot(ax, series, label, color, **style):
        xs = [i for i, _ in series]
        ys = [v for _, v in series]
        ax.plot(xs, ys, label=label, color=color, **style)
        return ys

    if "loss" in axes:
        ax = axes["loss"]
        values = []
        if log.train_loss:
            values += plot(ax, log.train_loss, "training loss", colors[0], linewidth=1.2,
                           marker="o", markersize=3)
            # A loss that is nan or inf (a training that diverged) has no place on the
            # axis: a cross at the top of the panel marks each such display.
            diverged = [i for i, v in log.train_loss if math.isnan(v) or math.isinf(v)]
            if diverged:
                ax.plot(diverged, [0.97] * len(diverged), linestyle="none", marker="x",
                        markersize=7, color="#d62728", label="training loss nan or inf",
                        transform=transforms.blended_transform_factory(ax.transData,
                                                                       ax.transAxes))
        for n, (name, series) in enumerate(losses):
            values += plot(ax, series, "test " + name, colors[(n + 1) % len(colors)],
                           linewidth=1.6, marker="o", markersize=5)
        if _positive_span(values):
            ax.set_yscale("log")
        ax.set_ylabel("loss")

    if scores:
        ax = axes["score"]
        finals = []
        for n, (name, series) in enumerate(scores):
            color = colors[(n + 1 + len(losses)) % len(colors)]
            plot(ax, series, "test " + name, color, linewidth=1.6, marker="o", markersize=5)
            finals.append((series[-1], color))
        # Each output's last value beside its last point, on the side away from the
        # panel's nearer edge.
        low, high = ax.get_ylim()
        for (last_iteration, last), color in finals:
            above = last < (low + high) / 2.0
            ax.annotate("%.4g" % last, (last_iteration, last), textcoords="offset points",
                        xytext=(-6, 6 if above else -14), ha="right", color=color,
                        fontsize=9)
        ax.set_ylabel("test output")

    steps = _steps(log.learning_rate)
    if log.learning_rate:
        ax = axes["lr"]
        plot(ax, log.learning_rate, "learning rate", "0.25", drawstyle="steps-post",
             linewidth=1.4)
        rates = [v for _, v in log.learning_rate]
        if _positive_span(rates):
            ax.set_yscale("log")
        elif all(v >= 0 for v in rates):
            ax.set_ylim(0, max(rates) * 1.15 or 1)
        ax.set_ylabel("learning rate")

    for name, ax in axes.items():
        for n, step in enumerate(steps):
            ax.axvline(step, color="#d62728", alpha=0.55, linestyle="--", linewidth=1,
                       label="learning-rate step" if n == 0 and name == rows[0][0] else None)
        ax.grid(True, which="major", color="0.9")
        if name != "lr" or len(rows) == 1:
            ax.legend(loc="best", fontsize=9, framealpha=0.9)
    bottom = axes[rows[-1][0]]
    bottom.set_xlabel("iteration")
    last = log.last_iteration()
    end = log.max_iter() or last
    if end and last is not None:
        # up to max_iter, so that a log that ends early shows it; a little room at both
        # ends for the markers of the first and the last point
        span = max(end, last)
        bottom.set_xlim(-0.015 * span, 1.015 * span)

    title = "%s: learning curves" % (log.net or os.path.basename(log.path))
    lines = [title, solver_summary(log)]
    if log.ended_early():
        lines.append("the log ends at iteration %d of %d" % (last, log.max_iter()))
    figure.suptitle("\n".join(lines), fontsize=11)
    # Room above the panels for the title's lines (about 0.22 inch each).
    figure.tight_layout(rect=(0, 0, 1, 1 - (0.1 + 0.22 * len(lines)) / figure.get_figheight()))

    directory = os.path.dirname(os.path.abspath(picture))
    handle, partial = tempfile.mkstemp(prefix=".curves-", suffix=".png", dir=directory)
    try:
        with os.fdopen(handle, "wb") as f:
            figure.savefig(f, format="png", dpi=100)
        # mkstemp makes the file private: give it the mode of any new file.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(partial, 0o666 & ~umask)
        os.rename(partial, picture)
    except BaseException:
        os.unlink(partial)
        raise
    finally:
        pyplot.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="plot-log", description="Draws the learning curves of a Caffe training log.")
    parser.add_argument("log", help="the log Caffe wrote (glog lines) while it trained")
    parser.add_argument("png", nargs="?",
                        help="the picture to write (default: LOG's name, ending -curves.png)")
    args = parser.parse_args(argv)
    picture = args.png or default_picture(args.log)
    try:
        log = read_log(args.log)
        directory = os.path.dirname(os.path.abspath(picture))
        if not os.path.isdir(directory):
            raise LogError("%s: cannot write the picture: no directory %s" % (picture, directory))
        try:
            draw(log, picture)
        except (IOError, OSError) as exc:
            if exc.errno not in (errno.EACCES, errno.ENOSPC, errno.EROFS, errno.EPERM):
                raise
            raise LogError("%s: cannot write the picture: %s" % (picture, exc.strerror))
    except LogError as exc:
        print("plot-log: %s" % exc, file=sys.stderr)
        return 2
    print("plot-log: %s -> %s" % (args.log, picture))
    return 0


if __name__ == "__main__":
    sys.exit(main())
