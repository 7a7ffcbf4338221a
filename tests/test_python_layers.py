"""Caffe's Python layers on the project's build of Caffe (scripts/bootstrap-caffe).

One interpreter: a process that imports caffe maps the project's libcaffe and no Python 3
(neither libpython3.9 nor libboost_python39, which Debian's libcaffe links), and every
Python call of Caffe's code binds to the Python 2.7 that runs it. The project's `caffe`
tool runs the same layers on .py27's Python 2.7, so it resumes a training that netfit
started. A layer that fails to load ends `run` at the solver statement with its own exception.

The layers are those of tests/fixtures/pylayers, on PYTHONPATH as a Caffe user puts them.
"""
import json
import os
import re
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

PYLAYERS = os.path.join(nt.FIXTURES, "pylayers")
DEBIAN_LIBDIR = "/usr/lib/x86_64-linux-gnu"

SOLVER = """
net: "%(net)s"
base_lr: 0.1
momentum: 0.9
lr_policy: "fixed"
display: 1
max_iter: %(max_iter)d
snapshot: %(snapshot)d
snapshot_prefix: "%(prefix)s"
solver_mode: CPU
random_seed: 1
"""

# The child: runs the launcher with its argv, then reports what run() returned or raised,
# with the module's traceback entries, and the files mapped into the process.
CHILD = r"""
import json, sys, traceback
sys.argv[0] = "netfit-train"
import netfit
try:
    netfit.netfit().run()
    report = {"raised": None}
except BaseException as exc:
    entries = [list(e[:3]) for e in traceback.extract_tb(sys.exc_info()[2])
               if e[0] == "netfit.py"]
    report = {"raised": type(exc).__name__, "message": str(exc), "entries": entries}
report["maps"] = sorted(set(l.split()[5] for l in open("/proc/self/maps") if len(l.split()) > 5))
report["caffe"] = sys.modules["caffe"].__file__
sys.stdout.write("REPORT " + json.dumps(report) + "\n")
"""


def child_env(**extra):
    return nt.child_env([nt.BUILD, PYLAYERS], **extra)


def make_root(tmpdir, module="netfit_pylayers", layer="Scale", max_iter=4, snapshot=2,
              name="run"):
    """tmpdir/NAME/prototxt/pynet/solver.prototxt (absolute paths), snapshots in
    tmpdir/NAME/out/pynet_iter_N.*. Returns the root and the solver file."""
    root = tmpdir.ensure(name, dir=True)
    net_dir = root.ensure("prototxt", "pynet", dir=True)
    net = net_dir.join("net.prototxt")
    net.write(nt.PYTHON_LAYER_NET % dict(module=module, layer=layer))
    solver = net_dir.join("solver.prototxt")
    solver.write(SOLVER % dict(net=net, max_iter=max_iter, snapshot=snapshot,
                               prefix=root.ensure("out", dir=True).join("pynet")))
    return root, solver


def run_netfit(tmpdir, root, **env):
    child = subprocess.Popen([nt.PY27, "-u", "-c", CHILD, "--cpu", "1", "--root", str(root),
                              "--net", "pynet"], cwd=str(tmpdir), env=child_env(**env),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    assert child.returncode == 0, err[-3000:]
    (line,) = [l for l in out.splitlines() if l.startswith("REPORT ")]
    return json.loads(line[len("REPORT "):]), err


def run_caffe_tool(tmpdir, args, **env):
    child = subprocess.Popen([nt.caffe_tool()] + args, cwd=str(tmpdir),
                             env=nt.without_sanitizers(child_env(**env)),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace") + err.decode("utf-8", "replace")


def is_python3(path):
    name = os.path.basename(path)
    return re.match(r"lib(python3|boost_python3)", name) is not None


@pytest.fixture
def project_caffe(real_caffe, built):
    for path in (nt.CAFFE_LIB, nt.caffe_tool()):
        if not os.path.exists(path):
            pytest.fail("%s is missing: run make caffe-deps" % path, pytrace=False)


def test_import_caffe_maps_the_projects_libcaffe_and_no_python_3(tmpdir, project_caffe):
    out = subprocess.check_output(
        [nt.PY27, "-c", "import caffe\nfor l in open('/proc/self/maps'): print(l.rstrip())"],
        cwd=str(tmpdir), env=child_env())
    paths = set(l.split()[5] for l in out.decode().splitlines() if len(l.split()) > 5)
    assert nt.CAFFE_LIB in paths
    assert [p for p in paths if is_python3(p)] == []
    assert [p for p in paths if os.path.basename(p).startswith("libcaffe")] == [nt.CAFFE_LIB]
    # The interpreter is the executable itself: no libpython2.7 beside it either.
    assert [p for p in paths if os.path.basename(p).startswith("libpython")] == []
    boost_python = [p for p in paths if "boost_python" in p]
    assert boost_python == [os.path.join(nt.CAFFE_PREFIX, "lib", "libboost_python27.so.1.74.0")]


def test_python_layer_net_trains_through_netfit_with_its_python_calls_on_python_27(
        tmpdir, project_caffe):
    root, _ = make_root(tmpdir)
    ld_log = tmpdir.join("ld")
    report, err = run_netfit(tmpdir, root, LD_DEBUG="bindings", LD_DEBUG_OUTPUT=str(ld_log))
    assert report["raised"] is None, report
    assert "Optimization Done." not in err  # netfit steps the solver; it does not solve
    assert sorted(p.basename for p in root.join("out").listdir()) == [
        "pynet_iter_%d.%s" % (i, ext) for i in (2, 4) for ext in ("caffemodel", "solverstate")]
    assert nt.CAFFE_LIB in report["maps"]
    assert [p for p in report["maps"] if is_python3(p)] == []
    # "binding file A [0] to B [0]: normal symbol `NAME'" for every symbol the loader bound.
    bindings = []
    for part in tmpdir.listdir(lambda p: p.basename.startswith("ld.")):
        bindings += re.findall(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \S+ symbol `([^'\s]+)",
                               part.read())
    caffe_code = (nt.CAFFE_LIB, os.path.join(nt.CAFFE_PREFIX, "lib", "libboost_python27.so.1.74.0"),
                  os.path.join(os.path.dirname(report["caffe"]), "_caffe.so"))
    python_calls = [(src, dst, sym) for src, dst, sym in bindings
                    if src in caffe_code and re.match(r"_?Py", sym)]
    assert {src for src, _, _ in python_calls} == set(caffe_code)
    assert [b for b in python_calls if b[1] != nt.PY27] == []
    # libcaffe's own: the Python layer's creator calls the interpreter.
    assert "Py_Initialize" in {sym for src, _, sym in python_calls if src == nt.CAFFE_LIB}
    assert [b for b in bindings if is_python3(b[1])] == []


def test_projects_caffe_train_resumes_a_python_layer_training_of_netfit(tmpdir, project_caffe):
    """netfit trains 8 iterations with a snapshot every 4; the project's `caffe train
    --snapshot` resumes the snapshot of iteration 4 in another tree and trains to 8: the
    layers run on .py27's Python 2.7 with its caffe package, and the weights it ends with
    are those of the uninterrupted training, byte for byte (FixedData gives the same batch
    at every pass)."""
    whole, _ = make_root(tmpdir, max_iter=8, snapshot=4, name="whole")
    report, _ = run_netfit(tmpdir, whole)
    assert report["raised"] is None, report
    resumed, solver = make_root(tmpdir, max_iter=8, snapshot=4, name="resumed")
    layer_report = tmpdir.join("layer.json")
    status, log = run_caffe_tool(
        tmpdir, ["train", "--solver=%s" % solver,
                 "--snapshot=%s" % whole.join("out", "pynet_iter_4.solverstate")],
        NETFIT_PYLAYERS_REPORT=str(layer_report))
    assert status == 0, log[-3000:]
    assert "Resuming from %s" % whole.join("out", "pynet_iter_4.solverstate") in log
    assert "Optimization Done." in log
    assert sorted(p.basename for p in resumed.join("out").listdir()) == [
        "pynet_iter_8.caffemodel", "pynet_iter_8.solverstate"]
    assert (resumed.join("out", "pynet_iter_8.caffemodel").read_binary() ==
            whole.join("out", "pynet_iter_8.caffemodel").read_binary())
    seen = json.loads(layer_report.read())
    assert seen["version"][:2] == [2, 7]
    assert seen["caffe"] == report["caffe"]
    assert seen["python3_mapped"] == []


# A layer that cannot be made: its module does not import, is not there, has no such class,
# or its setup raises. run ends at the solver statement with that exception.
LAYER_FAILURES = [
    ("netfit_pylayers_broken", "Scale", "ImportError", "No module named netfit_no_such_module"),
    ("netfit_no_such_layer_module", "Scale", "ImportError",
     "No module named netfit_no_such_layer_module"),
    ("netfit_pylayers", "Absent", "AttributeError", "'module' object has no attribute 'Absent'"),
    ("netfit_pylayers", "RaisingSetup", "ValueError", "RaisingSetup refuses its bottoms"),
]


@pytest.mark.parametrize("module, layer, raised, message", LAYER_FAILURES)
def test_python_layer_failure_ends_run_at_the_solver_with_its_own_exception(
        module, layer, raised, message, tmpdir, project_caffe):
    root, _ = make_root(tmpdir, module=module, layer=layer)
    report, err = run_netfit(tmpdir, root)
    assert (report["raised"], report["message"]) == (raised, message)
    assert report["entries"] == [[nt.SOURCE_FILE, nt.line("run", "caffe.SGDSolver"),
                                  "netfit.netfit.run"]]
    assert "SystemError" not in err
    assert root.join("out").listdir() == []


@pytest.mark.parametrize("module, layer, raised, message", LAYER_FAILURES)
def test_python_layer_failure_ends_caffe_train_with_its_traceback(
        module, layer, raised, message, tmpdir, project_caffe):
    _, solver = make_root(tmpdir, module=module, layer=layer)
    status, log = run_caffe_tool(tmpdir, ["train", "--solver=%s" % solver])
    assert status == 1, log[-3000:]
    # Printed once, by the tool.
    assert log.splitlines().count("%s: %s" % (raised, message)) == 1
