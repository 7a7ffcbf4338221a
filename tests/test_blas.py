"""Which BLAS Caffe computes with, seen from a process that imported caffe.

libcaffe calls cblas_sgemm for its convolutions and inner products. The child looks that
symbol up through the handle of caffe's _caffe.so, which searches the libraries in the
order the dynamic loader used to bind libcaffe's references to it, and finds in
/proc/self/maps the file mapped at that address. NumPy's and SciPy's wheels map private
OpenBLAS copies of their own (under site-packages/*/.libs): they are in the process too,
and do not count.

libcaffe's runpath gives it the libblas.so.3 of OpenBLAS's OpenMP build, whose threads are
oneDNN's OpenMP threads; the system's alternatives keep the pthread build for every other
program, and OpenCV's liblapack.so.3 resolves through them, so the check also counts the
system's OpenBLAS files in the process: one pool of threads means one libopenblas.so.0.
"""
import json
import os
import subprocess

import pytest

import netfit_testing as nt


ROOT = nt.ROOT
PY27 = nt.PY27
LIB_DIR = "/usr/lib/x86_64-linux-gnu"
REFERENCE_DIR = LIB_DIR + "/blas"
OPENMP_DIR = LIB_DIR + "/openblas-openmp"
PTHREAD_DIR = LIB_DIR + "/openblas-pthread"
# What openblas_get_parallel() says of the build: 0 sequential, 1 pthread, 2 OpenMP.
PARALLEL = {OPENMP_DIR: 2, PTHREAD_DIR: 1}
ALTERNATIVE = "libblas.so.3-x86_64-linux-gnu"

CHILD = r"""
import ctypes, json, os
import caffe
from caffe import _caffe

mappings = []
with open('/proc/self/maps') as maps:
    for line in maps:
        fields = line.split(None, 5)
        if len(fields) == 6 and fields[5].startswith('/'):
            low, high = [int(x, 16) for x in fields[0].split('-')]
            mappings.append((low, high, fields[5].strip()))

def mapped_at(address):
    return [path for low, high, path in mappings if low <= address < high]

gemm = ctypes.cast(ctypes.CDLL(_caffe.__file__).cblas_sgemm, ctypes.c_void_p).value
owners = mapped_at(gemm)
config = parallel = None
if owners:
    # dlsym through the owner's handle searches its dependencies too: the libopenblas.so.0
    # that Debian's libblas.so.3 of OpenBLAS loads.
    owner = ctypes.CDLL(owners[0])
    try:
        get_config, get_parallel = owner.openblas_get_config, owner.openblas_get_parallel
    except AttributeError:
        pass
    else:
        get_config.restype = ctypes.c_char_p
        config = get_config().decode()
        parallel = get_parallel()
openblas = set(p for _, _, p in mappings if 'openblas' in os.path.basename(p))
print(json.dumps({
    'owners': owners,
    'config': config,
    'parallel': parallel,
    'libcaffe': sorted(set(p for _, _, p in mappings if '/libcaffe.so' in p)),
    'private': sorted(p for p in openblas if '/site-packages/' in p),
    'system': sorted(p for p in openblas if '/site-packages/' not in p),
}))
"""


def blas_of_caffe(env_extra=None):
    env = nt.child_env(**dict(dict(LD_LIBRARY_PATH=None), **(env_extra or {})))
    child = subprocess.Popen([PY27, "-c", CHILD], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    assert child.returncode == 0, err.decode("utf-8", "replace")[-2000:]
    return json.loads(out.decode().strip().splitlines()[-1])


def alternative_chosen_by_hand():
    """The value of libblas.so.3's alternative when it was set by hand to another BLAS."""
    try:
        query = subprocess.check_output(["update-alternatives", "--query", ALTERNATIVE])
    except (OSError, subprocess.CalledProcessError):
        return None
    fields = dict(line.split(": ", 1) for line in query.decode().splitlines() if ": " in line)
    if fields.get("Status") == "manual" and "openblas" not in fields.get("Value", ""):
        return fields.get("Value")
    return None


def is_openblas(path):
    real = os.path.realpath(path)
    return (os.path.basename(os.path.dirname(real)).startswith("openblas")
            or os.path.basename(real).startswith("libopenblas"))


def reference_library():
    for name in sorted(os.listdir(REFERENCE_DIR)) if os.path.isdir(REFERENCE_DIR) else ():
        if name.startswith("libblas.so.3"):
            return os.path.join(REFERENCE_DIR, name)
    return None


def openblas_files(seen):
    """The system's OpenBLAS libraries mapped in the child (libopenblas.so.0 of a build,
    whichever name it was mapped by), beside Debian's libblas.so.3 and liblapack.so.3."""
    return sorted(set(os.path.realpath(p) for p in seen["system"]
                      if os.path.basename(os.path.realpath(p)).startswith("libopenblas")))


@pytest.mark.caffe
def test_libcaffe_computes_with_openblas_on_openmp_threads(real_caffe):
    chosen = alternative_chosen_by_hand()
    if chosen:
        pytest.skip("libblas.so.3 was set by hand to %s (update-alternatives, manual)" % chosen)
    seen = blas_of_caffe()
    assert seen["libcaffe"], "libcaffe is not mapped in a process that imported caffe"
    assert len(seen["owners"]) == 1, seen
    owner = seen["owners"][0]
    assert "/site-packages/" not in owner, "cblas_sgemm comes from a wheel's copy: %s" % owner
    assert is_openblas(owner), "libcaffe's cblas_sgemm is in %s, not OpenBLAS" % owner
    assert seen["config"].startswith("OpenBLAS "), seen["config"]
    # OpenBLAS's OpenMP build, by libcaffe's runpath, although the system's alternative
    # is the pthread build; and OpenBLAS's own account of how it was built.
    assert os.path.dirname(os.path.realpath(owner)) == OPENMP_DIR, seen
    assert seen["parallel"] == PARALLEL[OPENMP_DIR], seen
    # OpenCV's liblapack.so.3 comes from the alternatives, yet binds to the libopenblas.so.0
    # that is already there: one OpenBLAS, one pool of threads.
    files = openblas_files(seen)
    assert len(files) == 1 and os.path.dirname(files[0]) == OPENMP_DIR, seen["system"]
    # The wheels' private copies are mapped as well: a mere "OpenBLAS is mapped" would
    # have passed on them.
    assert seen["private"] and owner not in seen["private"], seen


@pytest.mark.caffe
@pytest.mark.parametrize("folder", [REFERENCE_DIR, PTHREAD_DIR], ids=["reference", "pthread"])
def test_the_check_tells_the_reference_blas_apart(real_caffe, folder):
    # The same process with the loader sent to another BLAS first (LD_LIBRARY_PATH is
    # searched before libcaffe's runpath): libcaffe's GEMM is then there, although the
    # wheels' OpenBLAS copies are still mapped.
    if folder == REFERENCE_DIR:
        library = reference_library()
        assert library, "Debian's reference BLAS (libblas3) is not in %s" % REFERENCE_DIR
    else:
        library = os.path.join(folder, "libblas.so.3")
        assert os.path.exists(library), "OpenBLAS's pthread build is not in %s" % folder
    seen = blas_of_caffe({"LD_LIBRARY_PATH": folder})
    assert len(seen["owners"]) == 1, seen
    owner = seen["owners"][0]
    assert os.path.realpath(owner) == os.path.realpath(library), seen
    assert seen["private"], seen
    if folder == REFERENCE_DIR:
        assert not is_openblas(owner)
        assert seen["config"] is None
    else:
        assert seen["config"].startswith("OpenBLAS "), seen["config"]
        assert seen["parallel"] == PARALLEL[folder], seen
        files = openblas_files(seen)
        assert len(files) == 1 and os.path.dirname(files[0]) == folder, seen["system"]
