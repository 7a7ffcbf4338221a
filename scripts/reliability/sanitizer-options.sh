# shellcheck shell=bash
# The sanitizer settings of make asan, which scripts/reliability/asan and
# scripts/reliability/selftest source, so that the self-test checks the run's own settings.
#
#   asan_options LOG_DIR     ASAN_OPTIONS that log to LOG_DIR/asan.<pid>
#   lsan_options             LSAN_OPTIONS
#
# Leak checking only in the Python 2.7 interpreters: the preloaded runtimes reach every
# process the tests start (shell tools, the python3 of the virtualenv tool), which are not
# netfit's business; asan-options/<executable name> switches it on for the interpreters
# (include_if_exists with %b). The interpreter's own blocks are suppressed (lsan.supp
# explains each entry). Full allocation stacks, since the interpreter has no frame
# pointers and a suppression must see the real frames. The first error ends the process
# (halt_on_error, and the module is built with -fno-sanitize-recover=all).
#
# intercept_tls_get_addr=0: gcc 12's runtime (and LLVM 16's, the same code) records each
# thread's blocks of dynamic TLS (the __thread / thread_local data of libraries loaded with
# dlopen: libdnnl, libprotobuf, libglog, libcaffe here) in its wrapper of __tls_get_addr,
# guessing from a block's address how the C library allocated it. The guesses fit glibc up
# to 2.24. glibc 2.36 takes every such block from malloc, i.e. from the sanitizer's own
# allocator, and the guess for glibc 2.19-2.24 ("16 bytes past a page boundary: the 16
# bytes before are a header {size, start}") then reads the allocator's chunk header
# whenever a block happens to start 16 bytes past a page: start = the allocation's context
# (thread id << 32 | stack id), size = the chunk's state bits (0x100006c5d and 0x2400001102
# for libdnnl's block on the first OpenMP worker of the conv example). At exit the leak
# check's tracer scans that range as the thread's TLS and dies on its first word (SIGSEGV,
# "LeakSanitizer has encountered a fatal error", exit status 1). Where a block lands
# depends on the allocations before it, so the more threads touch dynamic TLS (each thread
# of the OpenMP pool touches oneDNN's), the likelier a process loses its leak check. The
# other guesses give a size of 0 on this glibc, so the bookkeeping never adds a right range.
# Without it nothing goes unscanned: each block is a heap chunk that the thread's DTV (a
# heap chunk too) points at, and the pointer to the DTV is in the thread control block,
# which the thread's static TLS range includes, so the leak check scans the blocks as heap.
# selftest shows both: the fatal error without the setting; with it, a leak found and a
# pointer held only in the dynamic TLS of two OpenMP threads counted as a reference.
# (LLVM 19's runtime has a rule for glibc 2.25 and later; the run keeps gcc 12's, whose
# compiler builds the module.)
sanitizer_files=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
asan_options() {
  echo "detect_leaks=0:include_if_exists=$sanitizer_files/asan-options/%b:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=40:intercept_tls_get_addr=0:log_path=$1/asan"
}
# shellcheck disable=SC2034  # used by the scripts that source this file
lsan_options="suppressions=$sanitizer_files/lsan.supp:print_suppressions=1"
