/*
 * Works out from a pack's tensor index alone how many bytes of host memory its tensors take as
 * f32, and refuses once a product or sum no longer fits in 64 bits. The weight quote is the base:
 * both backbone quotes pass through host_quote, which adds a fixed working amount and turns a
 * weight error into ModelUnavailable. The pack checks run a quote, drop the number and hand on
 * only the error text, so a pack fails on overflowing arithmetic and not for being large.
 */
#include "speaker_packs/speaker_embedder_quote.h"

#include <fmt/format.h>

namespace vestral::speaker_packs {
namespace {

constexpr std::uint64_t kPage = 4096;
// Added to a payload before rounding, so a payload that already fills its pages takes one more:
// 4096 + 16 becomes 8192.
constexpr std::uint64_t kBlockOverhead = 16;

std::unexpected<EmbedderWeightsError> other(std::string text) { return std::unexpected(EmbedderWeightsError::other(std::move(text))); }

// A multiple of kPage, 0 included, comes back as it is, and 4097 becomes 8192. None means that the
// next multiple does not fit in 64 bits.
std::optional<std::uint64_t> round_to_page(std::uint64_t v) {
    const std::uint64_t rest = v % kPage;
    if (rest == 0) return v;
    std::uint64_t out = 0;
    if (__builtin_add_overflow(v, kPage - rest, &out)) return std::nullopt;
    return out;
}

std::expected<std::uint64_t, SpeakerEmbeddingError> host_quote(const ggml_runtime::GgufTensorIndex& index, std::string_view backbone,
                                                               std::uint64_t working) {
    using K = SpeakerEmbeddingError::Kind;
    auto weights = quote_speaker_embedder_weights(index);
    if (!weights) return std::unexpected(SpeakerEmbeddingError{K::ModelUnavailable, fmt::format("{} backbone weight error: {}", backbone, weights.error().message)});
    std::uint64_t total = 0;
    if (__builtin_add_overflow(*weights, working, &total)) {
        return std::unexpected(SpeakerEmbeddingError{K::ModelUnavailable, fmt::format("{} quoted host byte sum overflow", backbone)});
    }
    return total;
}

}  // namespace

std::string SpeakerEmbeddingError::to_string() const {
    switch (kind) {
        case Kind::ModelUnavailable: return "speaker-embedding model is unavailable: " + text;
        case Kind::BackendFailed: return "speaker-embedding backend failed terminally: " + text;
        case Kind::BatchAborted: return "speaker-embedding batch aborted after a terminal backend failure: " + text;
        case Kind::AudioTooShort: return "audio is too short to embed (need at least one frame)";
        case Kind::UnsupportedAudio: return fmt::format("speaker embedder requires 16 kHz mono audio, got {} Hz", sample_rate);
        case Kind::Canceled: return "speaker embedding was canceled";
    }
    // Reached only when `kind` holds a value outside the enumerators.
    return {};
}

std::uint64_t default_embedder_allocation_quote() { return 40'960; }

// A single tensor of dims 5120 and 256 has 1,310,720 elements, so 5,242,880 data bytes. With the
// overhead they round to 5,246,976; name block, shape block and the flat page add 12,288, and the
// header page brings the quote to 5,263,360.
std::expected<std::uint64_t, EmbedderWeightsError> quote_speaker_embedder_weights(const ggml_runtime::GgufTensorIndex& index) {
    std::uint64_t total = kPage;  // the quote's own header
    for (const auto& t : index.tensors()) {
        // Starting from 1 makes a tensor without dims count as one element. A dim of 0 gives no
        // elements, yet the overhead still costs a data page.
        std::uint64_t elements = 1;
        for (std::uint64_t d : t.dims) {
            if (__builtin_mul_overflow(elements, d, &elements)) return other(fmt::format("embedder tensor '{}' element count overflow", t.name));
        }
        // Below 2^62 elements, `4 * elements` cannot wrap. Adding the overhead still can, as with
        // 2^62 - 1 elements, hence the separate check on that sum.
        if (elements >= (1ull << 62)) return other(fmt::format("embedder tensor '{}' f32 byte count overflow", t.name));
        const auto name_block = round_to_page(t.name.size() + kBlockOverhead);
        const auto shape_block = round_to_page(8 * t.dims.size() + kBlockOverhead);
        if (!name_block || !shape_block) return other("embedder allocation rounding overflow");
        std::uint64_t data_bytes = 0;
        if (__builtin_add_overflow(4 * elements, kBlockOverhead, &data_bytes)) return other("embedder allocation header byte overflow");
        const auto data_block = round_to_page(data_bytes);
        if (!data_block) return other("embedder allocation rounding overflow");
        std::uint64_t sum = total;
        // The chain stops at the first overflow; the closing kPage is a flat page for each tensor.
        if (__builtin_add_overflow(sum, *name_block, &sum) || __builtin_add_overflow(sum, *shape_block, &sum) ||
            __builtin_add_overflow(sum, *data_block, &sum) || __builtin_add_overflow(sum, kPage, &sum)) {
            return other("embedder quoted weight byte sum overflow");
        }
        total = sum;
    }
    return total;
}

std::expected<std::uint64_t, SpeakerEmbeddingError> quote_redimnet_host_bytes(const ggml_runtime::GgufTensorIndex& index) {
    return host_quote(index, "redimnet", kRedimnetWorkingAllocation);
}

std::expected<std::uint64_t, SpeakerEmbeddingError> quote_wespeaker_host_bytes(const ggml_runtime::GgufTensorIndex& index) {
    return host_quote(index, "wespeaker", default_embedder_allocation_quote());
}

std::optional<std::string> check_redimnet_pack_contract(const ggml_runtime::GgufMetadata&, const ggml_runtime::GgufTensorIndex& index) {
    auto quote = quote_redimnet_host_bytes(index);
    if (!quote) return quote.error().to_string();
    return std::nullopt;
}

std::optional<std::string> check_wespeaker_pack_contract(const ggml_runtime::GgufMetadata&, const ggml_runtime::GgufTensorIndex& index) {
    auto quote = quote_wespeaker_host_bytes(index);
    if (!quote) return quote.error().to_string();
    return std::nullopt;
}

// Quotes the weights alone, with no working amount, and returns the bare message without the
// "model is unavailable" prefix of the other two checks.
std::optional<std::string> check_pyannote_pack_contract(const ggml_runtime::GgufMetadata&, const ggml_runtime::GgufTensorIndex& index) {
    auto quote = quote_speaker_embedder_weights(index);
    if (!quote) return quote.error().message;
    return std::nullopt;
}

}  // namespace vestral::speaker_packs
