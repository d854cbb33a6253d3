# Fuzz target for the arguments a page sends with an invoke: every command-argument record and
# enumeration decoded from the argument object, as the dispatcher does, and the transcript text a
# page hands over; seeded with argument objects the pages send.
vestral_sources_fuzz_target(page-arguments-fuzz LABEL desktop CORPUS page_arguments_corpus
  SOURCES records/derived_text_content.cpp records/transcript_body_records.cpp)
