# Fuzz target for what the paired server sends on the realtime WebSocket: frames of any size and
# mask, fragmented messages, pings and closes, read whole and in pieces; seeded with the frames a
# server sends (fuzz/make_realtime_corpus.sh writes them).
vestral_sources_fuzz_target(realtime-server-fuzz LABEL desktop CORPUS realtime_server_corpus SOURCES remote_compute/realtime_frames.cpp)
