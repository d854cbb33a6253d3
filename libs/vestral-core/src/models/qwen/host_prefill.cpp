/*
 * Runs a prompt through the decoder in chunks and collects the resulting key and value rows in a
 * host cache. Each chunk's graph reads the cache as its history, and its new rows are appended
 * before the next chunk starts, so the chunks must run in order. The hidden row returned by the
 * copy step replaces the previous one, which leaves the last prompt row's state as the result. On
 * an error or a cancellation the loop stops, and rows already appended are not taken back here.
 */
#include "models/qwen/host_prefill.h"

#include <fmt/format.h>

#include <algorithm>

#include "models/qwen/stage_profile.h"
#include "registry/prefill_embeddings.h"

namespace vestral::models::qwen {

namespace {

std::unexpected<std::string> failed(const char* text) { return std::unexpected(std::string(text)); }

// True means the result did not fit in 64 bits and `out` holds the wrapped value, so test the
// return before using `out`.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

}  // namespace

std::expected<std::vector<float>, std::string> copy_qwen3_asr_prefill_kv_rows(qwen_decoder::QwenHostKvCache& cache, std::uint64_t kv_heads,
                                                                             std::uint64_t head_dim, std::uint64_t d_model,
                                                                             std::uint64_t offset, std::uint64_t rows,
                                                                             const qwen_decoder::WholeDecoderStepOutput& output) {
    constexpr std::string_view kLabel = "qwen3-asr prefill ";
    std::uint64_t width = 0;
    // One position's keys take kv_heads * head_dim values, for example 8 heads of 128 give a width
    // of 1024.
    if (mul_overflows(kv_heads, head_dim, width)) return failed("qwen3-asr prefill KV row width overflowed");
    const qwen_decoder::PrefillRowsAt at{0, offset, rows};
    // The rows go into the cache before the hidden row is looked at, so a failure in the last step
    // leaves the cache already extended.
    if (auto ok = qwen_decoder::append_prefill_kv_rows(cache, output.layer_kv, at, width, kLabel); !ok) return std::unexpected(std::move(ok.error()));
    return qwen_decoder::last_prefill_hidden_row(output.hidden, at, d_model, kLabel);
}

std::expected<std::vector<float>, Qwen3AsrPrefillFailure> qwen3_asr_host_prefill_chunked(qwen_decoder::QwenDecoderRuntime& decoder,
                                                                                        std::span<const float> rows, std::uint64_t count,
                                                                                        qwen_decoder::QwenHostKvCache& cache,
                                                                                        std::uint64_t chunk_rows, float rope_base,
                                                                                        const std::function<bool()>& canceled) {
    using Failure = Qwen3AsrPrefillFailure;
    auto text = [](const char* t) { return std::unexpected(Failure(std::string(t))); };
    const auto& g = decoder.geometry;
    const std::uint64_t width = g.d_model;
    // Requires exactly count * d_model values, which keeps every later subspan inside `rows`. Zero
    // rows with an empty span pass this test and are refused after the loop.
    if (std::uint64_t values = 0; mul_overflows(count, width, values) || values != rows.size()) {
        return std::unexpected(Failure(registry::PrefillEmbeddingError{registry::PrefillEmbeddingError::Kind::Shape, count, width, rows.size()}.to_string()));
    }
    std::vector<float> last;
    bool kept = false;
    for (std::uint64_t offset = 0; offset < count;) {
        // An empty `canceled` function is skipped, since calling it would throw.
        if (offset > 0 && canceled && canceled()) {
            return std::unexpected(Failure(ggml_runtime::graph_error::simple(ggml_runtime::GraphErrorKind::ComputeCanceled)));
        }
        // Ten rows in chunks of 4 run as 4, 4 and 2 at offsets 0, 4 and 8. A chunk size of 0
        // becomes 1, otherwise the loop would never advance.
        const std::uint64_t n = std::min(std::max<std::uint64_t>(chunk_rows, 1), count - offset);
        // `start`, `length` and `end` count floats, `span` counts positions: offset 4, n 4 and
        // width 1024 give 4096, 4096, 8192 and 8.
        std::uint64_t start = 0, length = 0, end = 0, span = 0;
        if (mul_overflows(offset, width, start)) return text("qwen3-asr prefill chunk hidden offset overflowed");
        if (mul_overflows(n, width, length)) return text("qwen3-asr prefill chunk hidden width overflowed");
        if (add_overflows(start, length, end)) return text("qwen3-asr prefill chunk hidden end overflowed");
        if (add_overflows(offset, n, span)) return text("qwen3-asr prefill chunk span overflowed");
        const QwenProfileTimer timer = profile_stage_start();
        // The cache holds exactly the positions before `offset` that earlier chunks appended,
        // provided the caller passed it in empty.
        const qwen_decoder::QwenHostKvCache* history[1] = {&cache};
        auto output = qwen_decoder::run_whole_decoder_prefill(decoder, {rows.subspan(start, length), n, 1, offset, span, history, rope_base, true});
        // Passes the graph error on as its own variant alternative instead of text, so a caller
        // can still tell its kind.
        if (!output) return std::unexpected(Failure(std::move(output.error())));
        profile_prefill_chunk(timer, offset, n);
        auto hidden = copy_qwen3_asr_prefill_kv_rows(cache, g.n_kv_heads, g.head_dim, width, offset, n, *output);
        if (!hidden) return std::unexpected(Failure(std::move(hidden.error())));
        last = std::move(*hidden);
        kept = true;
        offset = span;
    }
    // Only a count of 0 gets here without a hidden row.
    if (!kept) return text("qwen3-asr prefill produced no final hidden state");
    return last;
}

}  // namespace vestral::models::qwen
