# Fuzz target for what every request passes first: the bytes of one connection to the kernel's
# HTTP server on loopback, its routes a stub that checks what reaches it (the kernel named on the
# first line, loopback or server mode), seeded with the requests of the desktop application and
# of a paired client (fuzz/make_request_corpus.sh writes them): the request head and body
# handling, the guard, the reply's framing and the realtime upgrade.
vestral_sources_fuzz_target(http-request-fuzz LABEL kernel CORPUS request_corpus
  SOURCES http_server.cpp deferred_reply.cpp byte_stream.cpp body_spool.cpp http_exchange.cpp host_folders.cpp request_guard.cpp url_text.cpp
          pairing_book.cpp job_workers.cpp realtime_socket.cpp realtime_frame_heads.cpp realtime_connection.cpp ascii_words.cpp hotword_limits.cpp realtime_wire.cpp realtime_resume.cpp run_log.cpp speaker_models.cpp
          idle_releases.cpp)
if(TARGET vestral-http-request-fuzz-shim)
  target_link_libraries(vestral-http-request-fuzz-shim PRIVATE Boost::headers OpenSSL::SSL)
  target_compile_definitions(vestral-http-request-fuzz-shim PRIVATE BOOST_ASIO_NO_DEPRECATED VESTRAL_SERVER_VERSION="${PROJECT_VERSION}")
endif()
