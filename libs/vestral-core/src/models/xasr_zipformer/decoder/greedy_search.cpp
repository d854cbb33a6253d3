#include "models/xasr_zipformer/decoder/greedy_search.h"

#include <fmt/format.h>

namespace vestral::models::xasr_zipformer {

namespace {

std::expected<std::uint64_t, std::string> search(const XasrGreedyChunk& c, const XasrHostDecoding& d, std::size_t max_symbols, XasrEmissions& e,
                                                 const std::function<bool()>& canceled) {
    XasrJoinerScratch scratch = new_xasr_joiner_scratch(d.joiner);
    bool stale = true;
    for (std::uint64_t t = 0; t < c.frame_count; ++t) {
        if (canceled && canceled()) return std::unexpected(fmt::format("xasr-zipformer decode canceled at encoder frame {}", t));
        const std::span<const float> frame = c.frames.subspan(t * c.width, c.width);
        if (auto ok = xasr_linear_matvec(d.joiner.encoder_proj.weight, frame, d.joiner.encoder_proj.bias, scratch.encoder_projection); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        for (std::size_t symbol = 0; symbol < max_symbols; ++symbol) {
            if (stale) {
                if (auto ok = project_xasr_decoder(d, scratch, e.context.ids); !ok) return std::unexpected(std::move(ok.error()));
                stale = false;
            }
            auto token = select_xasr_joiner_token(d.joiner, scratch);
            if (!token) return std::unexpected(std::move(token.error()));
            if (*token == d.blank_id) break;
            if (*token >= scratch.logits.size()) {
                return std::unexpected(fmt::format("xasr joiner token {} out of range for {} logits", *token, scratch.logits.size()));
            }
            e.tokens.push_back(*token);
            e.frames.push_back(c.frame_offset + t);
            e.probabilities.push_back(xasr_token_probability(scratch.logits, *token));
            e.context.push(*token);
            stale = true;
        }
    }
    return 0;
}

}  // namespace

std::expected<std::uint64_t, std::string> decode_xasr_greedy_host(const XasrGreedyChunk& c, const XasrHostDecoding& d, std::size_t max_symbols,
                                                                  XasrEmissions& e, const std::function<bool()>& canceled) {
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(c.frame_count, c.width, &values)) return std::unexpected(std::string("xasr greedy encoder shape overflow"));
    if (c.frames.size() != values) return std::unexpected(fmt::format("xasr greedy got {} encoder values, expected {}", c.frames.size(), values));
    const std::size_t start = e.tokens.size();
    const XasrDecoderContext context = e.context;
    auto searched = search(c, d, max_symbols, e, canceled);
    if (!searched) {
        e.tokens.resize(start), e.frames.resize(start), e.probabilities.resize(start);
        e.context = context;
        return searched;
    }
    return e.tokens.size() - start;
}

}  // namespace vestral::models::xasr_zipformer
