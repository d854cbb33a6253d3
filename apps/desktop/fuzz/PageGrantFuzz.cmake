# Fuzz target for the page's media grant commands and channel references: saved recordings, drop
# claims, model drops, revocations and picker extensions as the page names them, over a folder
# tree of files, links, a FIFO and a folder; seeded with the command sequences the pages send.
vestral_sources_fuzz_target(page-grant-fuzz LABEL desktop CORPUS page_grant_corpus
  SOURCES capture/recording_name.cpp media_grants/media_grant.cpp media_grants/media_grant_registry.cpp media_grants/media_grant_commands.cpp
          media_grants/path_claims.cpp media_grants/native_drop_claims.cpp dispatch/channel.cpp)
