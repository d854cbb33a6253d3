# Unity builds: a target's sources are compiled in batches, so the headers a batch shares are
# parsed and their templates instantiated once per batch instead of once per file. CMake compiles
# a source with its own compile options or definitions on its own.
option(VESTRAL_UNITY_BUILD "Compile the engine, the applications and the test programs in batches" ON)
# Each batch parses the headers its sources share and compiles their inline code once more: a test
# area of 15 sources compiles in ~17 % less CPU as one batch than as 12 + 3.
set(VESTRAL_UNITY_BATCH_SIZE 24 CACHE STRING "Sources per unity batch")
# The engine library's batches are as large: batches of 48 cost ~4 % less CPU than 24 but take
# ~1.7 GB of compiler memory each, more than a shared machine's parallel builds leave.
set(VESTRAL_ENGINE_UNITY_BATCH_SIZE 24 CACHE STRING "Sources per unity batch of the engine library")

# g++ warns of a class that uses a type of an anonymous namespace when the class is not in the main
# file, as in a header; in a batch no source is the main file, so the warning says nothing there.
set(VESTRAL_UNITY_WARNINGS -Wno-subobject-linkage)

# vestral_unity_build(<target>... [BATCH_SIZE <n>]): VESTRAL_UNITY_BATCH_SIZE sources a batch unless given.
function(vestral_unity_build)
  cmake_parse_arguments(ARG "" "BATCH_SIZE" "" ${ARGN})
  if(NOT ARG_BATCH_SIZE)
    set(ARG_BATCH_SIZE ${VESTRAL_UNITY_BATCH_SIZE})
  endif()
  if(VESTRAL_UNITY_BUILD)
    set_target_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
    foreach(target IN LISTS ARG_UNPARSED_ARGUMENTS)
      target_compile_options(${target} PRIVATE ${VESTRAL_UNITY_WARNINGS})
    endforeach()
  endif()
endfunction()

# The same batches for a target whose objects go into another target's archive: the batches are
# named <prefix>_<n>, so its archive members stay apart from the other target's unity_<n>.
function(vestral_unity_build_named target prefix)
  cmake_parse_arguments(ARG "" "BATCH_SIZE" "" ${ARGN})
  if(NOT ARG_BATCH_SIZE)
    set(ARG_BATCH_SIZE ${VESTRAL_UNITY_BATCH_SIZE})
  endif()
  if(NOT VESTRAL_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(index 0)
  foreach(source IN LISTS sources)
    math(EXPR batch "${index} / ${ARG_BATCH_SIZE}")
    set_property(SOURCE ${source} PROPERTY UNITY_GROUP ${prefix}_${batch})
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE ${VESTRAL_UNITY_WARNINGS})
endfunction()
