# The core's sources, the targets its conversion rows are compiled for, and
# the instruction-set flags of every unit that carries any: the core library,
# the fuzz targets and the sanitizer script's check all read them from here.
#
# The flagged units run only after the processor query says their
# instructions are there. They stay at -O2 or above in every build type:
# unoptimised, they would emit out-of-line copies of shared inline functions
# (Result, std::span, ...) in AVX encoding, which the linker may keep for
# plain callers.

set(QUELLON_CORE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# The x86 vector targets, the kernels and the F16C route exist only on
# x86-64; elsewhere the generic target and the software binary16 route
# serve, and the loops are vectorised for the processor's own vectors (NEON
# on aarch64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUELLON_X86_64 ON)
else()
  set(QUELLON_X86_64 OFF)
endif()

# The one list of targets, best first. Each is a tier of the dispatch:
#   name      the tier's name (the C++ enumerator is the name capitalised)
#   on        the processors it is built for: x86_64, or any
#   feature   the CpuFeatures flag saying a processor runs it; - for every one
#   kernels   the tier whose vector kernels it runs (simd/kernel_table.h)
#   binary16  f16c: the F16C route where the processor has F16C; soft: never
#   rows      the target whose conversion rows it runs: itself, or a target
#             whose rows compile to the same code (one unit serves both)
#   flags     the flags its own rows are compiled with
# The vector targets leave FMA out of their loops, and contraction off (clang
# enables FMA with AVX-512F): no target may fuse a multiply and an add that
# the others round twice. The AVX-512 rows keep to 256-bit vectors: their
# loops are bound by memory, where 512-bit ones measured slower here and lower
# the clock on some processors. AVX alone has no 256-bit integer vectors,
# which most loops need: the AVX tier runs the baseline rows, one compile
# serving it and the generic tier.
set(QUELLON_TARGETS
  "avx512  | x86_64 | avx512_tier | avx2    | f16c | avx512  | -mavx512f -mavx512bw -mavx512cd -mavx512dq -mavx512vl -mavx2 -mbmi -mbmi2 -mprefer-vector-width=256 -ffp-contract=off"
  "avx2    | x86_64 | avx2_tier   | avx2    | f16c | avx2    | -mavx2 -mbmi -mbmi2 -ffp-contract=off"
  "avx     | x86_64 | avx         | avx     | f16c | generic |"
  "generic | any    | -           | generic | soft | generic |"
)

set(QUELLON_PLAIN_SOURCES
  src/cast_error.cpp
  src/modes.cpp
  src/scalar_map.cpp
  src/low_precision/low_precision.cpp
  src/float16/float16_impls.cpp
  src/simd/cpu_features.cpp
  src/simd/tier_dispatch.cpp
  src/simd/generic/kernels.cpp
)

# The kernels and the F16C route, each source with its flags, as
# "path|flags" (x86-64 only).
set(QUELLON_ISA_SOURCES
  "src/simd/avx2/kernels.cpp|-mavx2 -mfma -mbmi -mbmi2 -mlzcnt -mpopcnt -msse4.2 -O2"
  "src/simd/avx/kernels.cpp|-mavx -O2"
  "src/simd/f16c/float16_f16c.cpp|-mf16c -mavx -O2"
)

# The conversion rows, one unit per source type and row target (see
# convert/convert_row.inc): as many as the type list has types; a unit too
# many fails to compile, one too few fails to link.
set(QUELLON_CONVERT_ROWS 11)

# The targets of this processor, each as a list of its seven fields, in
# QUELLON_TARGET_<name>; their names, best first, in QUELLON_TARGET_NAMES;
# the targets that have rows of their own in QUELLON_ROW_TARGETS, and those
# of them with flags in QUELLON_VECTOR_ROW_TARGETS.
set(QUELLON_TARGET_NAMES)
set(QUELLON_ROW_TARGETS)
set(QUELLON_VECTOR_ROW_TARGETS)
foreach(entry IN LISTS QUELLON_TARGETS)
  string(REPLACE "|" ";" fields "${entry}")
  list(TRANSFORM fields STRIP)
  list(LENGTH fields count)
  if(NOT count EQUAL 7)
    message(FATAL_ERROR "a target needs seven fields: ${entry}")
  endif()
  list(GET fields 0 name)
  list(GET fields 1 on)
  list(GET fields 5 rows)
  list(GET fields 6 flags)
  if(on STREQUAL "x86_64" AND NOT QUELLON_X86_64)
    continue()
  endif()
  if(NOT rows STREQUAL name AND NOT flags STREQUAL "")
    message(FATAL_ERROR "target ${name} runs the rows of ${rows}, so it has no flags of its own")
  endif()
  set(QUELLON_TARGET_${name} "${fields}")
  list(APPEND QUELLON_TARGET_NAMES ${name})
  if(rows STREQUAL name)
    list(APPEND QUELLON_ROW_TARGETS ${name})
    if(NOT flags STREQUAL "")
      list(APPEND QUELLON_VECTOR_ROW_TARGETS ${name})
    endif()
  endif()
endforeach()
list(GET QUELLON_TARGET_NAMES -1 last_target)
list(GET QUELLON_TARGET_${last_target} 2 last_feature)
if(NOT last_feature STREQUAL "-")
  message(FATAL_ERROR "the last target, ${last_target}, must run on every processor")
endif()

# quellon_enumerator(NAME OUT_VAR): a tier's C++ enumerator, its name capitalised.
function(quellon_enumerator name out_var)
  string(SUBSTRING ${name} 0 1 head)
  string(SUBSTRING ${name} 1 -1 tail)
  string(TOUPPER ${head} head)
  set(${out_var} ${head}${tail} PARENT_SCOPE)
endfunction()

# The list as the C++ code reads it: simd/target_list.h, in a directory of
# the build tree that QUELLON_CORE_INCLUDE_DIRS holds.
set(QUELLON_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(target_lines)
foreach(name IN LISTS QUELLON_TARGET_NAMES)
  set(fields ${QUELLON_TARGET_${name}})
  list(GET fields 2 feature)
  list(GET fields 3 kernels)
  list(GET fields 4 binary16)
  list(GET fields 5 rows)
  if(NOT binary16 MATCHES "^(f16c|soft)$")
    message(FATAL_ERROR "target ${name}: binary16 is f16c or soft, not ${binary16}")
  endif()
  if(NOT kernels IN_LIST QUELLON_TARGET_NAMES OR NOT rows IN_LIST QUELLON_TARGET_NAMES)
    message(FATAL_ERROR "target ${name} names a target this processor lacks")
  endif()
  quellon_enumerator(${name} enumerator)
  quellon_enumerator(${kernels} kernels)
  if(feature STREQUAL "-")
    set(feature nullptr)
  else()
    set(feature "&CpuFeatures::${feature}")
  endif()
  string(APPEND target_lines "    X(${name}, ${enumerator}, ${feature}, ${kernels}, ${binary16}, ${rows}) \\\n")
endforeach()
set(row_target_words)
foreach(name IN LISTS QUELLON_ROW_TARGETS)
  string(APPEND row_target_words " X(${name})")
endforeach()
file(CONFIGURE OUTPUT ${QUELLON_GENERATED_DIR}/simd/target_list.h CONTENT "\
// Written by core/cmake/sources.cmake from its list of targets: those of this
// processor, best first, as X(name, Enumerator, feature, Kernels, binary16,
// rows), Kernels being the enumerator of the tier whose kernels it runs.
#define QUELLON_TARGETS(X) \\
${target_lines}
// The targets with conversion rows of their own.
#define QUELLON_ROW_TARGETS(X)${row_target_words}
")

# Flags that keep a flagged unit optimised in every build type but leave the
# release build's own level alone.
unset(fields)
unset(target_lines)
unset(row_target_words)

set(QUELLON_FLAGGED_OPTIMISATION $<$<NOT:$<CONFIG:Release>>:-O2>)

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

# quellon_convert_row_sources(OUT_VAR): the conversion rows of every row
# target, written into the calling directory's build tree, with their
# target's flags. They hold nearly all of the core's compile time, and only
# what converts needs them (the tier probe does not).
function(quellon_convert_row_sources out_var)
  set(all)
  math(EXPR last "${QUELLON_CONVERT_ROWS} - 1")
  foreach(target IN LISTS QUELLON_ROW_TARGETS)
    list(GET QUELLON_TARGET_${target} 6 flag_text)
    separate_arguments(flags UNIX_COMMAND "${flag_text}")
    if(flags)
      list(APPEND flags ${QUELLON_FLAGGED_OPTIMISATION})
    endif()
    foreach(row RANGE ${last})
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/convert_rows/${target}/convert_row_${row}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "\
#define QUELLON_TARGET ${target}
#define QUELLON_CONVERT_ROW ${row}
#include \"convert/convert_row.inc\"
")
      set_source_files_properties(${unit} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS "${flags}")
      list(APPEND all ${unit})
    endforeach()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/convert_rows/${target}/low_precision_row.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "\
#define QUELLON_TARGET ${target}
#include \"low_precision/low_precision_row.inc\"
")
    set_source_files_properties(${unit} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS "${flags}")
    list(APPEND all ${unit})
  endforeach()
  list(APPEND all ${QUELLON_CORE_DIR}/src/convert/pair_table.cpp)
  set(${out_var} ${all} PARENT_SCOPE)
endfunction()

set(QUELLON_CORE_INCLUDE_DIRS ${QUELLON_CORE_DIR}/include ${QUELLON_CORE_DIR}/src ${QUELLON_GENERATED_DIR})
