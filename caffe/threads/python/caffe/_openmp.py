"""OpenMP's wait policy for Caffe's threads, imported first by the package.

libgomp, whose one pool of threads oneDNN and OpenBLAS share, reads its variables once,
when it loads: here, when the package imports _caffe. Where Caffe chooses the thread
counts (OMP_NUM_THREADS unset, caffe/util/threads.hpp) and no wait policy is given
(OMP_WAIT_POLICY, GOMP_SPINCOUNT), this sets OMP_WAIT_POLICY=passive and a short
GOMP_SPINCOUNT first, as the `caffe` tool does at its start (SPINCOUNT is the tool's
CAFFE_THREADS_SPINCOUNT, caffe/util/threads.hpp): the pool's idle threads then spin about
0.4 ms, long enough to be awake for the next parallel region of a training, and sleep,
rather than spin for milliseconds on cores that the thread doing the work, or another
process, needs. The variables stay in the environment, so that child processes make the
same choice. Nothing is set when libgomp is already loaded: it would not read them.
"""
import os

_GIVEN = ('OMP_NUM_THREADS', 'OMP_WAIT_POLICY', 'GOMP_SPINCOUNT')
SPINCOUNT = '10000'


def _libgomp_loaded():
    try:
        with open('/proc/self/maps') as maps:
            return any('/libgomp.so' in line for line in maps)
    except (IOError, OSError):
        return False


if not any(os.environ.get(name) for name in _GIVEN) and not _libgomp_loaded():
    os.environ['OMP_WAIT_POLICY'] = 'passive'
    os.environ['GOMP_SPINCOUNT'] = SPINCOUNT
