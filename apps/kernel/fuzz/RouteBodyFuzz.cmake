# Fuzz target for what the routes read of a request: the method, path, query, headers and body of
# one request handed to the real router over a fresh home with a tiny model store, seeded with the
# requests of the desktop application (fuzz/make_route_corpus.sh writes them): the model, pull,
# local import, history, config, Voice ID, media and status routes. The server's transport is
# fuzzed by http-request-fuzz; here the request reaches the router as the guard admitted it.
file(GLOB route_sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
# The process entry and the transport, which a routed request has left behind.
list(REMOVE_ITEM route_sources main.cpp kernel_serve.cpp http_server.cpp deferred_reply.cpp byte_stream.cpp body_spool.cpp
  request_guard.cpp parent_watch.cpp realtime_socket.cpp)
vestral_sources_fuzz_target(route-body-fuzz LABEL kernel CORPUS route_corpus SOURCES ${route_sources} LINK -lcurl -ldl)
if(TARGET vestral-route-body-fuzz-shim)
  target_link_libraries(vestral-route-body-fuzz-shim PRIVATE Boost::headers OpenSSL::SSL)
  target_include_directories(vestral-route-body-fuzz-shim SYSTEM PRIVATE ${VESTRAL_FFMPEG_INCLUDE_DIRS})
  target_include_directories(vestral-route-body-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_compile_definitions(vestral-route-body-fuzz-shim PRIVATE BOOST_ASIO_NO_DEPRECATED VESTRAL_SERVER_VERSION="${PROJECT_VERSION}"
    VESTRAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
