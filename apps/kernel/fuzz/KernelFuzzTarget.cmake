# A fuzz target over kernel sources that need no library beyond the engine's: fuzz/<name>.cpp is the
# entry, fuzz/<name>_shim.cpp the shim, which compiles the named kernel sources itself, instrumented,
# and fuzz/<corpus> the seeds; ctest runs it for three seconds under the kernel label.
#   vestral_kernel_fuzz_target(<name> CORPUS <dir> SOURCES <src/ files>...)
function(vestral_kernel_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES" ${ARGN})
  string(REPLACE "-" "_" file ${name})
  vestral_engine_fuzz_target(${name}
    ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${file}.cpp
    SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${file}_shim.cpp
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${ARG_CORPUS}
    SECONDS 3
    LABEL kernel
    INSTRUMENT
    COMPILE -I${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz
    LINK $<TARGET_FILE:ggml-base>
    DEPENDS ${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz/outcome_counters.h)
  if(TARGET vestral-${name}-shim)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/)
    target_sources(vestral-${name}-shim PRIVATE ${ARG_SOURCES})
    target_include_directories(vestral-${name}-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
endfunction()
