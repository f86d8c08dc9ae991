# Sourced by run_study.sh and run_tests.sh: installs the system packages a build needs when they are
# missing (apt, with sudo when not root), creates the project's virtual environment .venv in the checkout
# and puts it first on PATH, and defines the install steps both commands share. Nothing is installed into
# the interpreter it starts from: Debian's own python3 is externally managed and pip refuses it.
#
#   QUARVO_PYTHON   the interpreter the environment is created from (default: python3 on PATH)
#   QUARVO_VENV     where the environment lives (default: .venv in the checkout)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base_python=${QUARVO_PYTHON:-python3}
venv=${QUARVO_VENV:-$root/.venv}

say() { echo "[quarvo set-up] $*" >&2; }

# apt_install PACKAGE...: installs the packages through apt (sudo when not root), updating the lists once.
apt_updated=""
apt_install() {
  [ $# -gt 0 ] || return 0
  if ! command -v apt-get >/dev/null; then
    say "missing: $* (no apt-get here: install them with this system's package manager)"
    return 1
  fi
  local sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  say "installing system packages: $*"
  if [ -z "$apt_updated" ]; then
    $sudo_cmd apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "$@" >&2
}

# apt_package_exists NAME: whether apt knows the package (for version-specific names like python3.11-venv).
apt_package_exists() { command -v apt-cache >/dev/null && [ -n "$(apt-cache policy "$1" 2>/dev/null)" ]; }

# need_system_packages [gtest]: a C++ compiler with OpenMP, venv support and headers for the interpreter;
# with "gtest", also GoogleTest and objdump for the native suite and the ISA-isolation tests.
need_system_packages() {
  local missing=()
  if ! command -v "$base_python" >/dev/null; then
    missing+=(python3)
    base_python=python3
  fi
  if ! printf '#include <omp.h>\nint main() { return omp_get_max_threads() < 1; }\n' |
       "${CXX:-g++}" -fopenmp -x c++ - -o /dev/null 2>/dev/null; then
    missing+=(g++ libgomp1)
  fi
  if [ "${1:-}" = gtest ]; then
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    command -v objdump >/dev/null || missing+=(binutils)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    apt_install "${missing[@]}"
    missing=()
  fi
  # venv support and Python.h, for the interpreter the environment is made from.
  local version
  version=$("$base_python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  if ! "$base_python" -c 'import ensurepip, venv' 2>/dev/null; then
    missing+=(python3-venv)
    if apt_package_exists "python$version-venv"; then missing+=("python$version-venv"); fi
  fi
  if ! "$base_python" -c 'import os, sysconfig, sys
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
    missing+=(python3-dev)
    if apt_package_exists "python$version-dev"; then missing+=("python$version-dev"); fi
  fi
  apt_install "${missing[@]}"
}

# make_venv: creates .venv when it is missing or broken, and puts it first on PATH.
make_venv() {
  if ! "$venv/bin/python" -c 'import pip' 2>/dev/null; then
    say "creating the virtual environment $venv from $("$base_python" -c 'import sys; print(sys.executable, sys.version.split()[0])')"
    rm -rf "$venv"
    "$base_python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  fi
  export VIRTUAL_ENV="$venv"
  export PATH="$venv/bin:$PATH"
  hash -r
}

# pip_deps STAMP REQUIREMENT...: installs the requirements into the environment once; a stamp file keyed on
# the requirements and pyproject.toml skips the step on later runs (pip's own check takes seconds).
pip_deps() {
  local stamp_name=$1
  shift
  local key
  key=$( (printf '%s\n' "$@"; cat "$root/pyproject.toml") | sha256sum | cut -c1-16)
  local stamp="$venv/.quarvo-$stamp_name-$key"
  if [ ! -f "$stamp" ]; then
    say "installing into the environment: $*"
    python -m pip install -q --disable-pip-version-check "$@" || return 1
    rm -f "$venv/.quarvo-$stamp_name-"*
    touch "$stamp"
  fi
}

# Packages the build itself needs: with them in the environment pip builds without isolation, in a
# persistent build directory, so a second install only re-runs what changed.
BUILD_REQUIREMENTS=("scikit-build-core>=0.10" "nanobind>=2.4" "cmake>=3.24" "ninja")

# install_quarvo BUILD_NAME PIP_ARGUMENT...: builds and installs quarvo from the checkout, building in
# build/BUILD_NAME. Shows the build's progress lines (configure steps, ninja's [n/N] lines) on
# standard error and keeps pip's full output in build/BUILD_NAME.log.
install_quarvo() {
  local name=$1
  shift
  mkdir -p "$root/build"
  local log="$root/build/$name.log"
  say "building quarvo in build/$name (full log: build/$name.log)"
  local status=0
  : >"$log"  # emptied before tail starts, so that it never shows the previous build's lines
  (cd "$root" && python -m pip install -v --disable-pip-version-check --no-build-isolation \
     -Cbuild-dir="build/$name" "$@") >>"$log" 2>&1 &
  local pid=$!
  # Follow the log while pip runs; the filter keeps the configure steps and ninja's [n/N] lines.
  tail -n +1 -f --pid="$pid" "$log" 2>/dev/null |
    grep --line-buffered -E '^\s*(\*\*\* |\[[0-9]+/[0-9]+\] |-- Downloading stim|CMake (Error|Warning)|Successfully installed)' |
    sed -u -E -e 's/^\s*/  /' -e 's/^(.{150}).+/\1 .../' >&2 || true
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    say "the build failed (pip exit $status); the end of build/$name.log:"
    tail -n 60 "$log" >&2
    return "$status"
  fi
  local warnings
  warnings=$(grep -c 'warning:' "$log" || true)
  if [ "$warnings" -gt 0 ]; then say "the compiler printed $warnings warnings (see build/$name.log)"; fi
}
