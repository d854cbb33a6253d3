# One GoogleTest binary per test folder: tests/<area>/*.cpp becomes
# <prefix>-<area>-tests, labelled <area>.
find_package(GTest REQUIRED)
include(GoogleTest)

# Test code (test programs and their helpers) is compiled for build time: the work it checks runs
# in the optimised libraries. -Og compiles faster than -O1 and still runs the test code briskly; -O0
# compiles slower than -Og (~17 % more CPU over all test programs): nothing inlined, more code to emit.
set(VESTRAL_TEST_OPTIMIZATION -Og)
function(vestral_compile_as_test_code)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE ${VESTRAL_TEST_OPTIMIZATION})
    endforeach()
  endif()
endfunction()

# <var> := the fixture folder <name> in a shared/fixtures folder of the source tree or one of its
# parents; empty when there is none.
function(vestral_find_shared_fixture var name)
  set(found "")
  set(dir "${PROJECT_SOURCE_DIR}")
  while(NOT found)
    if(IS_DIRECTORY "${dir}/shared/fixtures/${name}")
      set(found "${dir}/shared/fixtures/${name}")
    endif()
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL dir)
      break()
    endif()
    set(dir "${parent}")
  endwhile()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

# A narrowed sanitized build links the test support another build compiled (the release build's,
# named by scripts/test): its tests check the engine folders it instruments, not the helpers they
# call. The plain objects change no report: g++ 12's containers carry no sanitizer annotations, and
# the inline code they share with instrumented objects is the standard library's, fmt's and gtest's.
set(VESTRAL_TEST_SUPPORT_PREBUILT_DIR "" CACHE PATH "Folder of another build's test-support archives to link")
# <target> as the archive lib<target>.a of that folder; the caller adds its usage requirements.
function(vestral_prebuilt_test_support target)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${VESTRAL_TEST_SUPPORT_PREBUILT_DIR}/lib${target}.a)
endfunction()

set(VESTRAL_LINK_MAP_PROGRAMS "" CACHE STRING "Test programs that write a link map beside them (scripts/test names the sanitized areas')")

# The test programs of every tree share one precompiled header (gtest, gmock, the standard library
# and fmt), built by a program of no tests with their flags and none of their definitions, so it is
# valid for all: each tree building its own cost ~8 CPU-s, the kernel's with Asio ~15. The desktop
# tests' GTK flags carry -pthread, so every test program takes it, and fmt's (every program parses
# fmt through the header).
find_package(fmt REQUIRED)
set(VESTRAL_TEST_THREAD_FLAGS -pthread)
set(VESTRAL_TEST_PCH vestral-test-pch)
file(WRITE ${CMAKE_BINARY_DIR}/${VESTRAL_TEST_PCH}.cpp "")
add_executable(${VESTRAL_TEST_PCH} EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/${VESTRAL_TEST_PCH}.cpp)
target_link_libraries(${VESTRAL_TEST_PCH} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt vestral_warnings)
target_compile_options(${VESTRAL_TEST_PCH} PRIVATE ${VESTRAL_TEST_THREAD_FLAGS})
vestral_compile_as_test_code(${VESTRAL_TEST_PCH})
vestral_precompile_headers(${VESTRAL_TEST_PCH} <gmock/gmock.h> <gtest/gtest.h> ${VESTRAL_PRECOMPILED_HEADERS})

# MAIN names the library with the programs' main (GoogleTest's own when none is named). An area
# with a main.cpp of its own keeps it. SUITE_LABELS lists "<area>|<label>|<gtest filter>" entries:
# the area's tests that filter picks carry that label beside the area's.
function(vestral_add_test_areas prefix tests_dir)
  cmake_parse_arguments(ARG "" "MAIN" "LIBS;SUITE_LABELS" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN GTest::gtest_main)
  endif()
  file(GLOB areas LIST_DIRECTORIES true RELATIVE ${tests_dir} ${tests_dir}/*)
  foreach(area IN LISTS areas)
    if(NOT IS_DIRECTORY ${tests_dir}/${area})
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${tests_dir}/${area}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    set(target ${prefix}-${area}-tests)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock fmt::fmt ${ARG_MAIN} vestral_warnings)
    # The link map beside the program names the library members it pulled in; only the programs
    # that read it are named (writing one costs each link time and ~15 MB).
    if(target IN_LIST VESTRAL_LINK_MAP_PROGRAMS)
      target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
    endif()
    # No header of the shared precompiled header names this macro, so the header stays valid for the
    # program (-Winvalid-pch says so when it is not); on the target, the sources can be batched.
    target_compile_definitions(${target} PRIVATE VESTRAL_TEST_SOURCE_DIR="${tests_dir}/${area}")
    vestral_compile_as_test_code(${target})
    target_precompile_headers(${target} REUSE_FROM ${VESTRAL_TEST_PCH})
    target_compile_options(${target} PRIVATE ${VESTRAL_TEST_THREAD_FLAGS} ${VESTRAL_PRECOMPILED_HEADER_WARNINGS} -Winvalid-pch)
    vestral_unity_build(${target} BATCH_SIZE ${VESTRAL_TEST_UNITY_BATCH_SIZE})
    # GoogleTest's discovery takes one label; the script ctest reads after the discovered tests
    # gives the labelled suites both.
    set(labelled "")
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suite_labels.cmake")
    file(REMOVE "${label_script}")
    foreach(entry IN LISTS ARG_SUITE_LABELS)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 entry_area)
      list(GET parts 1 label)
      list(GET parts 2 filter)
      if(entry_area STREQUAL area)
        gtest_discover_tests(${target} TEST_FILTER "${filter}" TEST_LIST ${target}_${label} PROPERTIES LABELS ${area} DISCOVERY_TIMEOUT 60)
        file(APPEND "${label_script}" "if(${target}_${label})\n  set_tests_properties(\${${target}_${label}} PROPERTIES LABELS \"${area};${label}\")\nendif()\n")
        list(APPEND labelled "${filter}")
      endif()
    endforeach()
    list(JOIN labelled ":" others)
    gtest_discover_tests(${target}
      TEST_FILTER "-${others}"
      PROPERTIES LABELS ${area}
      DISCOVERY_TIMEOUT 60)
    if(labelled)
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
    endif()
  endforeach()
endfunction()
