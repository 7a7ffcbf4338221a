"""`pip install` of the project into a fresh Python 2.7 virtualenv, then a whole run of the
installed `netfit-train` command against the recording Caffe stand-in.

Nothing is downloaded: pip builds from a copy of the project (as a directory, as the
sdist that setup.py makes of it, and as the wheel that `pip wheel` makes of it) with the
setuptools and wheel the new environment comes with. The package requires NumPy below
1.17, which pip finds (with --no-index) only in a folder of stand-in wheels made here from
tests/fixtures/dbg's stand-in: a "numpy" that is nothing but a version number.
"""
import argparse
import io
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

# Dumps, when the interpreter exits, what the stand-in recorded and where `netfit` and
# `numpy` came from: the command runs in a process of its own.
SITECUSTOMIZE = r"""
import atexit, json, os, sys

def _dump():
    caffe = sys.modules.get("caffe")
    netfit = sys.modules.get("netfit")
    numpy = sys.modules.get("numpy")
    with open(os.environ["NETFIT_TEST_REPORT"], "w") as f:
        json.dump({"calls": getattr(caffe, "calls", None),
                   "caffe": getattr(caffe, "__file__", None),
                   "netfit": getattr(netfit, "__file__", None),
                   "numpy": getattr(numpy, "__file__", None)}, f)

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


def only_file(directory):
    (name,) = os.listdir(directory)
    return os.path.join(directory, name)


def make_sdist(project_copy, tmpdir, python):
    dist = str(tmpdir.join("dist"))
    check_call([python, "setup.py", "-q", "sdist", "--formats=gztar", "-d", dist],
               cwd=project_copy)
    return only_file(dist)


def make_wheel(project_copy, tmpdir, python):
    dist = str(tmpdir.join("dist"))
    check_call([python, "-m", "pip", "wheel", "-q", "--no-deps", "--no-index",
                "--no-python-version-warning", "-w", dist, project_copy], cwd=str(tmpdir))
    return only_file(dist)


SOURCES = {
    "directory": lambda project_copy, tmpdir, python: project_copy,
    "sdist": make_sdist,
}


def new_virtualenv(tmpdir):
    venv = str(tmpdir.join("venv"))
    check_call([VIRTUALENV, "-q", "-p", PYTHON27, "--no-periodic-update", venv])
    return venv


@pytest.fixture(scope="module")
def numpy_wheels(tmpdir_factory):
    """numpy_wheels(*versions): a folder of stand-in NumPy wheels of those versions."""
    tmpdir = tmpdir_factory.mktemp("numpy-stand-in")
    python = os.path.join(new_virtualenv(tmpdir), "bin", "python")
    made = {}

    def folder(*versions):
        found = tmpdir.ensure("find-links-" + "-".join(versions), dir=True)
        for version in versions:
            if version not in made:
                project = tmpdir.ensure("numpy-" + version, dir=True)
                shutil.copytree(os.path.join(NUMPY_STAND_IN, "numpy"), str(project.join("numpy")))
                project.join("setup.py").write(
                    "from setuptools import setup\n"
                    "setup(name='numpy', version=%r, packages=['numpy'])\n" % version)
                dist = str(project.join("dist"))
                check_call([python, "setup.py", "-q", "bdist_wheel", "-d", dist],
                           cwd=str(project))
                made[version] = only_file(dist)
            shutil.copy(made[version], str(found))
        return str(found)
    return folder


def pip_install(venv, source, find_links, cwd):
    child = subprocess.Popen(
        [os.path.join(venv, "bin", "pip"), "install", "-q", "--no-index",
         "--no-python-version-warning", "--find-links", find_links, source],
        cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = child.communicate()[0].decode("utf-8", "replace")
    return child.returncode, out


@pytest.fixture(scope="module")
def wheel(project_copy, tmpdir_factory):
    """The wheel that `pip wheel` makes of the project, built once for the module."""
    tmpdir = tmpdir_factory.mktemp("wheel")
    return make_wheel(project_copy, tmpdir, os.path.join(new_virtualenv(tmpdir), "bin", "python"))


@pytest.fixture(scope="module", params=sorted(list(SOURCES) + ["wheel"]))
def installed(request, project_copy, numpy_wheels, tmpdir_factory):
    """A fresh virtualenv with the project pip-installed from the given kind of source."""
    tmpdir = tmpdir_factory.mktemp("from-" + request.param)
    venv = new_virtualenv(tmpdir)
    if request.param == "wheel":
        source = request.getfixturevalue("wheel")
    else:
        source = SOURCES[request.param](project_copy, tmpdir, os.path.join(venv, "bin", "python"))
    code, out = pip_install(venv, source, numpy_wheels("1.16.6"), str(tmpdir))
    assert code == 0, out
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
    report_file = tmpdir.join("report.json")
    env = nt.child_env([str(tmpdir.join("site")), STUB], NETFIT_TEST_REPORT=str(report_file))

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
    # NumPy as pip installed it for the package's requirement
    assert report["numpy"].startswith(os.path.join(site_packages(installed), "numpy"))
    assert report["caffe"].startswith(STUB)
    assert report["calls"] == [["set_mode_cpu", []], ["SGDSolver", [str(solver)]],
                               ["step", [max_iter]]]


def pip_show(venv):
    out = check_call([os.path.join(venv, "bin", "pip"), "show", "--verbose",
                      "--no-python-version-warning", "netfit"])
    fields = {}
    for line in out.splitlines():
        key, sep, value = line.partition(":")
        if sep and not line.startswith(" "):
            fields[key] = value.strip()
    return fields, out


def installed_metadata(venv):
    """The netfit distribution's metadata file, as installed (METADATA or PKG-INFO)."""
    return check_call([os.path.join(venv, "bin", "python"), "-c",
                       "import pkg_resources, sys\n"
                       "d = pkg_resources.get_distribution('netfit')\n"
                       "name = 'METADATA' if d.has_metadata('METADATA') else 'PKG-INFO'\n"
                       "sys.stdout.write(d.get_metadata(name))\n"])


def test_pip_show_tells_what_the_package_is_and_needs(installed):
    fields, out = pip_show(installed)
    for key, value in [("Name", "netfit"), ("Version", "1.0.0"), ("Requires", "numpy"),
                       ("License", "BSD-2-Clause"), ("Author", "netfit maintainers"),
                       ("Summary", "Launches the training of a Caffe network from the "
                                   "command line")]:
        assert fields.get(key) == value, out
    for classifier in ["License :: OSI Approved :: BSD License",
                       "Programming Language :: Python :: 2.7",
                       "Programming Language :: Python :: Implementation :: CPython"]:
        assert "  " + classifier in out.splitlines(), out
    metadata = installed_metadata(installed)
    assert "Requires-Python: ==2.7.*" in metadata.splitlines()
    assert "Description-Content-Type: text/markdown" in metadata.splitlines()
    with io.open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    # The README is the long description: its first and last paragraphs are there.
    for paragraph in (readme.split("\n\n")[0], readme.rstrip().split("\n\n")[-1]):
        assert paragraph.splitlines()[-1].strip() in metadata


# (the stand-in NumPy versions pip is offered, the one it installs; None: it refuses)
NUMPY_OFFERS = [
    (["1.16.6", "1.17.0"], "1.16.6"),
    (["1.17.0"], None),
]


@pytest.mark.parametrize("offered, chosen", NUMPY_OFFERS)
def test_wheel_requires_the_numpy_line_of_python_27(offered, chosen, wheel, numpy_wheels,
                                                    tmpdir):
    target = new_virtualenv(tmpdir)
    code, out = pip_install(target, wheel, numpy_wheels(*offered), str(tmpdir))
    listing = check_call([os.path.join(target, "bin", "pip"), "list", "--format=freeze",
                          "--no-python-version-warning"])
    if chosen is None:
        assert code != 0
        assert "No matching distribution found for numpy<1.17" in out, out
        assert "netfit==" not in listing
    else:
        assert code == 0, out
        assert "numpy==" + chosen in listing.splitlines()
        assert "netfit==1.0.0" in listing.splitlines()
