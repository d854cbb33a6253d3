# Fuzz target for what a realtime WebSocket client sends: text messages and audio frames, one a
# line, read by one connection whose sessions run on a scripted engine, seeded with the
# conversations of the desktop application (fuzz/realtime_corpus, written by hand): the connection,
# its event texts, the resume table and the run log.
vestral_sources_fuzz_target(realtime-client-fuzz LABEL kernel CORPUS realtime_corpus
  SOURCES realtime_connection.cpp ascii_words.cpp hotword_limits.cpp realtime_wire.cpp realtime_resume.cpp run_log.cpp)
# Its engine opens the same scripted session as the realtime tests' engine.
if(TARGET vestral-realtime-client-fuzz-shim)
  target_include_directories(vestral-realtime-client-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
endif()
