# vex_functions OBJECT: the functions of OBJECT that hold a VEX- or
# EVEX-encoded instruction (AVX and beyond, FMA, F16C, AVX-512 and its mask
# registers, BMI) or an LZCNT, TZCNT or POPCNT, one mangled name a line.
# Sourced by check_target_units.sh and scripts/test_sanitizers.sh.
vex_functions() {
  objdump -d --no-show-raw-insn "$1" | awk '
    /^[0-9a-f]+ <.*>:$/ { name = $2; sub(/^</, "", name); sub(/>:$/, "", name); next }
    /^ +[0-9a-f]+:\t/ {
      split($0, parts, "\t"); split(parts[2], words, " "); m = words[1]
      if (m ~ /^(verr|verw|vmcall|vmlaunch|vmresume|vmxon|vmxoff|vmread|vmwrite|vmptrld|vmptrst|vmclear|vmfunc)$/) next
      if (m ~ /^v/ || m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|lzcnt|tzcnt|popcnt)$/ ||
          m ~ /^k(add|and|andn|mov|not|or|ortest|shiftl|shiftr|test|unpck|xnor|xor)[bwdq]?[bwdq]?$/) print name
    }' | sort -u
}
