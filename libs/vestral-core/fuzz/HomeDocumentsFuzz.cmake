# Fuzz target for the documents of a home a user or another program may edit: config.json,
# default-selection.json, a model ref record in the store and a history entry's transcript body,
# written from the input's parts, and the default model resolved from them. The shim compiles their
# readers and the JSON sources they parse with itself.
file(GLOB home_json_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
vestral_sources_fuzz_target(home-documents-fuzz LABEL home_documents CORPUS home_documents_corpus
  SOURCES config/engine_config.cpp config/transcript.cpp config/transcript_json.cpp
    pull/tagged_preference_json.cpp pull/quant_preference_json.cpp pull/download_source_json.cpp
    model_store/selection_document.cpp model_store/installed_pack_json.cpp model_store/store_listing.cpp
    model_store/default_resolution.cpp model_store/installed_pack_selection.cpp history/history_body.cpp
    ${home_json_sources}
  LINK -Wl,--allow-multiple-definition)
