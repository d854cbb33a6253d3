# Fuzz target for the safetensors reader of checkpoint folders: the header check, the mapped file and
# the dtype decoders on arbitrary bytes. The shim compiles the reader, its error texts and the tensor
# byte writers itself, instrumented. The engine's unity batch that holds them is still linked in for
# its neighbours, so its copies are allowed beside the shim's, which the linker meets first and uses.
vestral_engine_fuzz_target(safetensors-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/safetensors_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/safetensors_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/safetensors_corpus
  SECONDS 3
  LABEL safetensors
  INSTRUMENT
  LINK -Wl,--allow-multiple-definition $<TARGET_FILE:ggml-base>
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/outcome_counters.h)
if(TARGET vestral-safetensors-fuzz-shim)
  target_sources(vestral-safetensors-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/pack_import/safetensors.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/pack_import/tensor_bytes.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/pack_import/local_source_import_error.cpp)
endif()
