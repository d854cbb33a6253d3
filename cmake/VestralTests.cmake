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
    target_compile_definitions(${target} PRIVATE VESTRAL_TEST_SOURCE_DIR="${tests_dir}/${area}")
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${area}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
