# Fuzz target for the text files of a checkpoint folder every BPE family reads (vocab.json,
# tokenizer_config.json, merges.txt) and cmvn.txt, written from the input's parts, with the word
# readers under them. The shim compiles the readers and the JSON sources they parse with itself,
# instrumented; the engine's copies linked in with their unity neighbours are allowed beside them
# and the shim's, met first, are used.
vestral_engine_fuzz_target(checkpoint-files-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checkpoint_files_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checkpoint_files_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checkpoint_files_corpus
  SECONDS 3
  LABEL checkpoint_files
  INSTRUMENT
  LINK -Wl,--allow-multiple-definition $<TARGET_FILE:ggml-base>
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checkpoint_folder.h)
if(TARGET vestral-checkpoint-files-fuzz-shim)
  file(GLOB checkpoint_json_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
  target_sources(vestral-checkpoint-files-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/pack_import/checkpoint_files.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/pack_import/import_text_readers.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/common/unicode_trim.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/common/utf8_decode.cpp ${checkpoint_json_sources})
endif()
