"""pip packaging of the netfit extension module for CPython 2.7.

    .py27/bin/pip install .

builds src/netfit.cpp (the whole module is that one translation unit) with g++ as
C++20, with the compiler flags of src/build-flags.txt (the CMake build's too), and
installs the module `netfit` and the command `netfit-train`. The CMake build (`make
build`) makes the same module from the same source for the tests.
"""
import io
import os
import shlex
import sys
from distutils import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))

def build_flags():
    """The flags of src/build-flags.txt: one a line, '#' starts a comment line."""
    with open(os.path.join(HERE, "src", "build-flags.txt")) as listing:
        return [line.strip() for line in listing
                if line.strip() and not line.startswith("#")]


# distutils compiles with the flags CPython was built with, which are C flags: the ones
# that mean nothing to (or warn in) C++ are dropped.
C_ONLY_FLAGS = frozenset(["-Wstrict-prototypes", "-std=c99", "-std=gnu99"])


class build_cxx_ext(build_ext):
    """Compiles and links with the C++ compiler, the Python headers as system headers."""

    def build_extensions(self):
        cc = self.compiler
        cxx = shlex.split(os.environ.get("CXX", "g++"))
        cc.compiler_so = cxx + [f for f in cc.compiler_so[1:] if f not in C_ONLY_FLAGS]
        cc.compiler_cxx = list(cxx)
        cc.linker_so = cxx + [f for f in cc.linker_so[1:] if f not in C_ONLY_FLAGS]
        python_includes = []
        for d in (sysconfig.get_python_inc(), sysconfig.get_python_inc(plat_specific=True)):
            if d not in python_includes:
                python_includes.append(d)
        # -isystem rather than -I: the 2.7 headers use `register`, which C++17 removed.
        cc.include_dirs = [d for d in cc.include_dirs if d not in python_includes]
        for d in python_includes:
            cc.compiler_so += ["-isystem", d]
        build_ext.build_extensions(self)


netfit_module = Extension(
    "netfit",
    sources=["src/netfit.cpp"],
    include_dirs=["src"],
    define_macros=[
        ("NETFIT_BUILT_FOR_MAJOR", str(sys.version_info[0])),
        ("NETFIT_BUILT_FOR_MINOR", str(sys.version_info[1])),
        ("NDEBUG", None),
    ],
    extra_compile_args=["-std=c++20", "-O2"] + build_flags(),
    # Only the entry point is exported.
    extra_link_args=[
        "-Wl,--version-script=" + os.path.join(HERE, "src", "module", "exports.map"),
        "-Wl,--no-undefined-version",
    ],
    depends=["src/module/exports.map", "src/build-flags.txt"],
    language="c++",
)

with io.open(os.path.join(HERE, "README.md"), encoding="utf-8") as readme:
    long_description = readme.read()

setup(
    name="netfit",
    version="1.0.0",
    description="Launches the training of a Caffe network from the command line",
    long_description=long_description,
    long_description_content_type="text/markdown",
    author="netfit maintainers",
    license="BSD-2-Clause",
    # NumPy is imported when the module loads; 1.16 is the last line for Python 2.7.
    # Caffe's Python interface is needed too, but no package index has one for Python
    # 2.7: `scripts/bootstrap caffe` builds it (see the README).
    install_requires=["numpy<1.17"],
    classifiers=[
        "Development Status :: 5 - Production/Stable",
        "Environment :: Console",
        "Intended Audience :: Science/Research",
        "License :: OSI Approved :: BSD License",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 2 :: Only",
        "Programming Language :: Python :: 2.7",
        "Programming Language :: Python :: Implementation :: CPython",
        "Topic :: Scientific/Engineering :: Artificial Intelligence",
    ],
    ext_modules=[netfit_module],
    # Its first line `#!python` becomes the installing environment's interpreter.
    scripts=["scripts/netfit-train"],
    cmdclass={"build_ext": build_cxx_ext},
    # build/ is CMake's.
    options={"build": {"build_base": "build-setuptools"}},
    python_requires="==2.7.*",
    zip_safe=False,
)
