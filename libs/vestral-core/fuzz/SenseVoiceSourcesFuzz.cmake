# Fuzz target for the readers of a SenseVoice checkpoint folder's SentencePiece model, am.mvn and
# config.yaml on arbitrary bytes. The shim compiles them and the text readers they use itself.
vestral_sources_fuzz_target(sensevoice-sources-fuzz LABEL sensevoice_sources CORPUS sensevoice_sources_corpus
  SOURCES models/sensevoice/import_sources.cpp pack_import/import_text_readers.cpp common/unicode_trim.cpp
    common/utf8_decode.cpp
  LINK -Wl,--allow-multiple-definition)
