#!/usr/bin/env bash
# Checks the wheel in dist/ the way a user without GEOS gets it: installed with zonix[io] into a
# fresh virtualenv, with an empty home and cache and no library path, it must load the GEOS it
# carries, report its version, and write the same sample table, byte for byte, as the source
# build in .venv. Run by `make wheel-test` after `make wheel` and `make python`.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
say() { printf 'check_wheel: %s\n' "$*" >&2; }
die() { printf 'check_wheel: FAILED: %s\n' "$*" >&2; exit 1; }

shopt -s nullglob
wheels=("$repo"/dist/zonix-*-manylinux_*.whl)
[ ${#wheels[@]} -eq 1 ] || die "expected one manylinux wheel in dist/, found ${#wheels[@]}: run 'make wheel'"
wheel=${wheels[0]}
sdists=("$repo"/dist/zonix-*.tar.gz)
[ ${#sdists[@]} -eq 1 ] || die "expected one source distribution in dist/, found ${#sdists[@]}"
[ -x "$repo/.venv/bin/zonix" ] || die ".venv/bin/zonix missing: run 'make python'"

# pip's cache is looked up before HOME moves, so the io extra installs from it.
pip_cache=$("$repo/.venv/bin/python" -m pip cache dir 2>/dev/null || true)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zonix-wheel-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"

# The environment every step below runs in: nothing points at a GEOS or at the build cache.
sterile=(env -u LD_LIBRARY_PATH -u LD_PRELOAD -u CMAKE_PREFIX_PATH -u GEOS_CONFIG -u PYTHONPATH
         HOME="$tmp/home" XDG_CACHE_HOME="$tmp/home/.cache" ZONIX_CACHE="$tmp/home/.cache/zonix"
         ${pip_cache:+PIP_CACHE_DIR="$pip_cache"})

# ---- the source distribution holds what a build from it needs ---------------------------------
listing=$(tar -tzf "${sdists[0]}")
for needed in CMakeLists.txt pyproject.toml README.md src/CMakeLists.txt python/_zonix/CMakeLists.txt \
              python/_zonix/module.cpp python/zonix/__init__.py; do
  grep -qx "zonix-[^/]*/$needed" <<<"$listing" || die "sdist lacks $needed"
done

# ---- no path of the build machine in the wheel's libraries --------------------------------------
mkdir "$tmp/unpacked"
"$repo/.venv/bin/python" -m zipfile -e "$wheel" "$tmp/unpacked"
libs=$(find "$tmp/unpacked" -name '*.so*' -type f)
[ -n "$(find "$tmp/unpacked/zonix.libs" -name 'libgeos_c-*.so*' 2>/dev/null)" ] || die "no libgeos_c in zonix.libs"
[ -n "$(find "$tmp/unpacked/zonix.libs" -name 'libgeos-*.so*' 2>/dev/null)" ] || die "no libgeos in zonix.libs"
for lib in $libs; do
  while read -r path; do
    case "$path" in
      '$ORIGIN'|'$ORIGIN/'*) ;;
      *) die "${lib#"$tmp"/unpacked/} has rpath entry '$path' outside the wheel" ;;
    esac
  done < <(readelf -d "$lib" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n')
done

# Nor as text: a private GEOS prefix of this machine (the setup's cache) must not stand anywhere in
# the wheel, not even in a string table that no rpath uses.
geos_prefix=$(cat "$repo/build/geos-prefix" 2>/dev/null || true)
case "$geos_prefix" in
  ''|/usr|/usr/*) ;;
  *) if grep -rlF "$geos_prefix" "$tmp/unpacked" >"$tmp/mentions"; then
       die "the wheel names the build machine's GEOS prefix $geos_prefix in: $(sed "s|$tmp/unpacked/||" "$tmp/mentions" | tr '\n' ' ')"
     fi ;;
esac

# ---- install into a fresh virtualenv --------------------------------------------------------------
say "installing $(basename "$wheel")[io] into a fresh virtualenv"
"${sterile[@]}" "$repo/.venv/bin/python" -m venv "$tmp/venv"
"${sterile[@]}" "$tmp/venv/bin/python" -m pip install --quiet "$wheel[io]"
site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
module=$(ls "$site"/_zonix.*.so)

# The loader resolves GEOS inside the wheel's folder: ldd, and the libraries mapped after import.
while read -r name arrow target _; do
  case "$name" in libgeos*)
    case "$target" in "$site/zonix.libs/"*) ;; *) die "$name resolves to '$target', not into zonix.libs" ;; esac ;;
  esac
done < <("${sterile[@]}" ldd "$module")
mapped=$(cd "$tmp" && "${sterile[@]}" "$tmp/venv/bin/python" -c \
  'import _zonix; print("\n".join(sorted({l.split()[-1] for l in open("/proc/self/maps") if "libgeos" in l})))')
grep -q "^$site/zonix.libs/libgeos_c-" <<<"$mapped" || die "_zonix did not load zonix.libs' libgeos_c: $mapped"
while read -r path; do
  case "$path" in "$tmp/venv/"*) ;; *) die "a GEOS outside the virtualenv was loaded: $path" ;; esac
done <<<"$mapped"

# ---- the installed command ----------------------------------------------------------------------------
version=$(cd "$tmp" && "${sterile[@]}" "$tmp/venv/bin/zonix" --version)
expected="zonix $("$repo/.venv/bin/python" -c 'import _zonix; print(_zonix.__version__)')"
[ "$version" = "$expected" ] || die "zonix --version printed '$version', the source build '$expected'"

sample="$repo/data/sample"
job=(-r "dem=$sample/elevation.tif" -w "pop=$sample/population.tif" -v "$sample/basins.gpkg"
     -s count -s "mean(dem)" -s "max(dem)" -s "quantile(dem,q=0.9)" -s "weighted_mean(dem,pop)"
     -s "weighted_sum(dem,pop)" -s "frac(dem)" --include-col id --include-col name)
(cd "$tmp" && "${sterile[@]}" "$tmp/venv/bin/zonix" "${job[@]}" -o "$tmp/wheel.csv")
(cd "$tmp" && "$repo/.venv/bin/zonix" "${job[@]}" -o "$tmp/source.csv")
[ "$(wc -l <"$tmp/source.csv")" -gt 1 ] || die "the source build wrote no rows"
if ! cmp -s "$tmp/source.csv" "$tmp/wheel.csv"; then
  diff "$tmp/source.csv" "$tmp/wheel.csv" | head -n 20 >&2 || true
  die "the wheel's table differs from the source build's"
fi
say "ok: $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB), $version, $(($(wc -l <"$tmp/wheel.csv") - 1)) rows equal to the source build's"
