# Fuzz target for the catalog replies: the body decoded by the charset its Content-Type names (on
# the first line), read as a catalog and every pack of it planned for a pull; seeded with the
# replies the catalog service sends (fuzz/make_catalog_corpus.sh writes them).
vestral_sources_fuzz_target(catalog-reply-fuzz LABEL desktop CORPUS catalog_corpus SOURCES catalog_sync/response_text.cpp)
