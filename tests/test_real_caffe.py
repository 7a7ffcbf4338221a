"""netfit against Caffe itself.

Each run happens in a child process of .py27's interpreter with the command line as its
argv; the built module (build/netfit.so) is on PYTHONPATH. The same run tests go through
the recording stand-in (tests/fixtures/stub, put ahead of site-packages on PYTHONPATH) and
through the real Caffe installed in .py27 by `scripts/bootstrap caffe`: only the search
path differs, and each backend is checked by what it leaves behind (the calls the stand-in
recorded; the snapshots the real solver wrote).

Debian's Caffe is a CPU-only build, and its Python interface does not raise on most fatal
errors: a failed glog CHECK aborts the whole process. Those cases are shown in a child
process by its exit signal and Caffe's message on stderr. The project's build raises for
a solver file that cannot be used (checked before Caffe's reader would abort).
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

import netfit_testing as nt

ROOT, PY27, BUILD, STUB = nt.ROOT, nt.PY27, nt.BUILD, nt.STUB

# The child: runs the launcher with the given argv, then reports on stdout, after the
# launcher's own lines, what run() returned or raised and which caffe module it used.
CHILD = r"""
import json, sys, traceback
sys.argv[0] = "netfit-train"
import netfit
try:
    result = netfit.netfit().run()
except BaseException as exc:
    entries = [list(e[:3]) for e in traceback.extract_tb(sys.exc_info()[2])]
    report = {"raised": type(exc).__name__, "message": str(exc), "entries": entries}
else:
    report = {"result": repr(result)}
caffe = sys.modules["caffe"]
report["caffe"] = caffe.__file__
report["calls"] = getattr(caffe, "calls", None)
sys.stdout.write("REPORT " + json.dumps(report) + "\n")
"""


@pytest.fixture(scope="session")
def module_built():
    path = os.path.join(BUILD, "netfit.so")
    if not os.path.exists(path):
        pytest.fail("%s is missing: run make build" % path, pytrace=False)


def site_packages():
    out = subprocess.check_output(
        [PY27, "-c", "from distutils.sysconfig import get_python_lib; print(get_python_lib())"])
    return out.decode().strip()


# backend name -> what goes on PYTHONPATH after build/
BACKENDS = {"stand-in": [STUB], "real": []}


def run_child(argv, backend, cwd, code=CHILD):
    env = nt.child_env([BUILD] + BACKENDS[backend])
    # -u: what the launcher prints reaches the pipe at once, however the process ends.
    child = subprocess.Popen([PY27, "-u", "-c", code] + list(argv), cwd=str(cwd), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def parse_report(out):
    reports = [l for l in out.splitlines() if l.startswith("REPORT ")]
    assert len(reports) == 1, out
    return json.loads(reports[0][len("REPORT "):])


def launcher_lines(root, net, **options):
    """The two lines the launcher prints, for a command line with --root and --net."""
    args = dict(force_cpu=0, gpu_id=0, root_dir=root, net_name=net, pretrained_model=None,
                demo="False")
    args.update(options)
    return ["Called with args:", str(argparse.Namespace(**args))]


SOLVER_DEFINITION = """
net: "{net}"
base_lr: 0.01
lr_policy: "fixed"
display: 1
max_iter: {max_iter}
snapshot: 1
snapshot_prefix: "{prefix}"
solver_mode: CPU
random_seed: 1
"""


def make_root(tmpdir, max_iter, net="tiny"):
    """<tmpdir>/root/prototxt/<net>/solver.prototxt for a net on generated data that
    snapshots after every iteration into <tmpdir>/snapshots/."""
    net_dir = tmpdir.ensure("root", "prototxt", net, dir=True)
    net_file = net_dir.join("net.prototxt")
    net_file.write(nt.TINY_NET)
    prefix = tmpdir.ensure("snapshots", dir=True).join(net)
    net_dir.join("solver.prototxt").write(
        SOLVER_DEFINITION.format(net=net_file, max_iter=max_iter, prefix=prefix))
    return str(tmpdir.join("root")), str(net_dir.join("solver.prototxt"))


def snapshot_iterations(tmpdir, net="tiny"):
    found = set()
    for path in tmpdir.join("snapshots").listdir():
        m = re.match(re.escape(net) + r"_iter_(\d+)\.caffemodel$", path.basename)
        if m:
            found.add(int(m.group(1)))
    return found


def backend_fixtures(backend, request):
    request.getfixturevalue("module_built")
    if backend == "real":
        request.getfixturevalue("real_caffe")


@pytest.mark.parametrize("backend", ["stand-in", pytest.param("real", marks=pytest.mark.caffe)])
@pytest.mark.parametrize("max_iter", [3, 1, 0])
def test_run_steps_the_solver_for_max_iter(backend, max_iter, tmpdir, request):
    backend_fixtures(backend, request)
    root, solver = make_root(tmpdir, max_iter)
    code, out, err = run_child(["--cpu", "1", "--root", root, "--net", "tiny"], backend, tmpdir)
    assert code == 0, err
    assert out.splitlines()[:2] == launcher_lines(root, "tiny", force_cpu=1)
    report = parse_report(out)
    assert report["result"] == "None"
    if backend == "stand-in":
        assert report["caffe"].startswith(STUB)
        assert report["calls"] == [["set_mode_cpu", []], ["SGDSolver", [solver]],
                                   ["step", [max_iter]]]
        assert not tmpdir.join("snapshots").listdir()
    else:
        assert report["caffe"].startswith(site_packages())
        assert report["calls"] is None
        assert "Initializing solver from parameters" in err
        # One snapshot after each iteration: exactly 1..max_iter, nothing later.
        assert snapshot_iterations(tmpdir) == set(range(1, max_iter + 1))


def test_missing_solver_raises_at_the_solver_statement_with_the_stand_in(tmpdir, request):
    backend_fixtures("stand-in", request)
    root = str(tmpdir.ensure("root", dir=True))
    code, out, err = run_child(["--cpu", "1", "--root", root, "--net", "absent"], "stand-in", tmpdir)
    assert code == 0, err
    report = parse_report(out)
    assert report["raised"] == "IOError"
    assert os.path.join(root, "prototxt", "absent", "solver.prototxt") in report["message"]
    module_entries = [e for e in report["entries"] if e[0] == "netfit.py"]
    assert module_entries == [["netfit.py", nt.line("run", "caffe.SGDSolver"), "netfit.netfit.run"]]


@pytest.mark.caffe
def test_missing_solver_raises_at_the_solver_statement_with_the_real_caffe(tmpdir, request):
    """The project's build of Caffe's Python interface checks the file before Caffe's
    reader would abort the process on it."""
    backend_fixtures("real", request)
    root = str(tmpdir.ensure("root", dir=True))
    solver = os.path.join(root, "prototxt", "absent", "solver.prototxt")
    code, out, err = run_child(["--cpu", "1", "--root", root, "--net", "absent"], "real", tmpdir)
    assert code == 0, err
    report = parse_report(out)
    assert report["raised"] == "RuntimeError"
    assert report["message"] == "Could not open file " + solver
    module_entries = [e for e in report["entries"] if e[0] == "netfit.py"]
    assert module_entries == [[nt.SOURCE_FILE, nt.line("run", "caffe.SGDSolver"), "netfit.netfit.run"]]
    assert "Check failed" not in err


@pytest.mark.caffe
@pytest.mark.parametrize("argv, gpu_id", [
    ([], 0),
    (["--cpu", "0", "--gpu", "1"], 1),
])
def test_gpu_mode_aborts_the_cpu_only_caffe(argv, gpu_id, tmpdir, request):
    backend_fixtures("real", request)
    root, solver = make_root(tmpdir, 1)
    code, out, err = run_child(argv + ["--root", root, "--net", "tiny"], "real", tmpdir)
    assert code == -signal.SIGABRT
    assert out.splitlines() == launcher_lines(root, "tiny", gpu_id=gpu_id)
    assert "Cannot use GPU in CPU-only Caffe" in err
    assert "Initializing solver" not in err
    assert snapshot_iterations(tmpdir) == set()


@pytest.mark.caffe
def test_set_mode_gpu_alone_returns_and_set_device_aborts(tmpdir, request):
    backend_fixtures("real", request)
    code, out, err = run_child([], "real", tmpdir, code=(
        "import caffe, sys\n"
        "caffe.set_mode_gpu()\n"
        "sys.stdout.write('set_mode_gpu returned\\n')\n"
        "caffe.set_device(0)\n"
        "sys.stdout.write('set_device returned\\n')\n"))
    assert code == -signal.SIGABRT
    assert out.splitlines() == ["set_mode_gpu returned"]
    assert "Cannot use GPU in CPU-only Caffe" in err


@pytest.mark.caffe
def test_digits_example_trains_to_90_percent(tmpdir, request):
    """The shipped example, run as `make train` runs it but in a copy: its relative paths
    resolve against the working directory."""
    backend_fixtures("real", request)
    shutil.copytree(os.path.join(ROOT, "examples", "prototxt"), str(tmpdir.join("examples", "prototxt")))
    nt.digits_data(tmpdir)
    tmpdir.ensure("out", dir=True)
    code, out, err = run_child(["--cpu", "1", "--root", "examples", "--net", "digits"], "real", tmpdir)
    assert code == 0, err[-3000:]
    assert out.splitlines()[:2] == launcher_lines("examples", "digits", force_cpu=1)
    accuracies = [float(a) for a in re.findall(r"Test net output #\d+: accuracy = ([0-9.]+)", err)]
    assert len(accuracies) >= 2, err[-3000:]
    assert accuracies[-1] >= 0.90
    assert tmpdir.join("out", "digits_iter_2000.caffemodel").check(file=True)
