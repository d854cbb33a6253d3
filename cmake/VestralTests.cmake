# One GoogleTest binary per test folder: tests/<area>/*.cpp becomes
# <prefix>-<area>-tests, labelled <area>.
find_package(GTest REQUIRED)
include(GoogleTest)

function(vestral_add_test_areas prefix tests_dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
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
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vestral_warnings)
    # The link map beside the program names the library members it pulled in.
    target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
    target_compile_definitions(${target} PRIVATE VESTRAL_TEST_SOURCE_DIR="${tests_dir}/${area}")
    # Test code is compiled for build time: the work it checks runs in the optimised libraries.
    if(CMAKE_BUILD_TYPE STREQUAL "Release")
      target_compile_options(${target} PRIVATE -O1)
    endif()
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${area}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
