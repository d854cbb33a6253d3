# Fuzz target for the backend pack records: backend.json, the bundle manifest and its files, a
# catalog backend entry, active.json and a qualification record read from arbitrary bytes. The
# shim compiles the records' readers and the JSON sources they parse with itself; the readers'
# outcomes count beside its edges (the entry's extra counters).
file(GLOB backend_json_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/json/*.cpp)
vestral_sources_fuzz_target(backend-records-fuzz LABEL backend_records CORPUS backend_records_corpus SECONDS 2
  SOURCES backend/installed_backend.cpp backend/bundle_manifest.cpp backend/activation_state.cpp
    backend/qualification.cpp ${backend_json_sources}
  LINK -Wl,--allow-multiple-definition)
