#pragma once
// The prediction side on the host: the stateless decoder (embedding, one grouped convolution over
// the whole context, ReLU), the joiner (tanh of the two projections, then the vocabulary linear)
// and the logits contract every search obeys: the largest finite logit, ties to the highest index.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "models/xasr_zipformer/decoder/weights.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::size_t kXasrMaxSymbolsPerFrame = 8;

// The last emitted ids, oldest first; blanks fill a fresh one.
struct XasrDecoderContext {
    std::vector<std::uint32_t> ids;
    void push(std::uint32_t token);
};

struct XasrHostDecoding {
    XasrDecoderWeights decoder;
    XasrJoinerWeights joiner;
    std::uint64_t context_size = 2;
    std::uint32_t blank_id = 0;
};

struct XasrJoinerScratch {
    std::vector<float> encoder_projection, decoder_projection, hidden, logits;
};

XasrDecoderContext blank_xasr_decoder_context(const XasrHostDecoding& decoding);
std::expected<std::vector<float>, std::string> run_xasr_decoder(const XasrDecoderWeights& decoder, std::span<const std::uint32_t> context);
std::expected<void, std::string> project_xasr_decoder(const XasrHostDecoding& decoding, XasrJoinerScratch& scratch, std::span<const std::uint32_t> context);
XasrJoinerScratch new_xasr_joiner_scratch(const XasrJoinerWeights& joiner);
std::expected<std::span<const float>, std::string> run_xasr_joiner(const XasrJoinerWeights& joiner, XasrJoinerScratch& scratch);
std::expected<std::uint32_t, std::string> select_xasr_joiner_token(const XasrJoinerWeights& joiner, XasrJoinerScratch& scratch);

// The index of the largest finite value (total order, ties to the later index), or none.
std::optional<std::uint32_t> xasr_argmax_finite(std::span<const float> logits);
// The softmax probability of `selected`; 0 when the maximum or the sum is not finite.
float xasr_token_probability(std::span<const float> logits, std::uint32_t selected);

}  // namespace vestral::models::xasr_zipformer
