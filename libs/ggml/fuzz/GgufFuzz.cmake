# The GGUF parser fuzz target, built with clang-14 and libFuzzer apart from the main toolchain, and
# run by ctest for a few seconds from the committed seed corpus. Skipped (status 77) without clang-14;
# a failure under CI=true, where bootstrap installs it.
find_program(GGML_FUZZ_CLANGXX clang++-14)
set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/gguf-fuzz)
if(GGML_FUZZ_CLANGXX)
  file(GLOB fuzz_lib_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/types/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/gguf/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/alloc/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/backend/*.cpp)
  set(fuzz_flags -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  # The instrumented runtime sources are compiled once, one file per step, into an archive that
  # this target and the engine's fuzz target both link.
  set(fuzz_objects)
  foreach(source IN LISTS fuzz_lib_sources)
    file(RELATIVE_PATH name ${CMAKE_CURRENT_SOURCE_DIR}/src ${source})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/fuzz-runtime/${name}.o)
    get_filename_component(object_dir ${object} DIRECTORY)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${GGML_FUZZ_CLANGXX} ${fuzz_flags} -DGGML_BUILD -I${CMAKE_CURRENT_SOURCE_DIR}/include
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPFILE ${object}.d
      DEPENDS ${source}
      COMMENT "Building ${name} for the fuzz targets with clang-14"
      VERBATIM)
    list(APPEND fuzz_objects ${object})
  endforeach()
  set(GGML_FUZZ_RUNTIME ${CMAKE_CURRENT_BINARY_DIR}/fuzz-runtime/libggml-base-fuzz.a)
  add_custom_command(OUTPUT ${GGML_FUZZ_RUNTIME}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${GGML_FUZZ_RUNTIME}
    COMMAND ${CMAKE_AR} qc ${GGML_FUZZ_RUNTIME} ${fuzz_objects}
    COMMAND ${CMAKE_RANLIB} ${GGML_FUZZ_RUNTIME}
    DEPENDS ${fuzz_objects}
    VERBATIM)
  add_custom_target(ggml-fuzz-runtime DEPENDS ${GGML_FUZZ_RUNTIME})
  set_property(GLOBAL PROPERTY GGML_FUZZ_RUNTIME ${GGML_FUZZ_RUNTIME})
  set_property(GLOBAL PROPERTY GGML_FUZZ_FLAGS ${fuzz_flags})
  add_custom_command(OUTPUT ${fuzz_bin}
    COMMAND ${GGML_FUZZ_CLANGXX} ${fuzz_flags} -DGGML_BUILD -I${CMAKE_CURRENT_SOURCE_DIR}/include
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_fuzz.cpp
            -Wl,--whole-archive ${GGML_FUZZ_RUNTIME} -Wl,--no-whole-archive -lpthread -o ${fuzz_bin}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/gguf_fuzz.cpp ${GGML_FUZZ_RUNTIME}
    COMMENT "Building the GGUF fuzz target with clang-14"
    VERBATIM)
  add_custom_target(ggml-gguf-fuzz ALL DEPENDS ${fuzz_bin})
  # libFuzzer reports a finding with 77 unless told otherwise, and 77 is the skip status here; each
  # run keeps what it finds in a folder of its own, so two runs at once do not share one.
  add_test(NAME ggml-gguf-fuzz
    COMMAND sh -c "work=$(mktemp -d fuzz-work.XXXXXX) || exit 1; \"$0\" -max_total_time=4 -timeout=10 -error_exitcode=1 -rss_limit_mb=1024 -print_final_stats=0 \"$work\" \"$1\"; status=$?; rm -rf \"$work\"; exit $status"
            ${fuzz_bin} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
else()
  add_test(NAME ggml-gguf-fuzz COMMAND sh -c "echo 'clang-14 not found: fuzz target skipped'; [ \"$CI\" = true ] && exit 1; exit 77")
endif()
set_tests_properties(ggml-gguf-fuzz PROPERTIES LABELS ggml SKIP_RETURN_CODE 77 TIMEOUT 120)
