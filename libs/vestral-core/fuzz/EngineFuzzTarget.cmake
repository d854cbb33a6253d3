# An engine fuzz target: libFuzzer needs clang, whose libstdc++ support lacks std::expected, so the
# engine code a target exercises is built by the main toolchain into a shim library and only the
# libFuzzer entry by clang-14, linked with the engine library. Run by ctest for a few seconds from
# its seed corpus; skipped (status 77) without clang-14, a failure under CI=true, where bootstrap
# installs it.
# With INSTRUMENT, g++ compiles the shim's sources with ASan, UBSan and edge and comparison tracing,
# reported through the entry's sanitizer runtime and counted by shim_coverage.cpp: code the shim
# compiles itself, not the engine library it links, is then checked and guided at each edge.
#   vestral_engine_fuzz_target(<name> ENTRY <file> SHIM <file> CORPUS <dir> SECONDS <n> LABEL <label>
#                              [INSTRUMENT] [COMPILE <clang flags>...]
#                              [LINK <inputs before the engine's libraries>...] [DEPENDS <targets>...])
find_program(VESTRAL_FUZZ_CLANGXX clang++-14)
# ctest runs each target for seconds, where the shims' compile time dominates: unoptimised, the
# asio-heavy kernel shims compile in half the time. A long campaign wants the faster -O1 code.
option(VESTRAL_FUZZ_SHIM_OPTIMIZE "Compile the instrumented fuzz shims at -O1 (long fuzz campaigns)" OFF)
get_property(ggml_fuzz_flags GLOBAL PROPERTY GGML_FUZZ_FLAGS)
function(vestral_engine_fuzz_target name)
  cmake_parse_arguments(ARG "INSTRUMENT" "ENTRY;SHIM;CORPUS;SECONDS;LABEL" "COMPILE;LINK;DEPENDS" ${ARGN})
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  if(VESTRAL_FUZZ_CLANGXX AND ggml_fuzz_flags)
    add_library(vestral-${name}-shim STATIC ${ARG_SHIM})
    target_link_libraries(vestral-${name}-shim PRIVATE vestral-core vestral_warnings)
    # One translation unit, as the libraries build: the shim's sources share their heavy headers
    # (asio, the JSON reader, the engine's), which instrumented take most of each file's time.
    vestral_unity_build(vestral-${name}-shim BATCH_SIZE 0)
    set(instrument_link)
    set(instrument_depends)
    if(ARG_INSTRUMENT)
      set(shim_optimize -O0)
      if(VESTRAL_FUZZ_SHIM_OPTIMIZE)
        set(shim_optimize -O1)
      endif()
      target_compile_options(vestral-${name}-shim PRIVATE ${shim_optimize} -g -fno-omit-frame-pointer
        -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
        -fsanitize-coverage=trace-pc,trace-cmp)
      set(instrument_depends ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/shim_coverage.cpp)
      set(instrument_link ${instrument_depends} -Wl,--wrap=__sanitizer_cov_trace_pc)
    endif()
    add_custom_command(OUTPUT ${bin}
      COMMAND ${VESTRAL_FUZZ_CLANGXX} ${ggml_fuzz_flags} ${ARG_COMPILE} ${ARG_ENTRY} ${instrument_link}
              $<TARGET_FILE:vestral-${name}-shim> $<TARGET_FILE:vestral-core> ${ARG_LINK}
              # A unity batch of the engine brings its neighbours' references along: the libraries
              # the engine links, and the tensor runtime.
              $<TARGET_FILE:ggml> -Wl,-rpath,$<TARGET_FILE_DIR:ggml>
              -lsqlite3 -licuuc -lkissfft-float -ltomlplusplus -lre2 -lcurl -lssl -lfmt -lcrypto -lpthread
              -o ${bin}
      DEPENDS ${ARG_ENTRY} ${instrument_depends} vestral-${name}-shim vestral-core ggml ${ARG_DEPENDS}
      COMMENT "Building the ${name} target with clang-14"
      VERBATIM)
    add_custom_target(vestral-${name} ALL DEPENDS ${bin})
    # libFuzzer reports a finding with 77 unless told otherwise, and 77 is the skip status here.
    # Each run grows the inputs it finds in a folder of its own: two runs of one build folder at
    # once would otherwise remove and make the same folder under each other.
    add_test(NAME vestral-${name}
      COMMAND sh -c "work=$(mktemp -d ${name}-work.XXXXXX) || exit 1; \"$0\" -max_total_time=${ARG_SECONDS} -timeout=10 -error_exitcode=1 -rss_limit_mb=1024 -print_final_stats=0 \"$work\" \"$1\"; status=$?; rm -rf \"$work\"; exit $status"
              ${bin} ${ARG_CORPUS}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  else()
    add_test(NAME vestral-${name} COMMAND sh -c "echo 'clang-14 not found: fuzz target skipped'; [ \"$CI\" = true ] && exit 1; exit 77")
  endif()
  set_tests_properties(vestral-${name} PROPERTIES LABELS ${ARG_LABEL} SKIP_RETURN_CODE 77 TIMEOUT 120)
endfunction()

# A fuzz target over a folder's sources: fuzz/<name>.cpp of the calling folder is the entry,
# fuzz/<name>_shim.cpp the shim, which compiles the named src/ files itself, instrumented, and
# fuzz/<corpus> the seeds; ctest runs it for <seconds> (three by default) under <label>. An
# application's shim is built without the application's library. The engine library is always
# linked, with its unity neighbours: an engine shim that compiles some of its sources passes
# LINK -Wl,--allow-multiple-definition, and its own copies, met first, are the ones used.
#   vestral_sources_fuzz_target(<name> LABEL <label> CORPUS <dir> SOURCES <src/ files>... [SECONDS <n>]
#                               [LINK <libraries>...] [DEPENDS <targets>...])
function(vestral_sources_fuzz_target name)
  # An application's folder does not see the variables of the engine's.
  get_property(ggml_fuzz_flags GLOBAL PROPERTY GGML_FUZZ_FLAGS)
  cmake_parse_arguments(ARG "" "LABEL;CORPUS;SECONDS" "SOURCES;LINK;DEPENDS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 3)
  endif()
  string(REPLACE "-" "_" file ${name})
  vestral_engine_fuzz_target(${name}
    ENTRY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${file}.cpp
    SHIM ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${file}_shim.cpp
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${ARG_CORPUS}
    SECONDS ${ARG_SECONDS}
    LABEL ${ARG_LABEL}
    INSTRUMENT
    COMPILE -I${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz
    LINK $<TARGET_FILE:ggml-base> ${ARG_LINK}
    DEPENDS ${PROJECT_SOURCE_DIR}/libs/vestral-core/fuzz/outcome_counters.h ${ARG_DEPENDS})
  if(TARGET vestral-${name}-shim)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/)
    target_sources(vestral-${name}-shim PRIVATE ${ARG_SOURCES})
    target_include_directories(vestral-${name}-shim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
endfunction()
