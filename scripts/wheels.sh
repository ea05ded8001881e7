#!/usr/bin/env bash
# Release wheels into dist/wheels: cp312 and cp313 for x86-64 and, when
# Python 3.13 is there to drive the cross build, cp313 for aarch64, each
# tagged manylinux_2_17 (manylinux2014) by auditwheel. libstdc++ is linked
# statically, with python/wheel/glibc_compat.c standing in for the glibc
# symbols newer than 2.17 that it and the package's threads refer to. The
# x86-64 wheels are the ones setup.sh builds and the suites run, which are
# linked that way already; the aarch64 one is the one `make test-aarch64`
# built and tested, unless the sources changed since. Each x86-64 wheel then
# runs the smoke cast in fresh environments (NumPy 2.x, and NumPy 1.26 for
# cp312), side by side; the aarch64 one is checked by `make test-aarch64`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
bash scripts/setup.sh
source scripts/pythons.sh

dist_tools
tools=.venv/dist-tools
export PATH="$PWD/$tools/bin:$PATH"

out=dist/wheels
work=build/wheels
rm -rf "$out" "$work"
mkdir -p "$out" "$work"
version=$("$PY312" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')

# repair WHEEL ARCH: the lowest manylinux tag the wheel allows, which must be
# manylinux_2_17, then what auditwheel sees in the repaired wheel.
repair() {
  local wheel=$1 arch=$2 repaired
  auditwheel repair --plat auto -w "$out" "$wheel" >"$work/repair.log" 2>&1 || { cat "$work/repair.log"; return 1; }
  repaired=$(ls "$out"/"$(basename "$wheel" | cut -d- -f1-4)"-*"_$arch.whl")
  case "$repaired" in
    *manylinux_2_17_"$arch"*) ;;
    *) echo "error: $(basename "$repaired") is not a manylinux_2_17 wheel" >&2; return 1 ;;
  esac
  echo "== auditwheel show $(basename "$repaired")"
  auditwheel show "$repaired" 2>&1 | grep -v '^INFO:' | sed 's/^/   /'
}

tags=(py312)
[ -n "$PY313" ] && tags+=(py313)
for tag in "${tags[@]}"; do
  echo "== x86-64 wheel, $tag"
  repair "$(ls dist/"$tag"/quellon-*.whl)" x86_64
done
if [ -n "$PY313" ]; then
  echo "== aarch64 wheel, py313 (cross-compiled)"
  repair "$(bash scripts/build_aarch64_wheel.sh)" aarch64
fi

# smoke NAME PYTHON WHEEL PIP-ARGS...: a fresh environment with the wheel,
# started in the background; its output goes to build/wheels/NAME.out.
names=()
pids=()
smoke() {
  local name=$1 python=$2 wheel=$3; shift 3
  {
    "$python" -m venv "$work/$name"
    "$work/$name/bin/python" -m pip install -q "$wheel" "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; exit 1; }
    (cd "$work" && "$PWD/$name/bin/python" "$OLDPWD/scripts/wheel_smoke.py" "$version")
  } >"$work/$name.out" 2>&1 &
  names+=("$name")
  pids+=($!)
}
echo "== smoke casts in fresh environments"
wheel312=$(ls "$out"/quellon-"$version"-cp312-cp312-*_x86_64.whl)
smoke smoke-py312 "$PY312" "$wheel312"
smoke smoke-py312-np1 "$PY312" "$wheel312" "numpy==1.26.*"
if [ -n "$PY313" ]; then
  smoke smoke-py313 "$PY313" "$(ls "$out"/quellon-"$version"-cp313-cp313-*_x86_64.whl)"
fi
status=0
for i in "${!names[@]}"; do
  wait "${pids[$i]}" || { status=1; echo "FAILED: ${names[$i]}"; }
  cat "$work/${names[$i]}.out"
done
[ "$status" = 0 ]
ls -l "$out" | sed 's/^/   /'
