// libFuzzer entry of the family token lists fuzz target (built with clang-14; the readers are
// linked in from the instrumented g++ shim, whose edges are its coverage).
#include <cstddef>
#include <cstdint>

extern "C" void vestral_family_token_lists_fuzz_one(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vestral_family_token_lists_fuzz_one(data, size);
    return 0;
}
