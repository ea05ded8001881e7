# Sourced: the aarch64 cross build's settings. Needs the sysroot
# (scripts/aarch64_sysroot.sh); sets root, sysroot, toolchain, python (the
# emulated interpreter, callable like a native one, for CMake to ask for its
# version and headers) and cross_defines (CMake settings for an
# extension built for it).
root=$PWD/build/aarch64
sysroot=$root/sysroot
toolchain=$PWD/cmake/aarch64-linux-gnu.cmake
python=$root/bin/python3.13
mkdir -p "$root/bin"
printf '#!/bin/sh\nexec qemu-aarch64 -L "%s" "%s/usr/bin/python3.13" "$@"\n' "$sysroot" "$sysroot" >"$python"
chmod +x "$python"

# Debian's pyconfig.h includes the multiarch one by its directory name, and
# Debian's NumPy reports its headers by their path inside the sysroot.
includes=$root/include
mkdir -p "$includes/aarch64-linux-gnu"
ln -sfn "$sysroot/usr/include/aarch64-linux-gnu/python3.13" "$includes/aarch64-linux-gnu/python3.13"
numpy_include=$sysroot$("$python" -c 'import numpy; print(numpy.get_include())')
# Linked as the release wheels are.
cross_defines=(
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DPython_EXECUTABLE="$python"
  -DPython_INCLUDE_DIR="$sysroot/usr/include/python3.13"
  -DCMAKE_CXX_FLAGS="-isystem $includes -isystem $numpy_include"
  -DCMAKE_MODULE_LINKER_FLAGS="$(release_link_flags aarch64-linux-gnu-gcc "$root/compat")"
)
