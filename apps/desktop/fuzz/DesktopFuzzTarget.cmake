# A fuzz target over desktop sources, built without the application library (whose embedded front
# end a fuzz build need not make): fuzz/<name>.cpp is the entry, fuzz/<name>_shim.cpp the shim,
# which compiles the named desktop sources itself, instrumented, and fuzz/<corpus> the seeds; ctest
# runs it for three seconds under the desktop label.
#   vestral_desktop_fuzz_target(<name> CORPUS <dir> SOURCES <src/ files>... [LINK <libraries>...])
# The engine's fuzz function reads the fuzz flags from its caller's scope.
get_property(ggml_fuzz_flags GLOBAL PROPERTY GGML_FUZZ_FLAGS)
function(vestral_desktop_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LINK" ${ARGN})
  string(REPLACE "-" "_" file ${name})
  vestral_engine_fuzz_target(${name}
    ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${file}.cpp
    SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${file}_shim.cpp
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${ARG_CORPUS}
    SECONDS 3
    LABEL desktop
    INSTRUMENT
    COMPILE -I${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz
    LINK $<TARGET_FILE:ggml-base> ${ARG_LINK}
    DEPENDS ${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz/outcome_counters.h)
  if(TARGET vestral-${name}-shim)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/)
    target_sources(vestral-${name}-shim PRIVATE ${ARG_SOURCES})
    target_include_directories(vestral-${name}-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
endfunction()
