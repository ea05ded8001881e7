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

# The functions of an object that hold a VEX- or EVEX-encoded instruction
# (AVX and beyond, AVX-512 mask registers, BMI) or an LZCNT, TZCNT or POPCNT,
# one mangled name a line.
target_functions() {
  objdump -d --no-show-raw-insn "$1" | awk '
    /^[0-9a-f]+ <.*>:$/ { name = $2; sub(/^</, "", name); sub(/>:$/, "", name); next }
    /^ +[0-9a-f]+:\t/ {
      split($0, parts, "\t"); split(parts[2], words, " "); m = words[1]
      if (m ~ /^(verr|verw|vmcall|vmlaunch|vmresume|vmxon|vmxoff|vmread|vmwrite|vmptrld|vmptrst|vmclear|vmfunc)$/) next
      if (m ~ /^v/ || m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|lzcnt|tzcnt|popcnt)$/ ||
          m ~ /^k(add|and|andn|mov|not|or|ortest|shiftl|shiftr|test|unpck|xnor|xor)[bwdq]?[bwdq]?$/) print name
    }' | sort -u
}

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
    own=$(target_functions "$obj")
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
