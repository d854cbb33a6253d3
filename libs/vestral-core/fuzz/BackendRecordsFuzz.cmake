# Fuzz target for the backend pack records: backend.json, the bundle manifest and its files, a
# catalog backend entry, active.json and a qualification record read from arbitrary bytes. The
# shim carries no coverage counters; the readers' outcomes stand in for them (the entry's extra
# counters).
vestral_engine_fuzz_target(backend-records-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/backend_records_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/backend_records_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/backend_records_corpus
  SECONDS 2
  LABEL backend_records
  LINK $<TARGET_FILE:ggml-base>
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/outcome_counters.h)
