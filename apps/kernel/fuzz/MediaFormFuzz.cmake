# Fuzz target for the uploads of the media routes: the multipart boundary, the body's parts and the
# transcription, precise timeline and voice sample forms, on arbitrary bytes (the Content-Type value
# on the first line), seeded with the forms the desktop application sends (fuzz/make_form_corpus.sh
# writes them).
vestral_sources_fuzz_target(media-form-fuzz LABEL kernel CORPUS form_corpus SOURCES multipart_reader.cpp media_forms.cpp ascii_words.cpp hotword_limits.cpp url_text.cpp)
