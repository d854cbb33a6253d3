# Fuzz target for the families' "<token> <id>" list readers (Zipformer tokens.txt, Dolphin
# units.txt, FireRed dict.txt) on arbitrary bytes. The shim compiles the readers and the text
# helpers they use itself.
vestral_sources_fuzz_target(family-token-lists-fuzz LABEL family_token_lists CORPUS family_token_lists_corpus
  SOURCES models/xasr_zipformer/import/checkpoint_import.cpp models/dolphin/import/checkpoint_import.cpp
    models/firered_aed/import/dict_txt.cpp common/unicode_trim.cpp common/utf8_decode.cpp
  LINK -Wl,--allow-multiple-definition)
