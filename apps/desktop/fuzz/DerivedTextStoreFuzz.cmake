# Fuzz target for the derived text store document a user or a sync tool may change on disk: its
# three versions, the upgrade of the older ones, the checks of every record, reservation and
# tombstone, saving and reading back, and the canonical text rules; seeded with small stores
# (fuzz/make_derived_text_store_corpus.py writes them).
vestral_sources_fuzz_target(derived-text-store-fuzz LABEL desktop CORPUS derived_text_store_corpus
  SOURCES derived_text/store_file.cpp derived_text/text_rules.cpp derived_text/timed_reservations.cpp
          derived_text/timed_track.cpp records/derived_text_store_records.cpp records/derived_text_content.cpp
          records/text_sanitizers.cpp)
