# Fuzz target for the kernel's media decode path: the container probe, the decoder and the
# resampler (rebuilt as the audio changes mid-stream) on arbitrary bytes, seeded with a short tone
# in every container the kernel reads and with files that change layout, rate, sample format or
# codec mid-stream (fuzz/make_media_corpus.sh writes them). The decoder and the WAV reader are built
# into the shim by the main toolchain, instrumented, and linked with Debian's FFmpeg (uninstrumented).
get_property(ggml_fuzz_flags GLOBAL PROPERTY GGML_FUZZ_FLAGS)
vestral_engine_fuzz_target(media-decode-fuzz
  ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/media_decode_fuzz.cpp
  SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/media_decode_fuzz_shim.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/media_corpus
  SECONDS 4
  LABEL media
  INSTRUMENT
  COMPILE -I${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz
  LINK -lavformat -lavcodec -lswresample -lavutil
  DEPENDS ${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz/outcome_counters.h)
if(TARGET vestral-media-decode-fuzz-shim)
  target_sources(vestral-media-decode-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/media_decode.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ffmpeg_library.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/pcm_wav.cpp)
  target_include_directories(vestral-media-decode-fuzz-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(vestral-media-decode-fuzz-shim PRIVATE PkgConfig::VESTRAL_FFMPEG ${CMAKE_DL_LIBS})
endif()
