# Fuzz target for the backend pack records: backend.json, the bundle manifest and its files, a
# catalog backend entry, active.json and a qualification record read from arbitrary bytes. As for
# the GGUF target, the engine side is built by the main toolchain into a shim library (clang-14
# cannot compile it) and only the libFuzzer entry by clang-14; the shim carries no coverage
# counters, so libFuzzer mutates the seed corpus without coverage feedback. Run by ctest for a
# few seconds; skipped (status 77) without clang-14.
set(backend_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/backend-records-fuzz)
if(VESTRAL_FUZZ_CLANGXX AND ggml_fuzz_flags)
  add_library(vestral-backend-records-fuzz-shim STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/backend_records_fuzz_shim.cpp)
  target_link_libraries(vestral-backend-records-fuzz-shim PRIVATE vestral-core vestral_warnings)
  add_custom_command(OUTPUT ${backend_fuzz_bin}
    COMMAND ${VESTRAL_FUZZ_CLANGXX} ${ggml_fuzz_flags} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/backend_records_fuzz.cpp
            $<TARGET_FILE:vestral-backend-records-fuzz-shim> $<TARGET_FILE:vestral-core>
            $<TARGET_FILE:ggml> $<TARGET_FILE:ggml-base> -Wl,-rpath,$<TARGET_FILE_DIR:ggml>
            -lsqlite3 -licuuc -lkissfft-float -ltomlplusplus -lssl -lfmt -lcrypto -lpthread
            -o ${backend_fuzz_bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/backend_records_fuzz.cpp vestral-backend-records-fuzz-shim vestral-core ggml
    COMMENT "Building the backend record fuzz target with clang-14"
    VERBATIM)
  add_custom_target(vestral-backend-records-fuzz ALL DEPENDS ${backend_fuzz_bin})
  add_test(NAME vestral-backend-records-fuzz
    COMMAND sh -c "rm -rf backend-fuzz-work && mkdir backend-fuzz-work && exec \"$0\" -max_total_time=2 -timeout=10 -rss_limit_mb=1024 -print_final_stats=0 backend-fuzz-work \"$1\""
            ${backend_fuzz_bin} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/backend_records_corpus
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
else()
  add_test(NAME vestral-backend-records-fuzz COMMAND sh -c "echo 'clang-14 not found: fuzz target skipped'; exit 77")
endif()
set_tests_properties(vestral-backend-records-fuzz PROPERTIES LABELS backend_records SKIP_RETURN_CODE 77 TIMEOUT 120)
