"""Reference counts of every path, checked by scripts/reliability/refcount_harness.py on the
debug interpreter."""

import os
import re
import subprocess

import pytest

import netfit_testing as nt

HARNESS = os.path.join(nt.ROOT, 'scripts', 'reliability', 'refcount_harness.py')
SUMMARY = re.compile(r'^refcount paths: (\d+) checked, (\d+) leaking$', re.M)


def run_harness(*options):
    process = subprocess.Popen([nt.PYDBG, HARNESS] + list(options), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, cwd=nt.TESTS)
    out, _ = process.communicate()
    return process.returncode, out


@pytest.fixture
def debug_build(built):
    if not os.path.exists(nt.DEBUG_SO):
        pytest.fail(nt.missing_build_message(nt.DEBUG_SO), pytrace=False)


def test_no_path_leaks(debug_build):
    returncode, out = run_harness()
    leaking = re.findall(r'^LEAK (\S+)', out, re.M)
    broken = re.findall(r'^BROKEN (.+)$', out, re.M)
    assert leaking == [], 'leaking paths: %s\n%s' % (', '.join(leaking), out)
    assert broken == [], 'paths that did not behave: %s' % '; '.join(broken)
    summary = SUMMARY.findall(out)
    assert len(summary) == 1, out
    checked, leak_count = map(int, summary[0])
    assert leak_count == 0
    _, listing = run_harness('--list')
    assert checked == len(listing.split()), 'every registered path is checked'
    assert returncode == 0, out


def test_the_measurement_finds_a_leak():
    returncode, out = run_harness('--self-test')
    assert re.findall(r'^LEAK (\S+):', out, re.M) == ['control.leak'], out
    assert SUMMARY.findall(out) == [('3', '1')], out
    assert returncode == 1
