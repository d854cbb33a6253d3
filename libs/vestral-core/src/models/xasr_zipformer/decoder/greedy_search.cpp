#include "models/xasr_zipformer/decoder/greedy_search.h"

#include <fmt/format.h>

#include <utility>

#include "decoding/token_choice.h"

namespace vestral::models::xasr_zipformer {

namespace {

// Emits `token` at global frame `frame` with `probability` and shifts it into the context.
void emit(XasrEmissions& e, std::uint32_t token, std::uint64_t frame, float probability) {
    e.tokens.push_back(token);
    e.frames.push_back(frame);
    e.probabilities.push_back(probability);
    e.context.push(token);
}

// The host decoder and joiner behind the device head's steps: nothing speculated, no evidence kept.
struct HostHead {
    const XasrHostDecoding& d;
    XasrJoinerScratch scratch;
    std::uint32_t blank_id = d.blank_id;
    std::optional<XasrSelectionEvidence> evidence;
};

std::expected<std::optional<std::uint64_t>, std::string> speculate_xasr_blank_prefix(HostHead&, const auto&...) { return std::nullopt; }

std::expected<void, std::string> upload_xasr_head_frame(HostHead& h, std::span<const float> frame) {
    return xasr_linear_matvec(h.d.joiner.encoder_proj.weight, frame, h.d.joiner.encoder_proj.bias, h.scratch.encoder_projection);
}

std::expected<void, std::string> project_xasr_head_context(HostHead& h, std::span<const std::uint32_t> ids) { return project_xasr_decoder(h.d, h.scratch, ids); }

std::expected<std::uint32_t, std::string> select_xasr_head_token(HostHead& h) { return select_xasr_joiner_token(h.d.joiner, h.scratch); }

// The token is the argmax of these logits.
std::expected<float, std::string> xasr_head_probability(const HostHead& h, std::uint32_t token) { return decoding::token_probability(h.scratch.logits, token); }

// With the device head's speculative graph, a chunk's worth of the next frames is first tested for
// blanks at once and the leading run skipped; then one frame is decoded symbol by symbol.
template <class Head>
std::expected<std::uint64_t, std::string> search(const XasrGreedyChunk& c, Head& head, std::size_t max_symbols, XasrEmissions& e,
                                                 const std::function<bool()>& canceled) {
    bool projected = false;  // the head's decoder projection is of the current context
    for (std::uint64_t t = 0; t < c.frame_count;) {
        if (canceled && canceled()) return std::unexpected(fmt::format("xasr-zipformer decode canceled at encoder frame {}", t));
        const std::uint64_t remaining = c.frame_count - t;
        auto prefix = speculate_xasr_blank_prefix(head, projected ? std::nullopt : std::optional(std::span<const std::uint32_t>(e.context.ids)),
                                                  c.frames.subspan(t * c.width), remaining, c.width);
        if (!prefix) return std::unexpected(std::move(prefix.error()));
        const std::optional<XasrSelectionEvidence> batch_evidence = std::exchange(head.evidence, std::nullopt);
        if (*prefix) {
            if (**prefix > remaining) return std::unexpected(std::string("xasr speculative blank prefix exceeds remaining frames"));
            // Every frame the batch skipped is a blank selection of the trace, from its row.
            for (std::uint64_t j = 0; batch_evidence && j < **prefix; ++j) trace_xasr_selection(&*batch_evidence, j, head.blank_id);
            projected = true;
            t += **prefix;
            if (t == c.frame_count) break;
        } else if (batch_evidence) {
            return std::unexpected(std::string("xasr backend produced selection evidence without a speculative result"));
        }
        if (auto ok = upload_xasr_head_frame(head, c.frames.subspan(t * c.width, c.width)); !ok) return std::unexpected(std::move(ok.error()));
        for (std::size_t symbol = 0; symbol < max_symbols; ++symbol) {
            if (!projected) {
                if (auto ok = project_xasr_head_context(head, e.context.ids); !ok) return std::unexpected(std::move(ok.error()));
                projected = true;
            }
            auto token = select_xasr_head_token(head);
            if (!token) return std::unexpected(std::move(token.error()));
            const std::optional<XasrSelectionEvidence> evidence = std::exchange(head.evidence, std::nullopt);
            if (evidence) trace_xasr_selection(&*evidence, 0, *token);
            if (*token == head.blank_id) break;
            auto probability = xasr_head_probability(head, *token);
            if (!probability) return std::unexpected(std::move(probability.error()));
            emit(e, *token, c.frame_offset + t, *probability);
            projected = false;
        }
        ++t;
    }
    return 0;
}

// The entry checks of both searches, and on a failure (a cancel included) the chunk's emissions
// dropped and the context restored, so the chunk can be decoded again without duplicating text.
template <class Head>
std::expected<std::uint64_t, std::string> searched(const XasrGreedyChunk& c, Head& head, std::size_t max_symbols, XasrEmissions& e,
                                                   const std::function<bool()>& canceled) {
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(c.frame_count, c.width, &values)) return std::unexpected(std::string("xasr greedy encoder shape overflow"));
    if (c.frames.size() != values) return std::unexpected(fmt::format("xasr greedy got {} encoder values, expected {}", c.frames.size(), values));
    const std::size_t start = e.tokens.size();
    const XasrDecoderContext context = e.context;
    auto done = search(c, head, max_symbols, e, canceled);
    if (!done) {
        e.tokens.resize(start), e.frames.resize(start), e.probabilities.resize(start);
        e.context = context;
        return done;
    }
    return e.tokens.size() - start;
}

}  // namespace

std::expected<std::uint64_t, std::string> decode_xasr_greedy_host(const XasrGreedyChunk& c, const XasrHostDecoding& d, std::size_t max_symbols,
                                                                  XasrEmissions& e, const std::function<bool()>& canceled) {
    HostHead head{d, new_xasr_joiner_scratch(d.joiner)};
    return searched(c, head, max_symbols, e, canceled);
}

std::expected<std::uint64_t, std::string> decode_xasr_greedy_device(const XasrGreedyChunk& c, XasrDeviceHead& head, std::size_t max_symbols,
                                                                    XasrEmissions& e, const std::function<bool()>& canceled) {
    return searched(c, head, max_symbols, e, canceled);
}

}  // namespace vestral::models::xasr_zipformer
