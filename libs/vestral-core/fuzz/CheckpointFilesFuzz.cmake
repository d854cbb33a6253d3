# Fuzz target for the text files of a checkpoint folder every BPE family reads (vocab.json,
# tokenizer_config.json, merges.txt) and cmvn.txt, written from the input's parts, with the word
# readers under them. The shim compiles the readers and the JSON sources they parse with itself.
file(GLOB checkpoint_json_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
vestral_sources_fuzz_target(checkpoint-files-fuzz LABEL checkpoint_files CORPUS checkpoint_files_corpus
  SOURCES pack_import/checkpoint_files.cpp pack_import/import_text_readers.cpp common/unicode_trim.cpp
    common/utf8_decode.cpp ${checkpoint_json_sources}
  LINK -Wl,--allow-multiple-definition)
