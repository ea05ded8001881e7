#!/usr/bin/env bash
# Creates the virtual environments, installs what the build and the tests
# need, and builds and installs the extension.
#   scripts/setup.sh          everything the tests use: .venv/py312 (NumPy 2.x),
#                             .venv/py312-np1 (NumPy 1.26) and, when Python 3.13
#                             is there, .venv/py313, each with the test tools
#                             and the extras quellon[all]; one wheel per
#                             interpreter, installed in each (the cp312 wheel
#                             serves both NumPy versions)
#   scripts/setup.sh --demo   .venv/py312 with the build tools alone, and the
#                             cp312 wheel installed there
# The core is compiled once, in build/py312: the cp313 modules link its
# libraries, and the C++ tests and the test-only probe module are targets of
# the same tree (built by the scripts that run them). A second run with
# nothing changed builds and installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/pythons.sh

mode=full
case "${1:-}" in
  "") ;;
  --demo) mode=demo ;;
  *) echo "usage: scripts/setup.sh [--demo]" >&2; exit 2 ;;
esac
logs=build/setup
mkdir -p "$logs"

# ---- environments ------------------------------------------------------------
# An environment is made in layers, each installed once and recorded in a
# stamp with its pip arguments and the requirement files. A layer recorded
# with other inputs makes the environment anew: pip adds, it never takes back.
requirements=$(cat requirements/*.txt | sha1sum | cut -d' ' -f1)
mapfile -t extras < <("$PY312" - <<'PYTHON'
# The requirements of quellon[all], with the extras it names expanded.
import re, tomllib
extras = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]
seen, found = set(), []
def expand(name):
    if name not in seen:
        seen.add(name)
        for requirement in extras[name]:
            inner = re.fullmatch(r"quellon\[([^\]]*)\]", requirement.replace(" ", ""))
            if inner:
                for other in inner.group(1).split(","):
                    expand(other)
            else:
                found.append(requirement)
expand("all")
print("\n".join(found))
PYTHON
)
[ "${#extras[@]}" -gt 0 ] || { echo "error: no requirements found for quellon[all] in pyproject.toml" >&2; exit 1; }
np1_pin="numpy==1.26.*"

# layer_args VENV LAYER: sets args to that layer's pip arguments.
layer_args() {
  case "$2" in
    build) args=(-r requirements/build.txt) ;;
    test) args=(-r requirements/test.txt) ;;
    extras) args=("${extras[@]}") ;;
  esac
  # The NumPy 1.26 environment holds its NumPy back in every layer.
  [ "$1" != "$VENV_NP1" ] || args+=("$np1_pin")
}

# layer_want VENV LAYER: what that layer's stamp records.
layer_want() {
  layer_args "$1" "$2"
  echo "${args[*]} $requirements"
}

# renew_venv VENV PYTHON LAYER...: makes VENV anew (with an up-to-date pip
# and no layer) when it is missing, its interpreter changed, or one of these
# layers was installed from other inputs. Each new environment gets a new
# .id, which what is built from it and installed in it records.
renew_venv() {
  local dir=$1 python=$2 layer stamp want stale=0; shift 2
  want="$("$python" --version 2>&1) $python"
  [ -f "$dir/.id" ] && [ -f "$dir/.inputs" ] && [ "$(cat "$dir/.inputs")" = "$want" ] || stale=1
  for layer in "$@"; do
    stamp="$dir/.layer-$layer"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" != "$(layer_want "$dir" "$layer")" ]; then stale=1; fi
  done
  [ "$stale" = 1 ] || return 0
  echo "== creating $dir with $("$python" --version 2>&1)"
  rm -rf "$dir"
  "$python" -m venv "$dir"
  pip_install "$dir/bin/python" --upgrade pip
  cat /proc/sys/kernel/random/uuid >"$dir/.id"
  echo "$want" >"$dir/.inputs"
}

# prepare_venv VENV PYTHON LAYER...: VENV with these layers.
prepare_venv() {
  local dir=$1 python=$2 layer; shift 2
  renew_venv "$dir" "$python" "$@"
  for layer in "$@"; do add_layer "$dir" "$layer"; done
}

# add_layer VENV LAYER: installs the layer unless its stamp says it is there
# (renew_venv has made the environment anew if the stamp differs).
add_layer() {
  local dir=$1 layer=$2 stamp="$1/.layer-$2" want
  want=$(layer_want "$dir" "$layer")
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && return 0
  layer_args "$dir" "$layer"
  echo "== $dir: installing the $layer layer"
  pip_install "$dir/bin/python" "${args[@]}"
  echo "$want" >"$stamp"
}

# ---- background steps ----------------------------------------------------------
# The environments that the first build does not need are installed while it
# compiles; each such step writes its output to build/setup/NAME.log.
declare -A pids
in_background() {
  local name=$1; shift
  ( "$@" ) >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
}
# finish NAME: waits for the step; on failure shows its log and stops.
finish() {
  local name=$1
  if ! wait "${pids[$name]}"; then
    cat "$logs/$name.log" >&2
    echo "error: setting up $name failed (log: $logs/$name.log)" >&2
    exit 1
  fi
  cat "$logs/$name.log"
}
# On any failure, the steps still running end before the script does.
trap 'wait' EXIT

# ---- builds --------------------------------------------------------------------
digest=$(source_digest)
[ -n "$digest" ] || digest="unversioned-$(cat /proc/sys/kernel/random/uuid)"

# built TREE KEY: whether TREE's wheel in dist/ was built from KEY (the
# sources and the environment), configured for this mode or a wider one.
built() {
  local stamp="build/$1/.quellon-wheel" got
  ls "dist/$1"/quellon-*.whl >/dev/null 2>&1 && [ -f "$stamp" ] || return 1
  got=$(cat "$stamp")
  [ "$got" = "$2|full" ] || { [ "$mode" = demo ] && [ "$got" = "$2|demo" ]; }
}

# build_wheel VENV TAG DEFINE...: builds the two extension modules (and only
# them) against that venv's Python and NumPy 2.x headers, incrementally in
# build/TAG, and packs them into dist/TAG. They are linked as the release
# wheels are (scripts/wheels.sh repairs this very build), so the suites test
# what ships.
build_wheel() {
  local venv=$1 tag=$2 define; shift 2
  local config=(-C build-dir="build/$tag" -C "build.targets=_quellon;quellon_native"
                -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="$(release_link_flags gcc build/compat)")
  for define in "$@"; do config+=(-C "cmake.define.$define"); done
  rm -rf "dist/$tag" "build/$tag/.quellon-wheel"
  CMAKE_BUILD_PARALLEL_LEVEL=2 PATH="$PWD/$venv/bin:$PATH" "$venv/bin/python" -m pip wheel -q \
    --no-build-isolation --no-deps "${config[@]}" -w "dist/$tag" . >&2
}

# install_wheel VENV WHEEL KEY [PIN...]: the wheel, unless the one built from
# KEY is installed already; in a full set-up also what its extras
# quellon[all] ask for (dask, xarray, zarr: the layer installed them, this
# checks the wheel's own requirements against them), the pins holding back
# what the environment pins.
install_wheel() {
  local venv=$1 wheel=$2 key=$3; shift 3
  if [ ! -f "$venv/.quellon-wheel" ] || [ "$(cat "$venv/.quellon-wheel")" != "$key" ]; then
    rm -f "$venv/.quellon-wheel" "$venv/.quellon-extras" "$venv/.quellon-ml"
    pip_install "$venv/bin/python" --no-deps --force-reinstall "$wheel"
    echo "$key" >"$venv/.quellon-wheel"
  fi
  if [ "$mode" = full ] && [ ! -f "$venv/.quellon-extras" ]; then
    pip_install "$venv/bin/python" "$wheel[all]" "$@"
    touch "$venv/.quellon-extras"
  fi
}

# ---- the set-up ----------------------------------------------------------------
if [ "$mode" = demo ]; then
  prepare_venv "$VENV_MAIN" "$PY312" build
else
  # GoogleTest, for the C++ tests that the main tree is configured with (in
  # the background where no password can be asked for).
  if [ "$(id -u)" = 0 ]; then in_background gtest apt_install libgtest-dev; else apt_install libgtest-dev; fi
  # Every stale layer of the main environment is found before the build
  # records the environment's .id; the test layers are installed after it.
  renew_venv "$VENV_MAIN" "$PY312" build test extras
  add_layer "$VENV_MAIN" build
  in_background np1-venv prepare_venv "$VENV_NP1" "$PY312" test extras
  [ -z "$PY313" ] || in_background py313-venv prepare_venv "$VENV_313" "$PY313" build test extras
fi

key312="$digest $(cat "$VENV_MAIN/.id")"
main_defines=()
[ "$mode" = demo ] || main_defines=(QUELLON_BUILD_TESTS=ON QUELLON_BUILD_PROBE=ON)
[ -z "${pids[gtest]:-}" ] || finish gtest
if ! built py312 "$key312"; then
  echo "== building the extension (Python 3.12)"
  build_wheel "$VENV_MAIN" py312 "${main_defines[@]}"
  echo "$key312|$mode" >"$main_tree/.quellon-wheel"
fi
wheel312=$(ls dist/py312/quellon-*.whl)

if [ "$mode" = demo ]; then
  install_wheel "$VENV_MAIN" "$wheel312" "$key312"
  # The demo shows the low-precision types too, which need the ml extra.
  if [ ! -f "$VENV_MAIN/.quellon-ml" ]; then
    pip_install "$VENV_MAIN/bin/python" "$wheel312[ml]"
    touch "$VENV_MAIN/.quellon-ml"
  fi
  exit 0
fi

# The main environment's test layers while the rest is built and installed.
main_rest() {
  add_layer "$VENV_MAIN" test
  add_layer "$VENV_MAIN" extras
  install_wheel "$VENV_MAIN" "$wheel312" "$key312"
}
in_background py312-tests main_rest

finish np1-venv
install_wheel "$VENV_NP1" "$wheel312" "$key312" "$np1_pin"

if [ -n "$PY313" ]; then
  finish py313-venv
  # The cp313 modules link the core libraries of build/py312: the core holds
  # no Python, so its one build serves both interpreters.
  key313="$key312 $(cat "$VENV_313/.id")"
  if ! built py313 "$key313"; then
    echo "== building the extension (Python 3.13, on the core of build/py312)"
    build_wheel "$VENV_313" py313 QUELLON_CORE_FROM="$PWD/$main_tree"
    echo "$key313|full" >build/py313/.quellon-wheel
  fi
  install_wheel "$VENV_313" "$(ls dist/py313/quellon-*.whl)" "$key313"
fi
finish py312-tests
