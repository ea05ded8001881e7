# The core's sources and the instruction-set flags of the few that carry
# any: the core library, the fuzz targets and the sanitizer script's check
# all read them from here.
#
# The flagged files run only after the processor query says their
# instructions are there. They stay at -O2 in every build type: unoptimised,
# they would emit out-of-line copies of shared inline functions (Result,
# std::span, ...) in AVX encoding, which the linker may keep for plain callers.

set(QUELLON_CORE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# The x86 vector tiers and the F16C route exist only on x86-64; elsewhere the
# generic tier and the software binary16 route serve, and the vector loops
# are vectorised for the target's own vectors (NEON on aarch64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUELLON_X86_64 ON)
else()
  set(QUELLON_X86_64 OFF)
endif()

set(QUELLON_PLAIN_SOURCES
  src/cast_error.cpp
  src/modes.cpp
  src/float16/float16_impls.cpp
  src/simd/cpu_features.cpp
  src/simd/tier_dispatch.cpp
  src/simd/generic/kernels.cpp
)

# Each flagged source with its flags, as "path|flags" (x86-64 only).
set(QUELLON_ISA_SOURCES
  "src/simd/avx2/kernels.cpp|-mavx2 -mfma -mbmi -mbmi2 -mlzcnt -mpopcnt -msse4.2 -O2"
  "src/simd/avx/kernels.cpp|-mavx -O2"
  "src/simd/f16c/float16_f16c.cpp|-mf16c -mavx -O2"
)

# The conversion rows, one unit per source type (see convert/convert_row.inc):
# as many as the type list has types; a unit too many fails to compile, one
# too few fails to link.
set(QUELLON_CONVERT_ROWS 11)

# quellon_core_sources(OUT_VAR): every source of the core but the conversion
# rows, as absolute paths, with the flagged ones given their flags.
function(quellon_core_sources out_var)
  set(all)
  foreach(src IN LISTS QUELLON_PLAIN_SOURCES)
    list(APPEND all ${QUELLON_CORE_DIR}/${src})
  endforeach()
  if(QUELLON_X86_64)
    foreach(entry IN LISTS QUELLON_ISA_SOURCES)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 src)
      list(GET parts 1 flag_text)
      separate_arguments(flags UNIX_COMMAND "${flag_text}")
      set_source_files_properties(${QUELLON_CORE_DIR}/${src} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                  PROPERTIES COMPILE_OPTIONS "${flags}")
      list(APPEND all ${QUELLON_CORE_DIR}/${src})
    endforeach()
  endif()
  set(${out_var} ${all} PARENT_SCOPE)
endfunction()

# quellon_convert_row_sources(OUT_VAR): the conversion rows, written into the
# calling directory's build tree. They hold nearly all of the core's compile
# time, and only what converts needs them (the tier probe does not).
function(quellon_convert_row_sources out_var)
  set(all)
  math(EXPR last "${QUELLON_CONVERT_ROWS} - 1")
  foreach(row RANGE ${last})
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/convert_rows/convert_row_${row}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#define QUELLON_CONVERT_ROW ${row}\n#include \"convert/convert_row.inc\"\n")
    list(APPEND all ${unit})
  endforeach()
  list(APPEND all ${QUELLON_CORE_DIR}/src/convert/pair_table.cpp)
  set(${out_var} ${all} PARENT_SCOPE)
endfunction()

set(QUELLON_CORE_INCLUDE_DIRS ${QUELLON_CORE_DIR}/include ${QUELLON_CORE_DIR}/src)
