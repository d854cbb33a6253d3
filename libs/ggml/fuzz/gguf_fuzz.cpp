// libFuzzer target for the bounded GGUF parser: any input must be refused or parsed without a
// crash, a leak or a read outside the input.
#include "ggml-ext.h"
#include "gguf.h"

#include <cstddef>
#include <cstdint>

namespace {

void parse_once(const uint8_t * data, size_t size, bool with_ctx, bool no_alloc) {
    // Tight limits keep each run fast.
    const gguf_parse_limits limits = {4096, 4096, 1 << 16, 1 << 16, 1 << 24};
    ggml_context * ctx = nullptr;
    int32_t status = 0;
    gguf_context * g = gguf_init_from_buffer_with_limits(data, size, {no_alloc, with_ctx ? &ctx : nullptr}, &limits, &status);
    if (g) {
        for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
            (void)gguf_get_val_str(g, i);
            (void)gguf_get_arr_str(g, i, 0);
        }
        gguf_free(g);
    }
    ggml_free(ctx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // Every mode on every input: any byte that could choose one is fixed by the magic in a
    // file that parses at all.
    parse_once(data, size, false, true);
    parse_once(data, size, true, true);
    parse_once(data, size, true, false);
    return 0;
}
