# Fuzz target for what a realtime WebSocket client sends: text messages and audio frames, one a
# line, read by one connection whose sessions run on a scripted engine, seeded with the
# conversations of the desktop application (fuzz/realtime_corpus, written by hand). The shim
# compiles the connection, its event texts, the resume table and the run log itself, instrumented.
vestral_engine_fuzz_target(realtime-client-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/realtime_client_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/realtime_client_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/realtime_corpus
  SECONDS 3
  LABEL kernel
  INSTRUMENT
  COMPILE -I${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz
  LINK $<TARGET_FILE:ggml-base>
  DEPENDS ${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz/outcome_counters.h)
if(TARGET vestral-realtime-client-fuzz-shim)
  target_sources(vestral-realtime-client-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/realtime_connection.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/realtime_wire.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/realtime_resume.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/run_log.cpp)
  target_include_directories(vestral-realtime-client-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
