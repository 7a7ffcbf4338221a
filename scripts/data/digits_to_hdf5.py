"""Writes the 8x8 handwritten digits that scikit-learn ships (digits.csv.gz) as HDF5 files
for Caffe's HDF5Data layer: DIR/train.h5 and DIR/test.h5, each with the datasets "data"
(N x 1 x 8 x 8, float32, pixel values scaled to [0, 1]) and "label" (N, float32), and the
list files DIR/train.txt and DIR/test.txt that name them.

Caffe opens the files named in a list file relative to its working directory, so the list
files name the HDF5 files relative to BASE (by default the project root, from where the
example is trained).

    .py27/bin/python scripts/data/digits_to_hdf5.py examples/data/digits

Does nothing when all four files are there and newer than this script; the split is the
same on every run.
"""
from __future__ import print_function

import argparse
import gzip
import imp
import os
import sys

import h5py
import numpy as np

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PARTS = ("train", "test")


def digits_csv_path():
    # Located without importing scikit-learn, which would pull in SciPy for nothing.
    package_dir = imp.find_module("sklearn")[1]
    return os.path.join(package_dir, "datasets", "data", "digits.csv.gz")


def load_digits(path):
    with gzip.open(path, "rb") as f:
        table = np.loadtxt(f, delimiter=",", dtype=np.float32)
    if table.ndim != 2 or table.shape[1] != 65:
        raise ValueError("%s: expected 65 columns per row, got shape %r" % (path, table.shape))
    images = (table[:, :64] / 16.0).reshape(-1, 1, 8, 8)
    labels = table[:, 64]
    return images, labels


def split(images, labels, test_count, seed):
    order = np.random.RandomState(seed).permutation(len(labels))
    test, train = order[:test_count], order[test_count:]
    return {"train": (images[train], labels[train]), "test": (images[test], labels[test])}


def outputs(out_dir):
    return [os.path.join(out_dir, part + ext) for part in PARTS for ext in (".h5", ".txt")]


def up_to_date(out_dir):
    paths = outputs(out_dir)
    if not all(os.path.exists(p) for p in paths):
        return False
    return min(os.path.getmtime(p) for p in paths) >= os.path.getmtime(os.path.abspath(__file__))


def write_part(out_dir, base, part, images, labels):
    h5_path = os.path.join(out_dir, part + ".h5")
    tmp = h5_path + ".tmp"
    with h5py.File(tmp, "w") as f:
        f.create_dataset("data", data=images)
        f.create_dataset("label", data=labels)
    os.rename(tmp, h5_path)
    list_path = os.path.join(out_dir, part + ".txt")
    with open(list_path + ".tmp", "w") as f:
        f.write(os.path.relpath(os.path.abspath(h5_path), base) + "\n")
    os.rename(list_path + ".tmp", list_path)


def main(argv):
    parser = argparse.ArgumentParser(description="digits.csv.gz -> HDF5 for Caffe")
    parser.add_argument("out_dir")
    parser.add_argument("--base", default=PROJECT_ROOT,
                        help="directory the list files' paths are relative to [project root]")
    parser.add_argument("--test-count", type=int, default=300)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--force", action="store_true", help="rewrite even if up to date")
    args = parser.parse_args(argv)

    if not args.force and up_to_date(args.out_dir):
        return 0
    if not os.path.isdir(args.out_dir):
        os.makedirs(args.out_dir)
    images, labels = load_digits(digits_csv_path())
    for part, (x, y) in sorted(split(images, labels, args.test_count, args.seed).items()):
        write_part(args.out_dir, args.base, part, x, y)
        print("%s: %d digits -> %s" % (part, len(y), os.path.join(args.out_dir, part + ".h5")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
