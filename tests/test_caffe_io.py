"""caffe.io on the project's build of pycaffe: `import caffe` leaves scikit-image, SciPy and
matplotlib out until one of caffe.io's image functions needs them, and those functions
read and resize images.

Each case runs in a child interpreter of .py27 with the real caffe (not the recording
stand-in), since what a fresh `import caffe` loads is the point.
"""
import json
import subprocess

import pytest

import netfit_testing as nt

pytestmark = pytest.mark.caffe

LAZY = ("skimage", "scipy", "matplotlib")


def child_report(code, tmpdir):
    """Runs CODE after `import caffe`; CODE leaves its findings in `report`."""
    script = ("import json, sys\nimport numpy as np\nimport caffe, caffe.io\nreport = {}\n" +
              code + "\nsys.stdout.write('REPORT ' + json.dumps(report) + '\\n')\n")
    out = subprocess.check_output([nt.PY27, "-c", script], cwd=str(tmpdir))
    (line,) = [l for l in out.decode().splitlines() if l.startswith("REPORT ")]
    return json.loads(line[len("REPORT "):])


LOADED = ("sorted(m for m in sys.modules if m.split('.')[0] in %r and sys.modules[m])" % (LAZY,))


def test_import_caffe_imports_no_scikit_image_scipy_or_matplotlib(tmpdir, real_caffe):
    report = child_report("report['loaded'] = " + LOADED, tmpdir)
    assert report["loaded"] == []


# An image of 2x3 pixels written as a PNG, and what load_image gives for it.
IMAGES = [
    # (image as written, color, expected channels)
    ("rgb", True, "the same three channels"),
    ("rgb", False, "one grey channel"),
    ("grey", True, "the grey channel three times"),
    ("grey", False, "the grey channel"),
    ("rgba", True, "the first three channels"),
]


@pytest.mark.parametrize("kind, color, expected", IMAGES)
def test_load_image_reads_a_png_in_0_1(kind, color, expected, tmpdir, real_caffe):
    report = child_report("""
pixels = np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4) * 10
image = {"rgb": pixels[:, :, :3], "grey": pixels[:, :, 0], "rgba": pixels}[%r]
before = %s
from PIL import Image
Image.fromarray(image).save("image.png")
got = caffe.io.load_image("image.png", color=%r)
report.update(before=before, dtype=str(got.dtype), shape=got.shape,
              values=got.tolist(), pixels=(pixels / 255.0).tolist())
""" % (kind, LOADED, color), tmpdir)
    assert report["before"] == []
    assert report["dtype"] == "float32"
    pixels = report["pixels"]
    values = report["values"]
    assert report["shape"] == [2, 3, 3 if color else 1]
    for y in range(2):
        for x in range(3):
            got = values[y][x]
            if kind == "grey":
                want = [pixels[y][x][0]] * len(got)
            elif color:
                want = pixels[y][x][:3]
            else:
                # scikit-image's grey of RGB: ITU-R 709 luma.
                r, g, b = pixels[y][x][:3]
                want = [0.2125 * r + 0.7154 * g + 0.0721 * b]
            assert got == pytest.approx(want, abs=1e-6), (y, x, expected)


# Nearest-neighbour resizing to twice the size repeats each pixel in a 2x2 block; 1 and 3
# channels go through scikit-image, any other count through SciPy's zoom.
@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_resize_image_by_nearest_neighbour_repeats_pixels(channels, tmpdir, real_caffe):
    report = child_report("""
im = np.arange(2 * 2 * %d, dtype=np.float32).reshape(2, 2, %d)
before = %s
got = caffe.io.resize_image(im, (4, 4), interp_order=0)
flat = caffe.io.resize_image(np.full((2, 2, %d), 0.25, np.float32), (3, 5))
report.update(before=before, got=got.tolist(), dtype=str(got.dtype), im=im.tolist(),
              flat=flat.tolist(), flat_dtype=str(flat.dtype))
""" % (channels, channels, LOADED, channels), tmpdir)
    assert report["before"] == []
    assert report["dtype"] == report["flat_dtype"] == "float32"
    im, got = report["im"], report["got"]
    assert [[got[y][x] for x in range(4)] for y in range(4)] == [
        [im[y // 2][x // 2] for x in range(4)] for y in range(4)]
    assert report["flat"] == [[[0.25] * channels] * 5] * 3


def test_resize_then_oversample_as_the_classifier_does(tmpdir, real_caffe):
    """Classifier.predict's own use of resize_image: oversampled crops of a resized image."""
    report = child_report("""
im = np.linspace(0, 1, 6 * 8 * 3, dtype=np.float32).reshape(6, 8, 3)
resized = caffe.io.resize_image(im, (12, 16))
crops = caffe.io.oversample([resized], (10, 10))
report.update(resized=resized.shape, crops=crops.shape, low=float(resized.min()),
              high=float(resized.max()))
""", tmpdir)
    assert report["resized"] == [12, 16, 3]
    assert report["crops"] == [10, 10, 10, 3]
    assert 0 <= report["low"] < 0.05 and 0.95 < report["high"] <= 1
