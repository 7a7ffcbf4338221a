"""The benchmark's engines section (bench/training/engines.py): its report without the
project's Caffe says what is pending (the nets it trains are scripts/dev/caffe_nets.py's,
tests/test_caffe_nets.py). No timing is asserted."""
import os
import sys

import pytest

import netfit_testing as nt

sys.path.insert(0, os.path.join(nt.ROOT, "bench", "training"))
import engines  # noqa: E402

def test_report_without_caffe_is_pending(tmpdir):
    opts = engines.argparse.Namespace(python=nt.PY27, work=str(tmpdir), runs=1, iters=10,
                                      report_only=0)
    section = engines.Engines(opts)
    section.data["missing"] = "the project's caffe (x) is not built yet (make caffe-deps)"
    lines = []
    section.report(lines.append, "-")
    assert lines[-1] == "  pending: the project's caffe (x) is not built yet (make caffe-deps)"
