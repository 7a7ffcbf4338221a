"""The benchmark's training section on a machine without OpenBLAS or without the other BLAS
builds: the rows it cannot measure are printed as missing with the reason, and the report
is still made; its probe of which BLAS Caffe resolves; and the CPUs that the threads
section's runs are pinned to. No timing is asserted: the runs' figures here are a fixture."""
import json
import multiprocessing
import os
import subprocess
import sys

import pytest

import netfit_testing as nt

ROOT = nt.ROOT
PY27 = nt.PY27
CPUS = multiprocessing.cpu_count()
BENCH = os.path.join(ROOT, "bench", "training")
sys.path.insert(0, BENCH)
import training  # noqa: E402

REFERENCE = {"path": training.REFERENCE_BLAS + "/libblas.so.3", "kind": "reference BLAS",
             "openblas": False}
OPENBLAS = {"path": "/usr/lib/x86_64-linux-gnu/openblas-openmp/libblas.so.3",
            "kind": "OpenBLAS 0.3.21, core Zen", "openblas": True}
NO_OPENBLAS = "Caffe loads %s (reference BLAS), not OpenBLAS" % REFERENCE["path"]


def section(tmpdir, setup_blas):
    t = training.Training({"python": PY27, "module_dir": str(tmpdir), "peer_dir": str(tmpdir),
                           "work": str(tmpdir), "train_runs": 1, "ref_runs": 1})
    t.data["blas"]["setup"] = setup_blas
    return t


@pytest.mark.parametrize("setup_blas, need, installed, expected", [
    (REFERENCE, "openblas", True, NO_OPENBLAS),
    ({"path": None, "kind": "libcaffe not mapped"}, "openblas", True,
     "Caffe loads no BLAS (libcaffe not mapped), not OpenBLAS"),
    (OPENBLAS, "openblas", True, None),
    (OPENBLAS, None, True, None),
    (OPENBLAS, "blis", False, "libblis4-pthread is not installed (bench/bootstrap installs it)"),
    (OPENBLAS, "pthread", False,
     "libopenblas0-pthread is not installed (scripts/bootstrap-caffe installs it)"),
    (OPENBLAS, "pthread", True, None),
    (OPENBLAS, "blis", True, None),
    (OPENBLAS, "peer", False, "the interpreted launcher is not in"),
])
def test_why_a_row_cannot_be_measured(tmpdir, monkeypatch, setup_blas, need, installed,
                                      expected):
    lib_dir = tmpdir.mkdir("lib")
    for name, (folder, package, installer) in list(training.OTHER_BLAS.items()):
        folder = lib_dir.join(name)
        if installed:
            folder.ensure("libblas.so.3")
            tmpdir.ensure("netfit_py.py")
        monkeypatch.setitem(training.OTHER_BLAS, name, (str(folder), package, installer))
    reason = section(tmpdir, setup_blas).row_missing(need)
    if expected is None:
        assert reason is None
    else:
        assert expected in reason


def test_report_without_openblas_names_the_missing_rows(tmpdir):
    t = section(tmpdir, REFERENCE)
    t.data.update({"missing": None, "solver": "build-bench/train/solver.prototxt",
                   "max_iter": 1000, "gemm": {}, "gemm_missing": t.row_missing("openblas"),
                   "profile": None, "profile_missing": "perf cannot run: not found",
                   "flops": {"batch": 64, "layers": [
                       {"name": "ip1", "type": "InnerProduct", "top": [64, 10], "fwd": 20,
                        "bwd": 40, "params": 10, "gemms": [["forward", 64, 10, 1, 1]]}]},
                   "memory": {"error": "ImportError: No module named caffe"}})
    for key, _, _, _, _, need in training.ROWS:
        reason = t.row_missing(need)
        if reason:
            t.data["rows_missing"][key] = reason
        else:
            t.data["runs"][key] = [{"wall": 2.0, "rss_kb": 100 * 1024, "iters": 900,
                                    "iter_seconds": 1.5}]
    lines = []
    t.report(lines.append, "-")
    text = "\n".join(lines)
    for key, label, _, _, _, need in training.ROWS:
        row = [line for line in lines if line.strip().startswith(label)]
        assert len(row) == 1, label
        if need == "openblas":
            assert "missing: " + NO_OPENBLAS in row[0]
        elif key in ("netfit", "caffe"):
            assert "missing" not in row[0] and "2.00 s" in row[0]
    assert "GEMM peak: missing (%s)" % NO_OPENBLAS in text
    assert "where the time goes: missing (perf cannot run: not found)" in text
    assert "where the memory goes: missing (ImportError: No module named caffe)" in text
    # Without a peak there is no fraction of it, and no row claims one.
    assert all("%" not in line for line in lines if "netfit, set-up" in line)


def test_report_of_a_machine_without_caffe(tmpdir):
    t = section(tmpdir, REFERENCE)
    t.data["missing"] = "/usr/bin/caffe is not installed yet"
    lines = []
    assert t.report(lines.append, "-") == []
    assert lines[-1] == "  pending: /usr/bin/caffe is not installed yet"


# (folder that LD_LIBRARY_PATH puts first, what the probe says of its BLAS: the start of
# its kind and whether that is OpenMP's build)
@pytest.mark.caffe
@pytest.mark.parametrize("folder, kind, openmp", [
    (training.REFERENCE_BLAS, "reference BLAS", False),
    (training.OTHER_BLAS["pthread"][0], "OpenBLAS 0.3.21 ", False),
    (training.LIB_DIR + "/openblas-openmp", "OpenBLAS 0.3.21 ", True),
], ids=["reference", "pthread", "openmp"])
def test_probe_names_the_blas_that_caffe_resolves(folder, kind, openmp):
    if not os.path.exists(folder + "/libblas.so.3"):
        pytest.skip("Debian's %s/libblas.so.3 is not installed" % folder)
    env = nt.child_env(LD_LIBRARY_PATH=folder)
    out = subprocess.check_output([PY27, os.path.join(BENCH, "trainprobe.py"), "blas"],
                                  cwd=ROOT, env=env)
    found = json.loads(out.decode().strip().splitlines()[-1])["caffe"]
    assert found["path"] == folder + "/libblas.so.3"
    if kind.startswith("OpenBLAS"):
        assert found["kind"].startswith(kind) and found["openblas"] is True, found
    else:
        assert found["kind"] == kind and found["openblas"] is False, found
    # OpenBLAS's configuration names its OpenMP build.
    assert ("USE_OPENMP" in found["kind"]) is openmp, found


def test_a_row_can_unset_the_thread_count(tmpdir, monkeypatch):
    # The all-cores row runs on the libraries' own default, whatever the caller exported
    # (OMP_NUM_THREADS=1 in a caller's environment); the others keep or set theirs.
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "1")
    t = section(tmpdir, OPENBLAS)
    rows = dict((key, extra) for key, _, _, extra, _, _ in training.ROWS)
    everywhere = t.env(rows["netfit-all"])
    assert "OMP_NUM_THREADS" not in everywhere and "OPENBLAS_NUM_THREADS" not in everywhere
    assert t.env(rows["netfit-2t"])["OMP_NUM_THREADS"] == "2"
    assert t.env(rows["netfit"])["OMP_NUM_THREADS"] == "1"


class FakeChild(object):
    """A `caffe train` that ends at once with two display lines (100 iterations in 0.5 s)."""
    returncode = 0

    def communicate(self):
        return (b'I] Threads: up to 4 (4 CPUs in the affinity mask, 4 of them idle)\n'
                b'I] Iteration 0 (0 iter/s, 0.1s/10 iters), loss = 2\n'
                b'I] Iteration 100 (200 iter/s, 0.5s/100 iters), loss = 1\n', None)


@pytest.mark.parametrize("cpus, pin, busy, every", [
    ("2-5", ["taskset", "-c", "2,3,4,5"], [4, 5], "4"),
    ("0,2,4-6", ["taskset", "-c", "0,2,4,5,6"], [5, 6], "5"),
    ("3", ["taskset", "-c", "3"], [], "1"),
    # The whole machine, unpinned: the upper half of its CPUs busy.
    ("", [], list(range(CPUS - CPUS // 2, CPUS)), str(CPUS)),
], ids=["range", "list", "one", "machine"])
def test_the_threads_section_runs_on_the_cpus_it_is_given(tmpdir, monkeypatch, cpus, pin,
                                                          busy, every):
    import threads
    section = threads.Threads(threads.parser().parse_args(
        ["--python", PY27, "--work", str(tmpdir), "--cpus", cpus]))
    started = []
    monkeypatch.setattr(threads.subprocess, "Popen",
                        lambda argv, **kw: started.append((argv, kw["env"])) or FakeChild())
    for label, threads_ in threads.SETTINGS[:4]:
        ms, line = section.run("solver.prototxt", label, threads_)
        assert ms == 5.0 and line.startswith("up to 4"), (ms, line)
    for (argv, env), (label, _) in zip(started, threads.SETTINGS):
        assert argv[:2] == ["timeout", str(threads.TIMEOUT)], argv
        assert argv[2:2 + len(pin)] == pin and argv[2 + len(pin)] == threads.CAFFE, argv
        assert env.get("OMP_NUM_THREADS") == {"unset": None, "all": every}.get(label, label)
    assert threads.busy_half(section.cpus) == busy
