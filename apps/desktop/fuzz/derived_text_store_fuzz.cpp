// libFuzzer entry of the derived text store fuzz target (built with clang-14; the store's reading
// and text rules are linked in from the instrumented g++ shim, whose edges are its coverage).
#include <cstddef>
#include <cstdint>

extern "C" void vestral_derived_text_store_fuzz_one(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vestral_derived_text_store_fuzz_one(data, size);
    return 0;
}
