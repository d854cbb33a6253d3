# Fuzz target for the JSON reader, writer and record decoders, on arbitrary bytes. The shim compiles
# the JSON sources and the text helpers they use itself, instrumented, so the engine library's
# uninstrumented copies are never linked in.
vestral_engine_fuzz_target(json-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_corpus
  SECONDS 3
  LABEL json
  INSTRUMENT
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/outcome_counters.h)
if(TARGET vestral-json-fuzz-shim)
  file(GLOB json_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
  target_sources(vestral-json-fuzz-shim PRIVATE ${json_sources} ${CMAKE_CURRENT_SOURCE_DIR}/src/common/text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/common/utf8_decode.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/common/utf8_encode.cpp)
endif()
