#!/usr/bin/env bash
# check_target_units.sh "TARGET..." OBJECT...: the conversion rows of each
# vector target (the OBJECTs under convert_rows/TARGET/) hold that target's
# instructions, and every weak function they define with them lives in the
# target's namespace. A weak copy of a function that plain code or another
# target also uses may be the one the linker keeps for everyone: on a
# processor without those instructions, the first call of it would fault.
# Load-time code of the rows, which runs on every processor, holds none.
set -euo pipefail
export LC_ALL=C
read -r -a targets <<<"$1"
shift
command -v objdump >/dev/null && command -v nm >/dev/null || { echo "objdump and nm are needed" >&2; exit 1; }

source "$(dirname "$0")/vex_functions.sh"

status=0
for target in "${targets[@]}"; do
  objects=()
  for obj in "$@"; do
    [[ "$obj" == */convert_rows/"$target"/* ]] && objects+=("$obj")
  done
  if [ "${#objects[@]}" = 0 ]; then
    echo "FAULT: no conversion rows of target $target among the objects"; status=1; continue
  fi
  found=0
  for obj in "${objects[@]}"; do
    own=$(vex_functions "$obj")
    [ -n "$own" ] && found=$((found + 1))
    weak=$(nm "$obj" | awk '$2 ~ /^[WVu]$/ { print $3 }' | sort -u)
    # The target's namespace is a source name of the mangled name, "6avx512"
    # for avx512 (c++filt cannot demangle every lambda in a template).
    stray=$(comm -12 <(echo "$own") <(echo "$weak") | grep -vF "${#target}$target" | c++filt || true)
    if [ -n "$stray" ]; then
      echo "FAULT: $obj defines weak functions with $target instructions outside its namespace:"
      echo "$stray" | sed 's/^/  /'
      status=1
    fi
    ctors=$(echo "$own" | grep -E '^(_GLOBAL__sub_[ID]_|_sub_[ID]_)' || true)
    if [ -n "$ctors" ]; then
      echo "FAULT: load-time code of $obj holds $target instructions:"; echo "$ctors" | sed 's/^/  /'; status=1
    fi
  done
  # Rows compiled without the target's flags would pass the above unnoticed.
  if [ "$found" = 0 ]; then
    echo "FAULT: no conversion row of target $target holds its instructions"; status=1
  fi
  echo "target $target: ${#objects[@]} row units, $found with its instructions"
done
exit "$status"
