# Fuzz target for the paired server's HTTP replies: status lines, headers, sized, chunked and
# unframed bodies, the text handed to the page, the pairing answers read from it and the text a
# refusal shows; seeded with the replies a paired server sends (fuzz/make_remote_reply_corpus.sh
# writes them).
vestral_sources_fuzz_target(remote-reply-fuzz LABEL desktop CORPUS remote_reply_corpus
  SOURCES remote_compute/pinned_exchange.cpp remote_compute/host_lookup.cpp tls_stream/deadline_steps.cpp tls_stream/socket_bio.cpp
          tls_stream/connect_wait.cpp tls_stream/socket_wait.cpp remote_compute/state_document.cpp
          records/pairing_records.cpp records/remote_compute_state.cpp remote_compute/refusal_text.cpp desktop_log/log_sanitize.cpp
          records/text_sanitizers.cpp)
