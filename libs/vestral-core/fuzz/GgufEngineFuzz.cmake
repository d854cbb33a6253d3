# Fuzz target for the engine's GGUF reading: the bounded parse, the metadata map, the tensor index
# and its wire record, the header quote, the pack header scan and the tensor reader on arbitrary
# bytes, which are also read as a sandbox child's record (the seeds ending in .json). The shim compiles those readers itself, instrumented, and is linked with the tensor
# runtime archive the runtime's own fuzz target instruments with clang-14 (its symbols take the
# place of the plain runtime's).
get_property(ggml_fuzz_runtime GLOBAL PROPERTY GGML_FUZZ_RUNTIME)
vestral_sources_fuzz_target(gguf-engine-fuzz LABEL gguf CORPUS gguf_corpus SECONDS 4
  SOURCES packs/gguf_metadata.cpp packs/gguf_tensor_index.cpp packs/gguf_tensor_data.cpp packs/gguf_header_quote.cpp
    packs/gguf_size_scan.cpp packs/gguf_c_parser_sandbox.cpp registry/pack_header_scan.cpp
  LINK -Wl,--allow-multiple-definition -Wl,--whole-archive ${ggml_fuzz_runtime} -Wl,--no-whole-archive
  DEPENDS ${ggml_fuzz_runtime} ggml-fuzz-runtime)
