#!/usr/bin/env bash
# Prepares a fresh Debian 12/13 machine for building and testing zonix; safe to run again.
#  - Debian packages: compiler tool chain, GoogleTest, Google Benchmark
#  - .venv (Python 3.10) with NumPy, pybind11, scikit-build-core, pytest, cmake, ninja
#  - GEOS >= 3.12: the system's when new enough, else built once from Debian trixie's
#    source package into a cache prefix outside the repository.
# Writes the GEOS prefix to build/geos-prefix for the Makefile.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${ZONIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zonix}
geos_version=3.13.1
geos_prefix_cache="$cache/geos-$geos_version"
# Changes whenever the way GEOS is built changes, so that an older cached build is redone.
geos_recipe="release-origin-rpath-2"
mkdir -p "$repo/build"

say() { printf 'setup: %s\n' "$*" >&2; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    die "need root (or sudo) to run: $*"; fi
}

# ---- Debian packages -------------------------------------------------------
packages=(build-essential libgtest-dev libgmock-dev libbenchmark-dev pkg-config
          bzip2 ca-certificates xz-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get install -y --no-install-recommends "${missing[@]}" ||
    { as_root apt-get update && as_root apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

# ---- Python 3.10 virtualenv ------------------------------------------------
find_python310() {
  local candidates=()
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    prefix=$(pyenv prefix 3.10 2>/dev/null | head -n 1 || true)
    [ -n "$prefix" ] && candidates+=("$prefix/bin/python3.10")
  fi
  candidates+=("$(PYENV_VERSION=3.10 command -v python3.10 2>/dev/null || true)")
  local c
  for c in "${candidates[@]}"; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    if PYENV_VERSION=3.10 "$c" -c 'import sys, venv; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

venv="$repo/.venv"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
  py=$(find_python310) || die "python3.10 not found: install Python 3.10 (with pyenv: 'pyenv install 3.10') so that 'python3.10' or 'pyenv prefix 3.10' finds it"
  say "creating .venv with $py"
  rm -rf "$venv"
  PYENV_VERSION=3.10 "$py" -m venv "$venv"
fi

requirements="$repo/scripts/requirements-dev.txt"
stamp="$venv/.requirements.sha"
want=$(sha256sum "$requirements" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  say "installing Python packages into .venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
  "$venv/bin/python" -m pip install --quiet -r "$requirements"
  echo "$want" > "$stamp"
fi

# ---- GEOS >= 3.12 ----------------------------------------------------------
version_ok() {  # version_ok 3.13.1 -> true when >= 3.12
  local major minor
  IFS=. read -r major minor _ <<<"$1"
  [ "${major:-0}" -gt 3 ] || { [ "${major:-0}" -eq 3 ] && [ "${minor:-0}" -ge 12 ]; }
}

geos_prefix=""
if command -v geos-config >/dev/null 2>&1 && version_ok "$(geos-config --version)"; then
  geos_prefix=$(geos-config --prefix)
  say "using system GEOS $(geos-config --version)"
else
  # Checkouts sharing the cache take turns: one builds, the others wait and then reuse its build.
  mkdir -p "$cache"
  exec 9>"$cache/geos.lock"
  flock 9
  if [ "$(cat "$geos_prefix_cache/.complete" 2>/dev/null)" = "$geos_recipe" ]; then
    geos_prefix="$geos_prefix_cache"
    say "using cached GEOS $geos_version in $geos_prefix"
  else
    candidate=$(apt-cache policy libgeos-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
    if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && version_ok "${candidate%%-*}"; then
      say "installing libgeos-dev $candidate"
      DEBIAN_FRONTEND=noninteractive as_root apt-get install -y --no-install-recommends libgeos-dev
      geos_prefix=$(geos-config --prefix)
    else
      say "building GEOS $geos_version from Debian trixie's source package (about 4 minutes)"
      work="$cache/geos-build"
      rm -rf "$work"; mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
      mirror=""
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        mirror=$(awk '/^URIs:/ {print $2; exit}' "$f"); [ -n "$mirror" ] && break
      done
      if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
        mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' /etc/apt/sources.list)
      fi
      [ -n "$mirror" ] || die "no Debian mirror found in /etc/apt/sources.list(.d)"
      cat > "$work/sources/trixie-src.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
      apt_private=(-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$work/sources"
                   -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
      apt-get "${apt_private[@]}" update >/dev/null
      (cd "$work/src" && apt-get "${apt_private[@]}" source --download-only "geos=$geos_version-1" >/dev/null 2>&1 ||
                         apt-get "${apt_private[@]}" source --download-only geos >/dev/null)
      tarball=$(ls "$work/src"/geos_"$geos_version".orig.tar.* 2>/dev/null | head -n 1)
      [ -n "$tarball" ] || die "GEOS $geos_version source not found after apt-get source"
      tar -xf "$tarball" -C "$work/src"
      cmake_bin="$venv/bin/cmake"
      "$cmake_bin" -S "$work/src/geos-$geos_version" -B "$work/build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF \
        -DCMAKE_INSTALL_PREFIX="$geos_prefix_cache" -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_INSTALL_RPATH='$ORIGIN' >/dev/null
      "$cmake_bin" --build "$work/build" -j "$(nproc)" >/dev/null
      rm -rf "$geos_prefix_cache"
      "$cmake_bin" --install "$work/build" >/dev/null
      # Only a finished install counts as cached; an interrupted build starts over next time.
      echo "$geos_recipe" > "$geos_prefix_cache/.complete"
      rm -rf "$work"
      geos_prefix="$geos_prefix_cache"
    fi
  fi
fi
echo "$geos_prefix" > "$repo/build/geos-prefix"
say "GEOS $("$geos_prefix/bin/geos-config" --version) at $geos_prefix"
