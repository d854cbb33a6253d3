# Fuzz target for the documents of a home a user or another program may edit: config.json,
# default-selection.json, a model ref record in the store and a history entry's transcript body,
# written from the input's parts, and the default model resolved from them. The shim compiles their readers and the JSON sources they parse with itself,
# instrumented; the engine's copies linked in with their unity neighbours are allowed beside them
# and the shim's, met first, are used.
vestral_engine_fuzz_target(home-documents-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/home_documents_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/home_documents_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/home_documents_corpus
  SECONDS 3
  LABEL home_documents
  INSTRUMENT
  LINK -Wl,--allow-multiple-definition $<TARGET_FILE:ggml-base>
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/checkpoint_folder.h)
if(TARGET vestral-home-documents-fuzz-shim)
  file(GLOB home_json_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
  set(home_sources config/engine_config.cpp config/transcript.cpp config/transcript_json.cpp
    pull/tagged_preference_json.cpp pull/quant_preference_json.cpp pull/download_source_json.cpp
    model_store/selection_document.cpp model_store/installed_pack_json.cpp model_store/store_listing.cpp
    model_store/default_resolution.cpp model_store/installed_pack_selection.cpp history/history_body.cpp)
  list(TRANSFORM home_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/)
  target_sources(vestral-home-documents-fuzz-shim PRIVATE ${home_sources} ${home_json_sources})
endif()
