"""Which BLAS Caffe computes with, seen from a process that imported caffe.

libcaffe calls cblas_sgemm for its convolutions and inner products. The child looks that
symbol up through the handle of caffe's _caffe.so, which searches the libraries in the
order the dynamic loader used to bind libcaffe's references to it, and finds in
/proc/self/maps the file mapped at that address. NumPy's and SciPy's wheels map private
OpenBLAS copies of their own (under site-packages/*/.libs): they are in the process too,
and do not count.
"""
import json
import os
import subprocess

import pytest

import netfit_testing as nt


ROOT = nt.ROOT
PY27 = nt.PY27
REFERENCE_DIR = "/usr/lib/x86_64-linux-gnu/blas"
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
config = None
if owners:
    try:
        get_config = ctypes.CDLL(owners[0]).openblas_get_config
    except AttributeError:
        pass
    else:
        get_config.restype = ctypes.c_char_p
        config = get_config().decode()
print(json.dumps({
    'owners': owners,
    'config': config,
    'libcaffe': sorted(set(p for _, _, p in mappings if '/libcaffe.so' in p)),
    'private': sorted(set(p for _, _, p in mappings
                          if '/site-packages/' in p and 'openblas' in os.path.basename(p))),
}))
"""


def blas_of_caffe(env_extra=None):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("LD_LIBRARY_PATH", None)
    env.update(env_extra or {})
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


@pytest.mark.caffe
def test_libcaffe_computes_with_the_systems_openblas(real_caffe):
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
    # The wheels' private copies are mapped as well: a mere "OpenBLAS is mapped" would
    # have passed on them.
    assert seen["private"] and owner not in seen["private"], seen


@pytest.mark.caffe
def test_the_check_tells_the_reference_blas_apart(real_caffe):
    # The same process with the loader sent to Debian's reference BLAS first: libcaffe's
    # GEMM is then there, although the wheels' OpenBLAS copies are still mapped.
    reference = reference_library()
    assert reference, "Debian's reference BLAS (libblas3) is not in %s" % REFERENCE_DIR
    seen = blas_of_caffe({"LD_LIBRARY_PATH": REFERENCE_DIR})
    assert len(seen["owners"]) == 1, seen
    owner = seen["owners"][0]
    assert os.path.realpath(owner) == os.path.realpath(reference), seen
    assert not is_openblas(owner)
    assert seen["config"] is None
    assert seen["private"], seen
