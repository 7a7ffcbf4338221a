"""The installers' shared shell library (scripts/lib/installer.sh) and its rules.

apt, dpkg-query and update-alternatives are replaced, where a case needs it, by small
stand-ins put first on PATH, which record how they were called: the real system is only
read (dpkg-query of installed packages), never changed.
"""
import os
import stat
import subprocess
import textwrap

import pytest

import netfit_testing as nt

ROOT = nt.ROOT
LIBRARY = os.path.join(ROOT, "scripts", "lib", "installer.sh")

# Every installer, each with a part that installs a Debian package first thing.
INSTALLERS = [
    ["scripts/bootstrap"],
    ["scripts/bootstrap-caffe"],
    ["scripts/reliability/deps", "sanitizers"],
    ["bench/bootstrap"],
]

REMOVAL_PLAN = """\
NOTE: This is only a simulation!
Inst libnew0 (1.2-1 Debian:12/stable [amd64])
Remv python3-venv [3.11.2-1+b1]
Remv libold1 [0.9-2]
Conf libnew0 (1.2-1 Debian:12/stable [amd64])
"""
DOWNGRADE_PLAN = """\
Inst libc6 [2.36-9+deb12u4] (2.31-13+deb11u11 Debian:11/oldstable [amd64])
Conf libc6 (2.31-13+deb11u11 Debian:11/oldstable [amd64])
"""


def write_tool(folder, name, body):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write("#!/bin/bash\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def run(command, env_extra=None, stdin=None, cwd=ROOT):
    env = dict(os.environ)
    env.update(env_extra or {})
    child = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate(stdin.encode() if stdin is not None else None)
    return child.returncode, out.decode(), err.decode()


def library(script, *args, **kwargs):
    """Runs bash code after sourcing the library, as an installer does; args are $1...."""
    return run(["bash", "-c", 'set -euo pipefail; installer=test; source "$0"; ' + script,
                LIBRARY] + [str(a) for a in args], **kwargs)


@pytest.fixture
def fake_apt(tmpdir):
    """A PATH on which no package is installed and apt plans what the case gives."""
    bin_dir = tmpdir.mkdir("bin")
    calls = tmpdir.join("apt-calls")
    plan = tmpdir.join("plan")
    write_tool(bin_dir, "dpkg-query", "exit 1\n")
    write_tool(bin_dir, "apt-get", """\
        echo "$*" >>"$FAKE_APT_CALLS"
        case " $* " in
          *" -s "*) cat "$FAKE_APT_PLAN" ;;
          *) exit 100 ;;
        esac
        """)

    def use(plan_text):
        plan.write(plan_text)
        return {"PATH": "%s:%s" % (bin_dir, os.environ["PATH"]),
                "FAKE_APT_CALLS": str(calls), "FAKE_APT_PLAN": str(plan)}
    use.calls = lambda: calls.read().splitlines() if calls.check() else []
    return use


@pytest.mark.parametrize("installer", INSTALLERS, ids=lambda c: c[0])
@pytest.mark.parametrize("plan, problems", [
    (REMOVAL_PLAN, ["remove python3-venv 3.11.2-1+b1", "remove libold1 0.9-2"]),
    (DOWNGRADE_PLAN, ["downgrade libc6 2.36-9+deb12u4 -> 2.31-13+deb11u11"]),
], ids=["removal", "downgrade"])
def test_every_installer_refuses_a_plan_that_removes_or_downgrades(fake_apt, installer, plan,
                                                                  problems):
    status, _, err = run(installer, fake_apt(plan))
    assert status != 0, err
    named = [line.strip() for line in err.splitlines() if line.startswith("  ")]
    assert named == problems, err
    assert "would remove or downgrade the installed packages above; nothing was installed" in err
    calls = fake_apt.calls()
    assert calls, "the installer never asked apt for a plan"
    # Only the dry run reached apt: no install, and no list update either.
    assert all(call.startswith("-s install --no-install-recommends") for call in calls), calls


@pytest.mark.parametrize("plan, problems", [
    (REMOVAL_PLAN, ["remove python3-venv 3.11.2-1+b1", "remove libold1 0.9-2"]),
    (DOWNGRADE_PLAN, ["downgrade libc6 2.36-9+deb12u4 -> 2.31-13+deb11u11"]),
    # An upgrade and new packages are fine.
    ("Inst libc6 [2.31-13] (2.36-9 Debian:12/stable [amd64])\n"
     "Inst libcaffe1 (1.0.0-8 Debian:11/oldstable [amd64])\n", []),
    ("Purg oldpkg [1.0]\nRemv other [2:3.4-1]\n", ["remove oldpkg 1.0", "remove other 2:3.4-1"]),
    ("0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n", []),
], ids=["removal", "downgrade", "upgrade-and-new", "purge-and-epoch", "nothing"])
def test_apt_plan_problems(plan, problems):
    status, out, err = library("apt_plan_problems", stdin=plan)
    assert status == 0, err
    assert out.splitlines() == problems


def test_deb_missing_names_only_what_is_not_installed():
    status, out, err = library("deb_missing dpkg netfit-no-such-package bash")
    assert status == 0, err
    assert out.splitlines() == ["netfit-no-such-package"]


def test_py27_missing_reads_the_installed_distributions(tmpdir):
    site = tmpdir.mkdir("site-packages")
    for name in ("numpy-1.16.6.dist-info", "scikit_image-0.14.4.dist-info",
                 "PyWavelets-1.0.3.dist-info", "six-1.17.0.dist-info", "old-2.0-py2.7.egg-info"):
        site.mkdir(name)
    status, out, err = library(
        'py27_site="$1"; py27_missing numpy==1.16.6 numpy==1.16.5 scikit-image==0.14.5 '
        'pywavelets==1.0.3 six h5py old==2.0', site)
    assert status == 0, err
    assert out.splitlines() == ["numpy==1.16.5", "scikit-image==0.14.5", "h5py"]


def test_py27_missing_refuses_a_pin_it_cannot_check():
    status, _, err = library("py27_missing 'numpy>=1.16'")
    assert status != 0
    assert "a .py27 pin is NAME or NAME==VERSION" in err


@pytest.mark.parametrize("pins, installed", [
    ("numpy==1.16.6 six h5py==2.10.0", ["h5py==2.10.0"]),
    ("numpy==1.16.6 six", None),                  # all there: pip is not started
    ("numpy==1.16.6 'six>=1.0'", "refused"),     # a pin it cannot check stops the installer
])
def test_py27_install_runs_pip_for_what_is_missing(tmpdir, pins, installed):
    site = tmpdir.mkdir("site-packages")
    for name in ("numpy-1.16.6.dist-info", "six-1.17.0.dist-info"):
        site.mkdir(name)
    calls = tmpdir.join("pip-calls")
    write_tool(tmpdir.mkdir("bin"), "pip", 'echo "$*" >> "%s"\n' % calls)
    status, _, err = library(
        'py27_dir="$1"; py27_site="$2"; step_log_dir="$3"; py27_install %s; echo done >&2' % pins,
        tmpdir, site, tmpdir.mkdir("logs"))
    if installed == "refused":
        assert status != 0 and "a .py27 pin is NAME or NAME==VERSION" in err
        assert "done" not in err
        assert not calls.check()
    else:
        assert status == 0 and "done" in err, err
        if installed is None:
            assert not calls.check()
        else:
            assert calls.read().split()[-len(installed):] == installed


OPENBLAS_PTHREAD = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3"
CAFFE_LINE = "Caffe's libblas.so.3: "
SYSTEM_LINE = "the system's libblas.so.3: "
LAPACK_LINE = "Caffe's liblapack.so.3: "
OPENMP_REASON = ("(OpenBLAS, its OpenMP build: libcaffe's runpath, so that OpenBLAS runs on "
                 "oneDNN's OpenMP threads)")
ON_OPENMP = "on the libopenblas.so.0 of OpenBLAS's OpenMP build"


# (state and value of libblas.so.3's alternative, whether OpenBLAS's OpenMP build is
# installed; whether libcaffe gets the runpath, and what the report's lines say: Caffe's
# libblas.so.3, the system's, Caffe's liblapack.so.3, or None where that line is absent.)
@pytest.mark.parametrize("state, value, openmp, runpath, caffe, system, lapack", [
    ("auto", OPENBLAS_PTHREAD, True, True, "{openmp}/libblas.so.3 " + OPENMP_REASON,
     OPENBLAS_PTHREAD + " (OpenBLAS, its pthread build; update-alternatives, auto), for "
     "every other program", ON_OPENMP),
    # By hand, but on OpenBLAS: the OpenMP build is OpenBLAS too.
    ("manual", OPENBLAS_PTHREAD, True, True, "{openmp}/libblas.so.3 " + OPENMP_REASON,
     OPENBLAS_PTHREAD + " (OpenBLAS, its pthread build); chosen by hand with "
     "update-alternatives, left as it is", ON_OPENMP),
    ("manual", "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3", True, False,
     "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3 (the reference implementation, "
     "unoptimized); chosen by hand with update-alternatives, left as it is ("
     "'update-alternatives --auto libblas.so.3-x86_64-linux-gnu' selects the one of highest "
     "priority): libcaffe gets no runpath to OpenBLAS's OpenMP build", None,
     "(OpenBLAS, its pthread build; update-alternatives, auto)"),
    ("manual", "/usr/lib/x86_64-linux-gnu/blis-pthread/libblas.so.3", True, False,
     "/usr/lib/x86_64-linux-gnu/blis-pthread/libblas.so.3 (BLIS); chosen by hand", None,
     "(OpenBLAS, its pthread build; update-alternatives, auto)"),
    ("auto", OPENBLAS_PTHREAD, False, False,
     OPENBLAS_PTHREAD + " (OpenBLAS, its pthread build; update-alternatives, auto): "
     "OpenBLAS's OpenMP build is not in {openmp} (libopenblas0-openmp)", None,
     "(OpenBLAS, its pthread build; update-alternatives, auto)"),
], ids=["auto-openblas", "manual-openblas", "manual-reference", "manual-blis",
        "no-openmp-build"])
def test_blas_report_says_which_blas_caffe_loads_and_leaves_a_choice_alone(
        tmpdir, state, value, openmp, runpath, caffe, system, lapack):
    bin_dir = tmpdir.mkdir("bin")
    calls = tmpdir.join("calls")
    write_tool(bin_dir, "update-alternatives", """\
        echo "$*" >>"$FAKE_CALLS"
        [ "$1" = --query ] || exit 2
        case $2 in
          libblas.so.3-*) state=$FAKE_STATE value=$FAKE_VALUE ;;
          *) state=auto value=$FAKE_LAPACK ;;
        esac
        printf 'Name: %s\\nStatus: %s\\nValue: %s\\n' "$2" "$state" "$value"
        """)
    # A folder named as Debian's, which holds a libblas.so.3 when the case has the build.
    openmp_dir = tmpdir.mkdir("lib").mkdir("openblas-openmp")
    if openmp:
        openmp_dir.join("libblas.so.3").write("")
    env = {"PATH": "%s:%s" % (bin_dir, os.environ["PATH"]), "FAKE_CALLS": str(calls),
           "FAKE_STATE": state, "FAKE_VALUE": value,
           "FAKE_LAPACK": "/usr/lib/x86_64-linux-gnu/openblas-pthread/liblapack.so.3"}
    status, out, err = library(
        'openblas_openmp_dir="$1"; blas_report; caffe_blas_runpath "$2" "$3"',
        openmp_dir, state, value, env_extra=env)
    assert status == 0, err
    # What the build links by is what the report says.
    assert out.strip() == (str(openmp_dir) if runpath else ""), out
    lines = dict((prefix, [l for l in err.splitlines() if prefix in l])
                 for prefix in (CAFFE_LINE, SYSTEM_LINE, LAPACK_LINE))
    assert len(lines[CAFFE_LINE]) == 1, err
    assert CAFFE_LINE + caffe.format(openmp=openmp_dir) in lines[CAFFE_LINE][0]
    if system is None:
        assert not lines[SYSTEM_LINE], err
    else:
        assert len(lines[SYSTEM_LINE]) == 1 and system in lines[SYSTEM_LINE][0], err
    assert len(lines[LAPACK_LINE]) == 1 and lapack in lines[LAPACK_LINE][0], err
    if not runpath:
        assert ON_OPENMP not in err
    # Only asked, never set; and each alternative once.
    assert calls.read().split("\n")[:3] == ["--query libblas.so.3-x86_64-linux-gnu",
                                             "--query liblapack.so.3-x86_64-linux-gnu", ""]


PATCH = """\
--- a/python/caffe/{name}
+++ b/python/caffe/{name}
@@ -1 +1 @@
-{old}
+{new}
"""


def test_patches_apply_in_sorted_order_and_mark_the_stamp(tmpdir):
    tree = tmpdir.mkdir("tree")
    tree.mkdir("python").mkdir("caffe").join("io.py").write("first\n")
    patches = tmpdir.mkdir("patches")
    # 10- sorts after 02- as text: the second patch builds on the first.
    patches.join("10-second.patch").write(PATCH.format(name="io.py", old="second", new="third"))
    patches.join("02-first.patch").write(PATCH.format(name="io.py", old="first", new="second"))
    patches.join("README").write("not a patch\n")
    status, out, err = library(
        'step_log_dir="$3"; mapfile -t p < <(sorted_patches "$1"); printf "%s\\n" "${p[@]}"; '
        'patch_stamp "${p[@]}"; apply_patches "$2" "${p[@]}"', patches, tree, tmpdir.join("logs"))
    assert status == 0, err
    lines = out.splitlines()
    assert lines[:2] == [str(patches.join("02-first.patch")), str(patches.join("10-second.patch"))]
    assert [l.split()[:2] for l in lines[2:]] == [["patch", "02-first.patch"],
                                                   ["patch", "10-second.patch"]]
    assert tree.join("python", "caffe", "io.py").read() == "third\n"

    # Another content, another stamp line.
    before = lines[2]
    patches.join("02-first.patch").write(PATCH.format(name="io.py", old="first", new="2nd"))
    _, out, _ = library('patch_stamp "$1"', patches.join("02-first.patch"))
    assert out.strip().split()[:2] == before.split()[:2] and out.strip() != before


def test_a_patch_that_does_not_apply_stops_the_installer(tmpdir):
    tree = tmpdir.mkdir("tree")
    tree.mkdir("python").mkdir("caffe").join("io.py").write("something else\n")
    bad = tmpdir.join("01-bad.patch")
    bad.write(PATCH.format(name="io.py", old="first", new="second"))
    status, _, err = library('step_log_dir="$3"; apply_patches "$1" "$2"; echo APPLIED >&2',
                             tree, bad, tmpdir.join("logs"))
    assert status != 0
    assert "01-bad.patch does not apply to %s" % tree in err
    assert "FAILED" in err            # patch's own account: the hunk that failed
    assert "APPLIED" not in err


def test_a_failing_step_shows_its_log_and_keeps_it(tmpdir):
    logs = tmpdir.join("logs")
    status, _, err = library(
        'step_log_dir="$1"; run_step "make thing" thing status_last_line '
        'bash -c "echo compiling one; echo compiling two; echo broken >&2; exit 3"; echo AFTER >&2',
        logs)
    assert status != 0
    assert "make thing failed (exit status 3)" in err
    assert "broken" in err
    assert "AFTER" not in err
    assert logs.join("thing.log").read().splitlines() == ["compiling one", "compiling two",
                                                          "broken"]
