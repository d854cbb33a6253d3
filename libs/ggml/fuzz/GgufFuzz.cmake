# The GGUF parser fuzz target, built with clang-14 and libFuzzer apart from the main toolchain, and
# run by ctest for a few seconds from the committed seed corpus. Skipped (status 77) without clang-14.
find_program(GGML_FUZZ_CLANGXX clang++-14)
set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz)
if(GGML_FUZZ_CLANGXX)
  file(GLOB fuzz_lib_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/types/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/alloc/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/backend/*.cpp)
  add_custom_command(OUTPUT ${fuzz_bin}
    COMMAND ${GGML_FUZZ_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -DGGML_BUILD -I${CMAKE_CURRENT_SOURCE_DIR}/include
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_fuzz.cpp ${fuzz_lib_sources} -lpthread -o ${fuzz_bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_fuzz.cpp ${fuzz_lib_sources}
    COMMENT "Building the GGUF fuzz target with clang-14"
    VERBATIM)
  add_custom_target(ggml-gguf-fuzz ALL DEPENDS ${fuzz_bin})
  add_test(NAME ggml-gguf-fuzz
    COMMAND sh -c "rm -rf fuzz-work && mkdir fuzz-work && exec \"$0\" -max_total_time=4 -timeout=10 -rss_limit_mb=1024 -print_final_stats=0 fuzz-work \"$1\""
            ${fuzz_bin} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
else()
  add_test(NAME ggml-gguf-fuzz COMMAND sh -c "echo 'clang-14 not found: fuzz target skipped'; exit 77")
endif()
set_tests_properties(ggml-gguf-fuzz PROPERTIES LABELS ggml SKIP_RETURN_CODE 77 TIMEOUT 120)
