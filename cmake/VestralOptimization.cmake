# Release builds compile the tensor runtime and the engine's sample loops at the release level
# (-O3) and the rest of the product code at -O2, which compiles quicker and costs nothing where the
# time goes to the runtime, the network or the disk. A build that sets its own release level (the
# sanitized one) keeps it everywhere.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_FLAGS_RELEASE MATCHES "-O3")
  set(VESTRAL_SPLIT_OPTIMIZATION ON)
else()
  set(VESTRAL_SPLIT_OPTIMIZATION OFF)
endif()

# The targets' code at LEVEL instead of the release level.
function(vestral_compile_targets_at level)
  if(VESTRAL_SPLIT_OPTIMIZATION)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE ${level})
    endforeach()
  endif()
endfunction()

function(vestral_compile_as_control_code)
  vestral_compile_targets_at(-O2 ${ARGN})
endfunction()

# Code that runs once per request, pack or user action, not per sample or token (registry, catalog,
# stores, importers, executors, the desktop's hosts and records): -O1 compiles it a quarter quicker
# than -O2, and its time goes to the tensor runtime, the disk, the network or the user.
function(vestral_compile_as_cold_code)
  vestral_compile_targets_at(-O1 ${ARGN})
endfunction()

# Sources built at LEVEL instead of their target's level, without the target's precompiled header
# (g++ 12 crashes on a unit at another level than its header). Call it in the directory that adds
# the target (source properties belong to a directory).
function(vestral_compile_sources_at level)
  if(VESTRAL_SPLIT_OPTIMIZATION)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${level})
    set_property(SOURCE ${ARGN} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# g++ collects its own garbage from 128 MB of heap on and again each time the heap doubles. Collecting
# from 512 MB on and when the heap has tripled compiles an engine or test batch of up to ~1.4 GB
# 6-14 % quicker (larger ones about as quick) for 13-26 % more compiler memory (the largest unit
# ~2.05 GB instead of ~1.8 GB), well inside what a -j 2 or -j 3 build has.
set(VESTRAL_GCC_COLLECTOR_PARAMS --param=ggc-min-expand=200 --param=ggc-min-heapsize=524288)
add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:${VESTRAL_GCC_COLLECTOR_PARAMS}>"
                    "$<$<COMPILE_LANG_AND_ID:C,GNU>:${VESTRAL_GCC_COLLECTOR_PARAMS}>")
