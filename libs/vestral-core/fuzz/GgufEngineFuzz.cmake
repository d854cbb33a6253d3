# Fuzz target for the engine's GGUF reading: the bounded parse, the metadata map, the tensor index
# and its wire record on arbitrary bytes. libFuzzer needs clang, whose libstdc++ support lacks
# std::expected, so the engine code is built by the main toolchain into a shim library and linked
# with the tensor runtime archive the runtime's own fuzz target instruments with clang-14. Run by
# ctest for a few seconds; skipped (status 77) without clang-14.
find_program(VESTRAL_FUZZ_CLANGXX clang++-14)
get_property(ggml_fuzz_runtime GLOBAL PROPERTY GGML_FUZZ_RUNTIME)
get_property(ggml_fuzz_flags GLOBAL PROPERTY GGML_FUZZ_FLAGS)
set(engine_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/gguf-engine-fuzz)
if(VESTRAL_FUZZ_CLANGXX AND ggml_fuzz_runtime)
  add_library(vestral-gguf-fuzz-shim STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_engine_fuzz_shim.cpp)
  target_link_libraries(vestral-gguf-fuzz-shim PRIVATE vestral-core vestral_warnings)
  set(ggml_dir ${CMAKE_SOURCE_DIR}/libs/ggml)
  add_custom_command(OUTPUT ${engine_fuzz_bin}
    COMMAND ${VESTRAL_FUZZ_CLANGXX} ${ggml_fuzz_flags} -DGGML_BUILD -I${ggml_dir}/include
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_engine_fuzz.cpp
            $<TARGET_FILE:vestral-gguf-fuzz-shim> $<TARGET_FILE:vestral-core>
            -Wl,--whole-archive ${ggml_fuzz_runtime} -Wl,--no-whole-archive
            # A unity batch of the engine brings its neighbours' references along: the libraries
            # the engine links, and the device registry (its tensor runtime symbols resolve to the
            # instrumented runtime above).
            $<TARGET_FILE:ggml> -Wl,-rpath,$<TARGET_FILE_DIR:ggml>
            -lsqlite3 -licuuc -lkissfft-float -ltomlplusplus -lssl -lfmt -lcrypto -lpthread
            -o ${engine_fuzz_bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_engine_fuzz.cpp ${ggml_fuzz_runtime} ggml-fuzz-runtime
            vestral-gguf-fuzz-shim vestral-core ggml
    COMMENT "Building the engine GGUF fuzz target with clang-14"
    VERBATIM)
  add_custom_target(vestral-gguf-engine-fuzz ALL DEPENDS ${engine_fuzz_bin})
  add_test(NAME vestral-gguf-engine-fuzz
    COMMAND sh -c "rm -rf fuzz-work && mkdir fuzz-work && exec \"$0\" -max_total_time=4 -timeout=10 -rss_limit_mb=1024 -print_final_stats=0 fuzz-work \"$1\""
            ${engine_fuzz_bin} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_corpus
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
else()
  add_test(NAME vestral-gguf-engine-fuzz COMMAND sh -c "echo 'clang-14 not found: fuzz target skipped'; exit 77")
endif()
set_tests_properties(vestral-gguf-engine-fuzz PROPERTIES LABELS gguf SKIP_RETURN_CODE 77 TIMEOUT 120)
