# shellcheck shell=bash disable=SC2034
# Every package and version that the installers bring in, in one place (sourced by
# scripts/lib/installer.sh). A new prerequisite goes into the list of the installer that
# needs it; a list whose name ends in _BULLSEYE is installed from Debian's bullseye suite
# (pinned at priority 100, so only what is asked for comes from there), every other
# Debian list from the machine's own release. Lists of .py27 take NAME or NAME==VERSION
# (bash lists, not a pip constraints file: py27_missing compares them with .py27's
# metadata, so that a second run starts no pip at all).
#
# Changing a line here makes the installer concerned install the new version on its next
# run; nothing installed is ever removed or downgraded (the dry-run rule of apt_install).

# --- scripts/bootstrap: toolchain, CPython 2.7 and its debug build, .py27 ------------------
# clang-format: `make test` checks the C++ sources against .clang-format (clang-format 14).
DEB_BASE=(cmake g++ make binutils python3-venv clang-format)
DEB_BASE_BULLSEYE=(python2.7 libpython2.7-dev python2.7-dbg libpython2.7-dbg)
# virtualenv below 20.22 still creates Python 2.7 environments; it runs on python3 from
# a folder of its own (.deps/virtualenv).
VIRTUALENV_PIN='virtualenv<20.22'
# What the test suite imports, the last releases for Python 2.7.
PY27_BASE=(numpy==1.16.6 pytest==4.6.11 hypothesis==4.57.1)

# --- scripts/bootstrap-caffe: Caffe on OpenBLAS, Boost.Python and pycaffe for Python 2.7 ---
# Build tools (libunwind-dev from the machine's release, so that apt keeps its libunwind;
# libblas-dev for the libblas.so that Caffe links, whose soname libblas.so.3 the
# alternatives resolve at run time).
DEB_CAFFE=(libunwind-dev dpkg-dev bison patch libblas-dev)
# Debian's Caffe (its library and tools, the baseline that the benchmark compares with) and
# what the project's build of Caffe needs, from bullseye, as Debian built it: HDF5, LMDB,
# LevelDB and Snappy, OpenCV's core, imgproc and imgcodecs (highgui's development files
# cannot be installed beside bookworm's libtiff), and Boost.System's library, which only
# CMake's Boost module looks for (it is header-only: nothing links it).
DEB_CAFFE_BULLSEYE=(libcaffe1 caffe libprotobuf-dev protobuf-compiler
                    libgoogle-glog-dev libgflags-dev libboost1.74-dev libboost-system1.74.0
                    libhdf5-dev liblmdb-dev libleveldb-dev libsnappy-dev
                    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev)
# Bookworm's OpenBLAS 0.3.21 in two builds of the same release: the OpenMP build, which
# libcaffe's runpath makes its libblas.so.3 (OpenBLAS then runs on the OpenMP threads of
# oneDNN, the engine of Caffe's CPU layers, rather than on a second pool of its own), and
# the pthread build, which Debian's alternatives choose for every other program (its
# priority 100 is above the OpenMP build's 95, so installing that one changes nothing of
# the system's choice) and which OpenCV's liblapack.so.3 resolves to. The reference BLAS,
# at a lower priority still: the baseline that the benchmark and the BLAS test compare with
# (through LD_LIBRARY_PATH, for one process only).
DEB_CAFFE_BLAS=(libopenblas0-pthread libopenblas0-openmp libblas3)
# oneDNN (bookworm's 2.6.3), the engine of Caffe's CPU layers in the project's libcaffe:
# convolution, pooling, ReLU and inner product run on it by default (`engine: CAFFE` in a
# layer keeps Caffe's own code).
DEB_CAFFE_ONEDNN=(libdnnl-dev)
# Open MPI (bookworm's 4.1): mpirun, and what the project's Caffe builds its MPI library
# (libcaffe_mpi.so, data-parallel training over several processes) against. libcaffe
# itself does not link it: it loads libcaffe_mpi.so only in an MPI job of more than one
# process. iproute2: the `ip netns` hosts on which the MPI tests run their ranks.
DEB_CAFFE_MPI=(openmpi-bin libopenmpi-dev iproute2)
# The source packages built here, and what they must match.
BOOST_SOURCE=boost1.74/bullseye
BOOST_VERSION=1.74.0
CAFFE_SOURCE=caffe/bullseye
PROTOC_SERIES=3.12          # bullseye's libprotobuf-dev, which Caffe is built against
# The last releases for Python 2.7: protobuf for caffe_pb2, SciPy and scikit-image for
# caffe.io, h5py to write the example's data, scikit-learn for its digits data set.
PY27_CAFFE=(six protobuf==3.17.3 scipy==1.2.3 scikit-image==0.14.5 h5py==2.10.0
            scikit-learn==0.20.4 matplotlib==2.2.5)

# --- scripts/reliability/deps: make asan, make valgrind -------------------------------------
DEB_SANITIZERS=(libasan8 libubsan1)
DEB_VALGRIND=(valgrind)

# --- bench/bootstrap: make bench (callgrind and GNU time for peak memory; perf for where a
# training's time goes; BLIS for the training rows that compare BLAS builds, loaded through
# LD_LIBRARY_PATH only, as OpenBLAS's pthread build of DEB_CAFFE_BLAS is) ------------------
DEB_BENCH=(valgrind time linux-perf libblis4-pthread)
