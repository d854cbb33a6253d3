# Fuzz target for the uploads of the media routes: the multipart boundary, the body's parts and the
# transcription, precise timeline and voice sample forms, on arbitrary bytes (the Content-Type value
# on the first line), seeded with the forms the desktop application sends (fuzz/make_form_corpus.sh
# writes them). The shim compiles the multipart reader and the forms itself, instrumented.
vestral_engine_fuzz_target(media-form-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/media_form_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/media_form_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/form_corpus
  SECONDS 3
  LABEL kernel
  INSTRUMENT
  COMPILE -I${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz
  LINK $<TARGET_FILE:ggml-base>
  DEPENDS ${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz/outcome_counters.h)
if(TARGET vestral-media-form-fuzz-shim)
  target_sources(vestral-media-form-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/multipart_reader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/media_forms.cpp)
  target_include_directories(vestral-media-form-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
