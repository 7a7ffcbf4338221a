"""`pip install` of the project into a fresh Python 2.7 virtualenv, then a whole run of the
installed `netfit-train` command against the recording Caffe stand-in.

Nothing is downloaded: pip builds from a copy of the project (as a directory and as the
sdist that setup.py makes of it) with the setuptools and wheel the new environment comes
with. The environment has no NumPy, which the module imports at load:
tests/fixtures/dbg holds a stand-in for it.
"""
import argparse
import json
import os
import shutil
import subprocess

import pytest

import netfit_testing as nt

ROOT, STUB, NUMPY_STAND_IN = nt.ROOT, nt.STUB, nt.DBG_FIXTURES
VIRTUALENV = os.path.join(ROOT, ".deps", "virtualenv", "bin", "virtualenv")
PYTHON27 = "/usr/bin/python2.7"

# Local environments, build trees and outputs: never part of what pip is given.
NOT_SOURCES = {".git", ".py27", ".deps", "out", ".pytest_cache", ".hypothesis", "dist"}

# Dumps, when the interpreter exits, what the stand-in recorded and where `netfit` came
# from: the command runs in a process of its own.
SITECUSTOMIZE = r"""
import atexit, json, os, sys

def _dump():
    caffe = sys.modules.get("caffe")
    netfit = sys.modules.get("netfit")
    with open(os.environ["NETFIT_TEST_REPORT"], "w") as f:
        json.dump({"calls": getattr(caffe, "calls", None),
                   "caffe": getattr(caffe, "__file__", None),
                   "netfit": getattr(netfit, "__file__", None)}, f)

atexit.register(_dump)
"""


def check_call(argv, **kwargs):
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    out = child.communicate()[0].decode("utf-8", "replace")
    assert child.returncode == 0, "%s failed:\n%s" % (" ".join(argv), out)
    return out


def ignore_local_files(directory, names):
    if os.path.abspath(directory) == ROOT:
        return [n for n in names if n in NOT_SOURCES or n.startswith("build")]
    if os.path.abspath(directory) == os.path.join(ROOT, "examples"):
        return [n for n in names if n == "data"]
    return [n for n in names if n.endswith((".pyc", ".so", ".o"))]


@pytest.fixture(scope="module")
def project_copy(tmpdir_factory):
    assert os.path.exists(VIRTUALENV), "%s is missing: run scripts/bootstrap" % VIRTUALENV
    copy = str(tmpdir_factory.mktemp("install").join("netfit"))
    shutil.copytree(ROOT, copy, symlinks=True, ignore=ignore_local_files)
    return copy


def make_sdist(project_copy, tmpdir, python):
    dist = str(tmpdir.join("dist"))
    check_call([python, "setup.py", "-q", "sdist", "--formats=gztar", "-d", dist],
               cwd=project_copy)
    (name,) = os.listdir(dist)
    return os.path.join(dist, name)


SOURCES = {
    "directory": lambda project_copy, tmpdir, python: project_copy,
    "sdist": make_sdist,
}


@pytest.fixture(scope="module", params=sorted(SOURCES))
def installed(request, project_copy, tmpdir_factory):
    """A fresh virtualenv with the project pip-installed from the given kind of source."""
    tmpdir = tmpdir_factory.mktemp("from-" + request.param)
    venv = str(tmpdir.join("venv"))
    check_call([VIRTUALENV, "-q", "-p", PYTHON27, "--no-periodic-update", venv])
    source = SOURCES[request.param](project_copy, tmpdir, os.path.join(venv, "bin", "python"))
    check_call([os.path.join(venv, "bin", "pip"), "install", "-q", "--no-index",
                "--no-python-version-warning", source], cwd=str(tmpdir))
    return venv


def site_packages(venv):
    out = check_call([os.path.join(venv, "bin", "python"), "-c",
                      "from distutils.sysconfig import get_python_lib; print(get_python_lib())"])
    return out.strip()


def test_command_runs_with_the_environments_python(installed):
    command = os.path.join(installed, "bin", "netfit-train")
    with open(command) as f:
        lines = f.read().splitlines()
    assert lines == ["#!" + os.path.join(installed, "bin", "python"),
                     "from netfit import netfit; netfit().run()"]
    assert os.access(command, os.X_OK)


def test_module_exports_only_its_entry_point(installed):
    module = os.path.join(site_packages(installed), "netfit.so")
    listing = check_call(["nm", "-D", "--defined-only", module])
    assert [line.split()[-1] for line in listing.splitlines()] == ["initnetfit"]


def test_installed_command_runs_a_training_run_on_the_stand_in(installed, tmpdir):
    max_iter = 7
    root = tmpdir.ensure("root", dir=True)
    solver = root.ensure("prototxt", "mnist", "solver.prototxt")
    solver.write('net: "unused.prototxt"\nmax_iter: %d\n' % max_iter)
    tmpdir.ensure("site", dir=True).join("sitecustomize.py").write(SITECUSTOMIZE)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmpdir.join("site")), STUB, NUMPY_STAND_IN])
    report_file = tmpdir.join("report.json")
    env["NETFIT_TEST_REPORT"] = str(report_file)

    child = subprocess.Popen(
        [os.path.join(installed, "bin", "netfit-train"), "--cpu", "1", "--root", str(root),
         "--net", "mnist"], cwd=str(tmpdir), env=env, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, err
    parsed = argparse.Namespace(force_cpu=1, gpu_id=0, root_dir=str(root), net_name="mnist",
                                pretrained_model=None, demo="False")
    assert out.decode().splitlines() == ["Called with args:", str(parsed)]
    report = json.loads(report_file.read())
    assert report["netfit"] == os.path.join(site_packages(installed), "netfit.so")
    assert report["caffe"].startswith(STUB)
    assert report["calls"] == [["set_mode_cpu", []], ["SGDSolver", [str(solver)]],
                               ["step", [max_iter]]]
