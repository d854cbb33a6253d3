# Fuzz target for the readers of a SenseVoice checkpoint folder's SentencePiece model, am.mvn and
# config.yaml on arbitrary bytes. The shim compiles them and the text readers they use itself,
# instrumented; as for the safetensors target, the engine's copies linked in with their unity
# neighbours are allowed beside them and the shim's, met first, are used.
vestral_engine_fuzz_target(sensevoice-sources-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/sensevoice_sources_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/sensevoice_sources_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/sensevoice_sources_corpus
  SECONDS 3
  LABEL sensevoice_sources
  INSTRUMENT
  LINK -Wl,--allow-multiple-definition $<TARGET_FILE:ggml-base>)
if(TARGET vestral-sensevoice-sources-fuzz-shim)
  target_sources(vestral-sensevoice-sources-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/models/sensevoice/import_sources.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/pack_import/import_text_readers.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/common/unicode_trim.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/common/utf8_decode.cpp)
endif()
