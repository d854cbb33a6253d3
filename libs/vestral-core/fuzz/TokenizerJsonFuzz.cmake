# Fuzz target for the families' readers of a checkpoint's tokenizer.json (Whisper's, with its
# vocab.json, merges.txt and added_tokens.json route; the FastConformer token list; Cohere's token
# table), written from the input's parts. As for the checkpoint files target, the shim compiles the
# readers and the JSON sources itself, instrumented, and its copies are the ones used.
vestral_engine_fuzz_target(tokenizer-json-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/tokenizer_json_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/tokenizer_json_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/tokenizer_json_corpus
  SECONDS 3
  LABEL tokenizer_json
  INSTRUMENT
  LINK -Wl,--allow-multiple-definition $<TARGET_FILE:ggml-base>
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checkpoint_folder.h)
if(TARGET vestral-tokenizer-json-fuzz-shim)
  file(GLOB tokenizer_json_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
  target_sources(vestral-tokenizer-json-fuzz-shim PRIVATE ${tokenizer_json_sources}
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/whisper/import/tokenizer_import.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/models/whisper/import/checkpoint_json.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/models/fastconformer/tokenizer_token_list.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/models/cohere/checkpoint_import.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/pack_import/checkpoint_files.cpp)
endif()
