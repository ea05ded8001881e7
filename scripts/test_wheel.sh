#!/usr/bin/env bash
# The wheel as users get it: `pip wheel .` with build isolation (build tools
# from the package index, nothing from our environments, none of our build
# settings), installed into new environments of Python 3.12 with NumPy 1.26
# and 2.x and Python 3.13 with NumPy 2.x, each running a smoke cast. The
# cp313 wheel is the one setup.sh built from the same sources.
#
# The isolated build runs in the main tree (build/py312, which setup.sh has
# just brought up to date), saved first and put back as it was afterwards:
# the new build environment makes scikit-build-core configure it afresh, and
# Ninja compiles again every unit whose command differs (the extension's own
# units, against the isolated environment's NumPy headers), and links as a
# user's build does. The core's units have the same commands in both builds,
# so their objects are taken as they are instead of being compiled twice.
# (`make test-sdist` builds everything from nothing, from the sdist.)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/pythons.sh
# The build sees what a user's shell offers: none of our environments.
PATH=$(tr ':' '\n' <<<"$PATH" | grep -v "^$PWD/\.venv/" | paste -sd: -)

work=build/wheel-check
rm -rf "$work"
mkdir -p "$work"
version=$("$PY312" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')
[ -f "$main_tree/.quellon-wheel" ] || { echo "error: $main_tree is not set up (scripts/setup.sh)" >&2; exit 1; }

# smoke NAME PYTHON WHEEL PIP-ARGS...: a new environment with the wheel and the
# given extra requirements, then the smoke cast from outside the source tree.
smoke() {
  local name=$1 python=$2 wheel=$3; shift 3
  local venv="$work/$name"
  "$python" -m venv "$venv"
  quietly "$work/$name-install.log" "$venv/bin/python" -m pip install "$wheel" "$@"
  (cd "$work" && "$PWD/$name/bin/python" "$OLDPWD/scripts/wheel_smoke.py" "$version")
}

# The cp313 wheel's environment is made while the cp312 one builds.
if [ -n "$PY313" ]; then
  wheel313=$(ls dist/py313/quellon-"$version"-cp313-cp313-linux_x86_64.whl)
  smoke py313 "$PY313" "$wheel313" >"$work/py313.out" 2>&1 &
  smoke313=$!
fi

echo "== wheel: pip wheel . (Python 3.12, isolated build)"
saved=$main_tree.saved
rm -rf "$saved"
cp -a "$main_tree" "$saved"
# Put back on any exit; a tree left as this build made it has no stamp, so
# that setup.sh builds it again.
trap 'rm -rf "$main_tree" && mv "$saved" "$main_tree"' EXIT
rm -f "$main_tree/.quellon-wheel"
"$PY312" -m venv "$work/py312"
quietly "$work/build.log" "$work/py312/bin/python" -m pip wheel --no-deps \
  -C build-dir="$main_tree" -w "$work/dist" .
rm -rf "$main_tree"
mv "$saved" "$main_tree"
trap - EXIT
wheel312=$(ls "$work"/dist/quellon-*.whl)
case "$(basename "$wheel312")" in
  "quellon-$version-cp312-cp312-linux_x86_64.whl") ;;
  *) echo "error: unexpected wheel name $(basename "$wheel312")" >&2; exit 1 ;;
esac

echo "== wheel: smoke casts in fresh environments"
quietly "$work/py312-install.log" "$work/py312/bin/python" -m pip install "$wheel312"
smoke py312-np1 "$PY312" "$wheel312" "numpy==1.26.*" >"$work/py312-np1.out" 2>&1 &
smoke_np1=$!
(cd "$work" && "$PWD/py312/bin/python" "$OLDPWD/scripts/wheel_smoke.py" "$version")
status=0
wait "$smoke_np1" || status=1
cat "$work/py312-np1.out"
if [ -n "$PY313" ]; then
  wait "$smoke313" || status=1
  cat "$work/py313.out"
fi
[ "$status" = 0 ] || { echo "error: a smoke cast failed" >&2; exit 1; }
for wheel in "$wheel312" ${wheel313:-}; do
  echo "   $(basename "$wheel"): $(stat -c %s "$wheel") bytes"
done
