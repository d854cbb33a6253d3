# Fuzz target for the families' readers of a checkpoint's tokenizer.json (Whisper's, with its
# vocab.json, merges.txt and added_tokens.json route; the FastConformer token list; Cohere's token
# table), written from the input's parts. As for the checkpoint files target, the shim compiles the
# readers and the JSON sources itself.
file(GLOB tokenizer_json_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
vestral_sources_fuzz_target(tokenizer-json-fuzz LABEL tokenizer_json CORPUS tokenizer_json_corpus
  SOURCES models/whisper/import/tokenizer_import.cpp models/whisper/import/checkpoint_json.cpp
    models/fastconformer/tokenizer_token_list.cpp models/cohere/checkpoint_import.cpp pack_import/checkpoint_files.cpp
    ${tokenizer_json_sources}
  LINK -Wl,--allow-multiple-definition)
