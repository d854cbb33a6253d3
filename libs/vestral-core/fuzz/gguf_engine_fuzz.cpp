// libFuzzer entry of the engine GGUF fuzz target (built with clang-14 together with the tensor
// runtime's GGUF sources; the engine's readers are linked in from the instrumented g++ shim).
#include <cstddef>
#include <cstdint>

extern "C" int vestral_gguf_engine_fuzz_one(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return vestral_gguf_engine_fuzz_one(data, size); }
