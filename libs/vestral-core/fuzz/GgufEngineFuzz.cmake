# Fuzz target for the engine's GGUF reading: the bounded parse, the metadata map, the tensor index
# and its wire record on arbitrary bytes, linked with the tensor runtime archive the runtime's own
# fuzz target instruments with clang-14 (its symbols take the place of the plain runtime's).
get_property(ggml_fuzz_runtime GLOBAL PROPERTY GGML_FUZZ_RUNTIME)
vestral_engine_fuzz_target(gguf-engine-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_engine_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_engine_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_corpus
  SECONDS 4
  LABEL gguf
  COMPILE -DGGML_BUILD -I${PROJECT_SOURCE_DIR}/libs/ggml/include
  LINK -Wl,--whole-archive ${ggml_fuzz_runtime} -Wl,--no-whole-archive
  DEPENDS ${ggml_fuzz_runtime} ggml-fuzz-runtime)
