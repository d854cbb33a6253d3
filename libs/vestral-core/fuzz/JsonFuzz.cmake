# Fuzz target for the JSON reader, writer and record decoders, on arbitrary bytes. The shim compiles
# the JSON sources and the text helpers they use itself, so the engine library's uninstrumented
# copies are never linked in.
file(GLOB json_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
vestral_sources_fuzz_target(json-fuzz LABEL json CORPUS json_corpus
  SOURCES ${json_sources} common/text.cpp common/utf8_decode.cpp common/utf8_encode.cpp)
