# Unity builds: a target's sources are compiled in batches, so the headers a batch shares are
# parsed and their templates instantiated once per batch instead of once per file. CMake compiles
# a source with its own compile options or definitions on its own.
option(VESTRAL_UNITY_BUILD "Compile the engine, the applications and the test programs in batches" ON)
# Each batch parses the headers its sources share and compiles their inline code once more: a test
# area of 15 sources compiles in ~17 % less CPU as one batch than as 12 + 3.
set(VESTRAL_UNITY_BATCH_SIZE 24 CACHE STRING "Sources per unity batch")
# A test area compiles as one batch up to this size: its sources parse the same engine headers and
# gtest, so the registry area's 33 compile in 13 % less CPU as one batch than as 24 + 9 (~1.8 GB of
# compiler memory).
set(VESTRAL_TEST_UNITY_BATCH_SIZE 40 CACHE STRING "Sources per unity batch of a test program")
# The engine library's batches are as large: batches of 48 cost ~4 % less CPU than 24 but take
# ~1.7 GB of compiler memory each, more than a shared machine's parallel builds leave.
set(VESTRAL_ENGINE_UNITY_BATCH_SIZE 24 CACHE STRING "Sources per unity batch of the engine library")

# g++ warns of a class that uses a type of an anonymous namespace when the class is not in the main
# file, as in a header; in a batch no source is the main file, so the warning says nothing there.
set(VESTRAL_UNITY_WARNINGS -Wno-subobject-linkage)

# vestral_unity_build(<target>... [BATCH_SIZE <n>]): VESTRAL_UNITY_BATCH_SIZE sources a batch unless given
# (0: all in one batch).
function(vestral_unity_build)
  cmake_parse_arguments(ARG "" "BATCH_SIZE" "" ${ARGN})
  if(NOT DEFINED ARG_BATCH_SIZE)
    set(ARG_BATCH_SIZE ${VESTRAL_UNITY_BATCH_SIZE})
  endif()
  if(VESTRAL_UNITY_BUILD)
    set_target_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
    foreach(target IN LISTS ARG_UNPARSED_ARGUMENTS)
      target_compile_options(${target} PRIVATE ${VESTRAL_UNITY_WARNINGS})
    endforeach()
  endif()
endfunction()

# <out> := those of the sources whose top folder below <base> is one of <folders>.
function(vestral_sources_in_folders out base folders)
  set(found)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH path ${base} ${source})
    string(REGEX REPLACE "/.*" "" folder ${path})
    if(folder IN_LIST folders)
      list(APPEND found ${source})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The same batches named <prefix>_<n>, so the archive members of a target whose objects go into
# another target's archive stay apart from that target's. With APART, the sources in those folders
# of BASE fill batches of their own ahead of the rest: a build that compiles only those folders
# again can take every other batch as this build compiled it.
function(vestral_unity_build_named target prefix)
  cmake_parse_arguments(ARG "" "BATCH_SIZE;BASE" "APART" ${ARGN})
  if(NOT ARG_BATCH_SIZE)
    set(ARG_BATCH_SIZE ${VESTRAL_UNITY_BATCH_SIZE})
  endif()
  if(NOT VESTRAL_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  set(apart)
  if(ARG_APART)
    vestral_sources_in_folders(apart ${ARG_BASE} "${ARG_APART}" ${sources})
    list(REMOVE_ITEM sources ${apart})
  endif()
  set(batch 0)
  foreach(part IN ITEMS apart sources)
    set(index 0)
    foreach(source IN LISTS ${part})
      if(index EQUAL ARG_BATCH_SIZE)
        set(index 0)
        math(EXPR batch "${batch} + 1")
      endif()
      set_property(SOURCE ${source} PROPERTY UNITY_GROUP ${prefix}_${batch})
      math(EXPR index "${index} + 1")
    endforeach()
    if(index GREATER 0)
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE ${VESTRAL_UNITY_WARNINGS})
endfunction()
