// libFuzzer entry of the backend record fuzz target (built with clang-14; the engine side is
// linked in from the main toolchain's build, which clang cannot compile).
#include <cstddef>
#include <cstdint>

extern "C" int vestral_backend_records_fuzz_one(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vestral_backend_records_fuzz_one(data, size);
}
