# The standard and fmt headers nearly every file parses: each large target compiles them once.
set(VESTRAL_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <fstream> <functional> <future> <limits> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)

# g++ 12 forgets that string copies inlined from a precompiled header come from system headers and
# reports them as out of bounds (the same false positive -Wno-restrict silences).
set(VESTRAL_PRECOMPILED_HEADER_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)

function(vestral_precompile_headers target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE ${VESTRAL_PRECOMPILED_HEADER_WARNINGS})
endfunction()
