"""The environment of the child processes that the tests and the benchmark start: Caffe's
tools, trainings through the module, child interpreters.

Plain Python 2 (.py27, /usr/bin/python2.7, python2.7-dbg), importable by the tests'
helpers (tests/fixtures/helpers/netfit_testing.py) and by the benchmark's sections.
"""

import os


def child_env(pythonpath=(), base=None, **changes):
    """The environment of a child process: this process's (or ``base``) with PYTHONPATH the
    folders of ``pythonpath`` (none: no PYTHONPATH, as .py27 finds pycaffe itself), Caffe's
    log on standard error, and ``changes`` (a value None leaves that variable out)."""
    env = dict(os.environ if base is None else base)
    env.pop('PYTHONPATH', None)
    if pythonpath:
        env['PYTHONPATH'] = os.pathsep.join(pythonpath)
    env['GLOG_logtostderr'] = '1'
    for variable, value in changes.items():
        if value is None:
            env.pop(variable, None)
        else:
            env[variable] = value
    return env


# One thread for Caffe's children: OMP_NUM_THREADS is the count of oneDNN and of
# OpenBLAS's OpenMP build alike (a count the environment sets is kept), and
# OPENBLAS_NUM_THREADS keeps NumPy's copy at one. Results do not depend on it, and the
# machine may be busy.
ONE_THREAD = dict(OMP_NUM_THREADS=os.environ.get('OMP_NUM_THREADS', '1'),
                  OPENBLAS_NUM_THREADS='1')
