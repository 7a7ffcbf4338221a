# shellcheck shell=bash
# What the project's installers share: scripts/bootstrap, scripts/bootstrap-caffe,
# scripts/reliability/deps and bench/bootstrap source this file after setting
# `installer` (the name their log lines carry) and `set -euo pipefail`.
#
#   log, die, since              one log line format: "[installer] text" on stderr
#   deb_missing, py27_missing    the installed-checks: print what is not there yet
#   apt_install                  the one way any installer installs a Debian package
#   ensure_bullseye_suite        Debian's bullseye suite as a source, pinned at 100
#   py27_install                 pip into .py27 what is missing, with progress
#   run_step                     a long step with a progress line every few seconds
#   blas_report                  which BLAS and LAPACK Caffe will load, and why
#   caffe_blas_runpath           the folder of libcaffe's libblas.so.3 (OpenBLAS's OpenMP build)
#   sorted_patches, patch_stamp, apply_patches   patches to a source package's tree
#   overlay_files, overlay_stamp, apply_overlay  the project's own files for that tree
#
# Every package and version comes from scripts/lib/pins.sh. Each installer checks first
# and does nothing when everything is there, so that a second run takes about a second.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
deps_dir="$top/.deps"
py27_dir="$top/.py27"
py27_site="$py27_dir/lib/python2.7/site-packages"
# The project's build of Caffe (scripts/bootstrap-caffe): libcaffe in lib/, Caffe's tools in
# bin/ (`caffe`, `convert_imageset`, ...; each a wrapper that runs the tool of libexec/ with
# .py27's Python 2.7 for its Python layers). The one place that names them; the Makefile and
# the tests' helpers (tests/fixtures/helpers/netfit_testing.py) follow it.
caffe_prefix="$deps_dir/caffe"
# Full output of every long step, kept after it ends; shown in part when the step fails.
step_log_dir="$deps_dir/logs"
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=scripts/lib/pins.sh
source "$top/scripts/lib/pins.sh"

log() { printf '[%s] %s\n' "${installer:-setup}" "$*" >&2; }
die() { log "error: $*"; exit 1; }
since() { echo "$(( SECONDS - $1 ))s"; }

# One run at a time of the installer that calls it, per work tree: a second caller waits
# for the first and then finds everything done.
installer_lock() {
  mkdir -p "$deps_dir"
  exec 9>"$deps_dir/$installer.lock"
  flock 9
}

# --- installed-checks ---------------------------------------------------------------------

# deb_missing PKG...: prints, one a line, each Debian package that is not installed.
deb_missing() {
  local -A installed=()
  local name state p
  while read -r name state; do
    [ "$state" = installed ] && installed[$name]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true)
  for p in "$@"; do
    [ -n "${installed[$p]:-}" ] || echo "$p"
  done
}

# py27_missing REQ...: prints each requirement (NAME or NAME==VERSION) that .py27 does not
# satisfy. It reads the installed distributions' metadata folders, as pip names them,
# rather than starting the interpreter: the check is then a matter of milliseconds.
py27_missing() {
  local req name version dist restore
  local -a found
  for req in "$@"; do
    name=${req%%==*}
    version='*'
    [[ $req == *==* ]] && version=${req#*==}
    [[ $name =~ ^[A-Za-z0-9._-]+$ && $version != *[\<\>=!~,\ ]* ]] ||
      die "pin '$req': a .py27 pin is NAME or NAME==VERSION (scripts/lib/pins.sh)"
    dist=${name//[-.]/_}
    restore=$(shopt -p nullglob nocaseglob || true)
    shopt -s nullglob nocaseglob
    # Patterns in every case ([.] makes even an exact version one, so that nullglob and
    # nocaseglob apply); $version unquoted: '*' stands for any version.
    # shellcheck disable=SC2027,SC2206
    found=("$py27_site/$dist-"${version}[.]dist-info "$py27_site/$dist-"${version}-py2.7[.]egg-info)
    eval "$restore"
    [ ${#found[@]} -gt 0 ] || echo "$req"
  done
}

# --- apt ----------------------------------------------------------------------------------
# apt waits up to ten minutes for another apt or dpkg run (another work tree's installer)
# instead of failing on its lock.
apt_wait=(-o DPkg::Lock::Timeout=600)
apt_lists_read=0     # apt-get update has run in this process
apt_lists_stale=0    # a source was added: its lists must be read before the next install

# apt_update: reads the package lists, at most once per run, and only when an install needs
# it: when a source was just added, or when apt cannot plan or fetch with the lists it has.
apt_update() {
  [ "$apt_lists_read" = 0 ] || return 0
  log "apt-get update"
  local out waited=0
  # apt-get update does not wait for the lists' lock as install does for dpkg's.
  until out=$(apt-get update -qq "${apt_wait[@]}" 2>&1); do
    if grep -q 'Could not get lock' <<<"$out" && [ "$waited" -lt 600 ]; then
      sleep 5; waited=$(( waited + 5 )); continue
    fi
    printf '%s\n' "$out" >&2
    die "apt-get update failed"
  done
  apt_lists_read=1
  apt_lists_stale=0
}

# apt_plan_problems: reads the plan of `apt-get -s` on stdin and prints one line for each
# installed package that it would remove or downgrade. (apt itself refuses both with the
# options of apt_install, --no-remove and -y without --allow-downgrades, which stay as
# the second guard; the dry run is kept so that the refusal is the installers' own: one
# line per package with both versions, whatever apt's wording and defaults.)
apt_plan_problems() {
  local verb pkg old new _
  while read -r verb pkg old new _; do
    case $verb in
      Remv|Purg)
        old=${old#[}; echo "remove $pkg ${old%]}" ;;
      Inst)
        # "Inst PKG [INSTALLED] (CANDIDATE SUITE [ARCH])" for a package already there.
        [[ $old == \[*\] ]] || continue
        old=${old#[}; old=${old%]}; new=${new#(}
        if dpkg --compare-versions "$new" lt "$old"; then
          echo "downgrade $pkg $old -> $new"
        fi ;;
    esac
  done
}

# apt_install [-t SUITE] PKG...: installs those of PKG that are missing. A dry run comes
# first; when it would remove or downgrade any installed package, nothing is installed
# and the installer stops, naming them.
apt_install() {
  local target=()
  if [ "${1:-}" = -t ]; then target=(-t "$2"); shift 2; fi
  local missing=()
  mapfile -t missing < <(deb_missing "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$apt_lists_stale" = 0 ] || apt_update
  local args=(--no-install-recommends "${target[@]}" "${missing[@]}")
  local what="apt-get install${target[*]:+ ${target[*]}} ${missing[*]}"
  local attempt plan problems out
  for attempt in first retry; do
    # Without -y: with it apt would refuse to plan a downgrade at all, rather than show it.
    if ! plan=$(apt-get -s install "${args[@]}" 2>&1); then
      if [ "$attempt" = first ] && [ "$apt_lists_read" = 0 ]; then apt_update; continue; fi
      printf '%s\n' "$plan" >&2
      die "$what: apt cannot make a plan"
    fi
    problems=$(apt_plan_problems <<<"$plan")
    if [ -n "$problems" ]; then
      local lines
      mapfile -t lines <<<"$problems"
      printf '  %s\n' "${lines[@]}" >&2
      die "$what would remove or downgrade the installed packages above; nothing was installed"
    fi
    log "$what"
    # --no-remove: apt itself refuses too, should the plan change between the two runs.
    if out=$(apt-get install -y -qq --no-remove "${apt_wait[@]}" "${args[@]}" 2>&1); then
      return 0
    fi
    # Lists older than the mirror name files that are gone: read them anew, plan again.
    if [ "$attempt" = first ] && [ "$apt_lists_read" = 0 ]; then apt_update; continue; fi
    printf '%s\n' "$out" >&2
    die "$what failed"
  done
}

# ensure_bullseye_suite: Debian's bullseye suite as a source (for CPython 2.7 and Caffe),
# pinned at priority 100, so that nothing of the machine's own release is replaced and
# only what is asked for with -t bullseye comes from it.
ensure_bullseye_suite() {
  local sources=/etc/apt/sources.list.d/netfit-bullseye.sources
  local pin=/etc/apt/preferences.d/netfit-bullseye
  if [ ! -f "$sources" ]; then
    # The mirror this machine already uses for its own release.
    local uri
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=$(awk '$1=="deb" && $3 ~ /^bookworm$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    [ -n "$uri" ] || die "cannot find the Debian mirror of this machine"
    log "adding the bullseye suite"
    cat >"$sources" <<SRC
Types: deb deb-src
URIs: $uri
Suites: bullseye
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt_lists_stale=1
  fi
  if [ ! -f "$pin" ]; then
    cat >"$pin" <<PIN
Package: *
Pin: release n=bullseye
Pin-Priority: 100
PIN
  fi
}

# apt_source PKG/SUITE DIR: unpacks Debian's source package into DIR/tree.
apt_source() {
  local pkg=$1 dir=$2 out
  rm -rf "$dir"
  mkdir -p "$dir"
  log "${pkg%%/*}: fetching the source package"
  if ! out=$(cd "$dir" && apt-get source -qq --download-only -o APT::Sandbox::User=root "$pkg" 2>&1); then
    # The lists name source files by version: old lists may name files that are gone.
    [ "$apt_lists_read" = 0 ] || { printf '%s\n' "$out" >&2; die "apt-get source $pkg failed"; }
    apt_update
    out=$(cd "$dir" && apt-get source -qq --download-only -o APT::Sandbox::User=root "$pkg" 2>&1) ||
      { printf '%s\n' "$out" >&2; die "apt-get source $pkg failed"; }
  fi
  # (dpkg-source cannot check the signature: no Debian developer keys here; apt has
  # checked the files against the signed Sources list.)
  run_step "${pkg%%/*}: unpacking" "${pkg%%/*}-unpack" status_dpkg_source \
    dpkg-source -x "$dir"/*.dsc "$dir/tree"
}

# --- Caffe's BLAS -------------------------------------------------------------------------
# blas_kind PATH: what a libblas.so.3 or liblapack.so.3 of Debian's BLAS packages is, by the
# folder that they install it into.
blas_kind() {
  local dir
  dir=$(basename "$(dirname "$1")")
  case $dir in
    openblas-openmp) echo "OpenBLAS, its OpenMP build" ;;
    openblas-*) echo "OpenBLAS, its ${dir#openblas-} build" ;;
    blas|lapack) echo "the reference implementation, unoptimized" ;;
    blis-*) echo "BLIS" ;;
    atlas) echo "ATLAS" ;;
    *) echo "not one that Debian's BLAS packages install" ;;
  esac
}

# OpenBLAS's OpenMP build (libopenblas0-openmp), whose libblas.so.3 libcaffe loads through
# its runpath. Its libblas.so.3 loads the libopenblas.so.0 of its own folder ($ORIGIN), and
# OpenCV's liblapack.so.3, loaded after it, binds to that one: one OpenBLAS in the process,
# whose threads are the OpenMP threads of oneDNN (libgomp's), not a second pool of OpenBLAS's
# own that would spin beside them. (Set on first use: gcc, which names the multiarch
# folder, may not be installed yet when an installer starts.)
openblas_openmp_dir=${openblas_openmp_dir:-}
openblas_openmp_known() {
  [ -n "$openblas_openmp_dir" ] ||
    openblas_openmp_dir=/usr/lib/$(gcc -print-multiarch)/openblas-openmp
}

# blas_alternative LIB: "STATUS VALUE" of the alternative of Debian's that resolves LIB
# (libblas.so.3, liblapack.so.3) on this machine, or nothing when none is registered.
blas_alternative() {
  local query
  query=$(update-alternatives --query "$1-$(gcc -print-multiarch)" 2>/dev/null) || return 0
  awk '$1 == "Status:" {s = $2} $1 == "Value:" {v = $2} END {print s, v}' <<<"$query"
}

# caffe_blas_runpath STATUS VALUE: the folder that libcaffe's runpath gives its
# libblas.so.3, from the state of libblas.so.3's alternative: OpenBLAS's OpenMP build, or
# nothing when the alternative was set by hand to a BLAS that is not OpenBLAS (that choice
# is left as it is: libcaffe then loads what the alternative gives) or the OpenMP build is
# not installed. A runpath, not an rpath: LD_LIBRARY_PATH still chooses another BLAS for
# one process.
caffe_blas_runpath() {
  local state=$1 value=${2:-}
  openblas_openmp_known
  [ -f "$openblas_openmp_dir/libblas.so.3" ] || return 0
  if [ "$state" = manual ] && [[ $(blas_kind "$value") != OpenBLAS* ]]; then
    return 0
  fi
  echo "$openblas_openmp_dir"
}

# blas_report: which libblas.so.3 and liblapack.so.3 libcaffe loads, and why. OpenBLAS's
# pthread build registers itself at the highest priority, so the alternatives in auto
# mode select it for every program; libcaffe's runpath takes the OpenMP build for Caffe
# (caffe_blas_runpath). An alternative set by hand (manual mode) is left as it is and
# reported.
blas_report() {
  local state value runpath name lib by_hand
  openblas_openmp_known
  name="libblas.so.3-$(gcc -print-multiarch)"
  read -r state value < <(blas_alternative libblas.so.3; echo)
  runpath=$(caffe_blas_runpath "$state" "$value")
  by_hand="chosen by hand with update-alternatives, left as it is ('update-alternatives --auto $name' selects the one of highest priority)"
  if [ -n "$runpath" ]; then
    log "Caffe's libblas.so.3: $runpath/libblas.so.3 ($(blas_kind "$runpath/libblas.so.3"):" \
        "libcaffe's runpath, so that OpenBLAS runs on oneDNN's OpenMP threads)"
    if [ -z "$state" ]; then
      log "the system's libblas.so.3: no alternative $name is registered"
    elif [ "$state" = manual ]; then
      log "the system's libblas.so.3: $value ($(blas_kind "$value")); $by_hand; Caffe takes" \
          "OpenBLAS's OpenMP build all the same"
    else
      log "the system's libblas.so.3: $value ($(blas_kind "$value"); update-alternatives," \
          "auto), for every other program; for one process, LD_LIBRARY_PATH=FOLDER gives Caffe" \
          "the libblas.so.3 of FOLDER instead"
    fi
  elif [ -z "$state" ]; then
    log "Caffe's libblas.so.3: no alternative $name is registered, and OpenBLAS's OpenMP" \
        "build is not in $openblas_openmp_dir"
  elif [ "$state" = manual ]; then
    log "Caffe's libblas.so.3: $value ($(blas_kind "$value")); $by_hand: libcaffe gets no" \
        "runpath to OpenBLAS's OpenMP build"
  else
    log "Caffe's libblas.so.3: $value ($(blas_kind "$value"); update-alternatives, auto):" \
        "OpenBLAS's OpenMP build is not in $openblas_openmp_dir (libopenblas0-openmp)"
  fi

  lib=liblapack.so.3
  name="$lib-$(gcc -print-multiarch)"
  read -r state value < <(blas_alternative "$lib"; echo)
  if [ -z "$state" ]; then
    log "Caffe's $lib: no alternative $name is registered"
    return 0
  fi
  local how="update-alternatives, auto"
  [ "$state" != manual ] || how="chosen by hand with update-alternatives, left as it is"
  local on=
  if [ -n "$runpath" ] && [[ $(blas_kind "$value") == OpenBLAS* ]]; then
    on=", on the libopenblas.so.0 of OpenBLAS's OpenMP build, which libblas.so.3 loads first"
  fi
  log "Caffe's $lib: $value ($(blas_kind "$value"); $how)$on"
}

# --- patches to a source tree -------------------------------------------------------------

# sorted_patches DIR: the files DIR/*.patch, one a line, in the same order on every machine.
# (Not quilt's series nor dpkg-source's debian/patches: the tree is unpacked afresh for each
# build, so their applied-state buys nothing, and a patch is added by adding its file.)
sorted_patches() {
  find "$1" -maxdepth 1 -name '*.patch' -type f 2>/dev/null | LC_ALL=C sort
}

# patch_stamp PATCH...: one line per patch, its name and the sha256 of its contents, for a
# build stamp that changes when a patch is added, changed or removed.
patch_stamp() {
  local p
  for p in "$@"; do
    echo "patch $(basename "$p") $(sha256sum <"$p" | cut -d' ' -f1)"
  done
}

# apply_patches TREE PATCH...: applies each patch in turn with `patch -p1` at the top of
# TREE; one that does not apply stops the installer, with patch's own account of it. No
# backup files: a hunk that applies at an offset would otherwise leave FILE.orig in the
# tree, and from there in what is installed.
apply_patches() {
  local tree=$1 p plog; shift
  mkdir -p "$step_log_dir"
  for p in "$@"; do
    log "applying ${p#"$top"/}"
    plog="$step_log_dir/patch-$(basename "$p" .patch).log"
    patch -p1 --forward --batch --no-backup-if-mismatch -d "$tree" -i "$p" >"$plog" 2>&1 ||
      { cat "$plog" >&2; die "$(basename "$p") does not apply to $tree"; }
  done
}

# The project's own source files for a source package's tree: each folder DIR/*/ mirrors
# the tree (DIR/onednn/src/caffe/layers/x.cpp is the tree's src/caffe/layers/x.cpp).
# overlay_files DIR: every such file, as FOLDER/PATH, one a line, in the same order on
# every machine.
overlay_files() {
  (cd "$1" 2>/dev/null && find . -mindepth 2 -type f | sed 's@^\./@@' | LC_ALL=C sort)
}

# overlay_stamp DIR: one line per file of overlay_files, its name and the sha256 of its
# contents, for a build stamp that changes when a file is added, changed or removed.
overlay_stamp() {
  local f
  while read -r f; do
    echo "file $f $(sha256sum <"$1/$f" | cut -d' ' -f1)"
  done < <(overlay_files "$1")
}

# apply_overlay TREE DIR: copies the files of overlay_files DIR to their places in TREE.
# They are new files: one that would replace a file of the tree stops the installer (a
# change to the tree's own files is a patch).
apply_overlay() {
  local tree=$1 dir=$2 f dest
  while read -r f; do
    dest="$tree/${f#*/}"
    [ ! -e "$dest" ] || die "${dir#"$top"/}/$f would replace ${dest#"$tree"/} of the tree"
    mkdir -p "$(dirname "$dest")"
    cp "$dir/$f" "$dest"
  done < <(overlay_files "$dir")
  log "copied $(overlay_files "$dir" | wc -l) files of ${dir#"$top"/} into the tree"
}

# --- long steps with progress -------------------------------------------------------------
step_pid=

# Ends a running step's whole process group when the installer stops early (Ctrl-C, a
# signal): a step runs in a session of its own, out of reach of the terminal's signals.
stop_step() {
  if [ -n "$step_pid" ]; then
    kill -TERM -- "-$step_pid" 2>/dev/null || true
    step_pid=
  fi
}
trap stop_step EXIT
trap 'stop_step; exit 130' INT
trap 'stop_step; exit 143' TERM

# run_step LABEL NAME STATUS COMMAND...: runs COMMAND (a program, not a shell function)
# with all its output in .deps/logs/NAME.log. Meanwhile it prints "LABEL: <STATUS>" when
# what `STATUS LOGFILE` prints changes (at most once a second), and at least every four
# seconds. When COMMAND fails, the installer shows what `STATUS_failure LOGFILE` picks
# out of the log, if the caller defines it, else the log's last lines, and stops.
run_step() {
  local label=$1 name=$2 status=$3; shift 3
  local logfile="$step_log_dir/$name.log" t0=$SECONDS
  mkdir -p "$step_log_dir"
  # exec: $! is then the step itself, the leader of its session and process group (the
  # background subshell would otherwise fork once more, as it has the traps to keep).
  (exec setsid "$@" >"$logfile" 2>&1 </dev/null) &
  step_pid=$!
  local shown=$SECONDS last='' now line rc=0
  while kill -0 "$step_pid" 2>/dev/null; do
    sleep 0.5
    now=$SECONDS
    line=$("$status" "$logfile" 2>/dev/null || true)
    if { [ -n "$line" ] && [ "$line" != "$last" ] && [ $(( now - shown )) -ge 1 ]; } ||
       [ $(( now - shown )) -ge 4 ]; then
      log "$label: ${line:-working} ($(since "$t0"))"
      last=$line
      shown=$now
    fi
  done
  wait "$step_pid" || rc=$?
  step_pid=
  if [ "$rc" -ne 0 ]; then
    if declare -F "${status}_failure" >/dev/null; then
      log "$label failed (exit status $rc) after $(since "$t0"); from ${logfile#"$top"/}:"
      "${status}_failure" "$logfile" | cut -c1-400 >&2 || true
    else
      log "$label failed (exit status $rc) after $(since "$t0"); the end of ${logfile#"$top"/}:"
      tail -n 40 "$logfile" | cut -c1-400 >&2
    fi
    die "$label failed; its whole output is in $logfile"
  fi
  log "$label: done in $(since "$t0")"
}

# Status readers for run_step: each prints one short line about how far the step is.
status_last_line() {
  tail -n 20 "$1" | grep -v '^[[:space:]]*$' | tail -n 1 | cut -c1-120
}

# dpkg-source's account of what it unpacks or patches.
status_dpkg_source() {
  grep '^dpkg-source: info: ' "$1" | tail -n 1 | sed 's/^dpkg-source: info: //' | cut -c1-100
}

# pip's own progress as it writes it without a terminal: packages collected so far, and
# what it is doing now (downloading a file, with its size; building; installing).
status_pip() {
  local collected now
  collected=$(grep -c '^Collecting ' "$1" || true)
  now=$(grep -E '^ *(Collecting|Downloading|Using cached|Processing|Building wheel|Running setup.py|Installing collected|Successfully installed)' "$1" |
        tail -n 1 | sed -E 's/^ +//; s/^(Installing collected packages|Successfully installed): (.*)$/\1 (\2)/' | cut -c1-100)
  [ -n "$now" ] || return 0
  echo "$collected collected; $now"
}

# py27_install REQ...: pip installs those of REQ that .py27 does not satisfy yet, with
# progress.
py27_install() {
  local listed missing=()
  # A command substitution, not a process one: a pin that py27_missing refuses stops the
  # installer here.
  listed=$(py27_missing "$@") || exit 1
  [ -n "$listed" ] || return 0
  mapfile -t missing <<<"$listed"
  [ -x "$py27_dir/bin/pip" ] || die "$py27_dir is missing: run scripts/bootstrap first"
  log "pip install ${missing[*]}"
  run_step "pip" "pip-${installer}" status_pip \
    "$py27_dir/bin/pip" install --no-warn-script-location --no-python-version-warning \
    --disable-pip-version-check --prefer-binary "${missing[@]}"
}
