# Fuzz target for a text provider's replies: the Retry-After header, seconds or an HTTP date, and
# the body read for each provider's text; seeded with the replies providers send
# (fuzz/make_provider_reply_corpus.sh writes them).
vestral_sources_fuzz_target(provider-reply-fuzz LABEL desktop CORPUS provider_reply_corpus
  SOURCES text_providers/retry_after.cpp text_providers/provider_replies.cpp text_providers/text_provider_error.cpp
          records/text_provider_records.cpp)
