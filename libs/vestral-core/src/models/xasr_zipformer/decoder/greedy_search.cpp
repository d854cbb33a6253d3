/*
 * Turns a chunk of encoder frames into tokens by greedy transducer search, on the host or on a
 * device head. Within a frame, tokens are emitted until blank is selected or max_symbols is
 * reached, and each emitted token shifts the context that the next selection depends on. Both
 * searches track with a flag whether the decoder projection still matches that context. They run
 * inside searched, which checks the chunk's shape, counts the new tokens and undoes the chunk's
 * emissions on failure.
 */
#include "models/xasr_zipformer/decoder/greedy_search.h"

#include <fmt/format.h>

#include <utility>

namespace vestral::models::xasr_zipformer {

namespace {

// Emits `token` at global frame `frame` with `probability` and shifts it into the context.
void emit(XasrEmissions& e, std::uint32_t token, std::uint64_t frame, float probability) {
    // The three lists grow together, so one index describes one token in all of them; rewinding
    // cuts them to a single length on that ground.
    e.tokens.push_back(token);
    e.frames.push_back(frame);
    e.probabilities.push_back(probability);
    e.context.push(token);
}

std::expected<std::uint64_t, std::string> search(const XasrGreedyChunk& c, const XasrHostDecoding& d, std::size_t max_symbols, XasrEmissions& e,
                                                 const std::function<bool()>& canceled) {
    XasrJoinerScratch scratch = new_xasr_joiner_scratch(d.joiner);
    // The scratch is new for this chunk and holds no decoder projection yet, so the first
    // selection has to compute one.
    bool stale = true;
    for (std::uint64_t t = 0; t < c.frame_count; ++t) {
        if (canceled && canceled()) return std::unexpected(fmt::format("xasr-zipformer decode canceled at encoder frame {}", t));
        const std::span<const float> frame = c.frames.subspan(t * c.width, c.width);
        // Done once per frame: emitting a token changes only the decoder side, so all the frame's
        // selections share this projection.
        if (auto ok = xasr_linear_matvec(d.joiner.encoder_proj.weight, frame, d.joiner.encoder_proj.bias, scratch.encoder_projection); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        // The cap keeps a frame that does not select blank from emitting without end. On reaching
        // it the search moves to the next frame.
        for (std::size_t symbol = 0; symbol < max_symbols; ++symbol) {
            if (stale) {
                if (auto ok = project_xasr_decoder(d, scratch, e.context.ids); !ok) return std::unexpected(std::move(ok.error()));
                stale = false;
            }
            auto token = select_xasr_joiner_token(d.joiner, scratch);
            if (!token) return std::unexpected(std::move(token.error()));
            // Blank leaves the context as it was, so the projection stays valid for the next
            // frame.
            if (*token == d.blank_id) break;
            if (*token >= scratch.logits.size()) {
                return std::unexpected(fmt::format("xasr joiner token {} out of range for {} logits", *token, scratch.logits.size()));
            }
            // Frames are recorded globally: with an offset of 100, frame 3 of this chunk becomes
            // 103.
            emit(e, *token, c.frame_offset + t, xasr_token_probability(scratch.logits, *token));
            stale = true;
        }
    }
    // A placeholder; searched works out the count from the token list.
    return 0;
}

std::expected<std::uint64_t, std::string> search_device(const XasrGreedyChunk& c, XasrDeviceHead& head, std::size_t max_symbols, XasrEmissions& e,
                                                        const std::function<bool()>& canceled) {
    // Starts false for each chunk because the head outlives the call, and a rewind restores the
    // context but not the projection on the device.
    bool projected = false;  // the resident projection is of the current context
    for (std::uint64_t t = 0; t < c.frame_count;) {
        if (canceled && canceled()) return std::unexpected(fmt::format("xasr-zipformer decode canceled at encoder frame {}", t));
        const std::uint64_t remaining = c.frame_count - t;
        auto prefix = speculate_xasr_blank_prefix(head, projected ? std::nullopt : std::optional(std::span<const std::uint32_t>(e.context.ids)),
                                                  c.frames.subspan(t * c.width), remaining, c.width);
        if (!prefix) return std::unexpected(std::move(prefix.error()));
        // Taken out of the head at once, so that these rows cannot be mistaken for the evidence of
        // a later selection.
        const std::optional<XasrSelectionEvidence> batch_evidence = std::exchange(head.evidence, std::nullopt);
        if (*prefix) {
            if (**prefix > remaining) return std::unexpected(std::string("xasr speculative blank prefix exceeds remaining frames"));
            // Every frame the batch skipped is a blank selection of the trace, from its row.
            for (std::uint64_t j = 0; j < **prefix; ++j) trace_xasr_selection(batch_evidence ? &*batch_evidence : nullptr, j, head.blank_id);
            // A result, even 0, means that the batch ran and that a stale context was projected on
            // the way.
            projected = true;
            t += **prefix;
            // Without this exit a chunk ending in blanks would go on to upload a frame past its
            // end.
            if (t == c.frame_count) break;
        } else if (batch_evidence) {
            return std::unexpected(std::string("xasr backend produced selection evidence without a speculative result"));
        }
        // The frame that ended the blank prefix is scored again here, which yields its token and
        // probability; its batch row was not traced, so it is not recorded twice.
        if (auto ok = upload_xasr_head_frame(head, c.frames.subspan(t * c.width, c.width)); !ok) return std::unexpected(std::move(ok.error()));
        for (std::size_t symbol = 0; symbol < max_symbols; ++symbol) {
            if (!projected) {
                if (auto ok = project_xasr_head_context(head, e.context.ids); !ok) return std::unexpected(std::move(ok.error()));
                projected = true;
            }
            auto token = select_xasr_head_token(head);
            if (!token) return std::unexpected(std::move(token.error()));
            const std::optional<XasrSelectionEvidence> evidence = std::exchange(head.evidence, std::nullopt);
            trace_xasr_selection(evidence ? &*evidence : nullptr, 0, *token);
            if (*token == head.blank_id) break;
            // The head keeps just its last selection, so this has to come before the next one.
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
template <class Search>
std::expected<std::uint64_t, std::string> searched(const XasrGreedyChunk& c, XasrEmissions& e, Search search) {
    std::uint64_t values = 0;
    // A wrapped product could match the size of a short buffer and let the searches slice past its
    // end.
    if (__builtin_mul_overflow(c.frame_count, c.width, &values)) return std::unexpected(std::string("xasr greedy encoder shape overflow"));
    if (c.frames.size() != values) return std::unexpected(fmt::format("xasr greedy got {} encoder values, expected {}", c.frames.size(), values));
    const XasrEmissionsMark start = mark_xasr_emissions(e);
    auto done = search();
    if (!done) {
        rewind_xasr_emissions(e, start);
        return done;
    }
    // With 40 tokens before the chunk and 43 after it, the result is 3.
    return e.tokens.size() - start.tokens;
}

}  // namespace

XasrEmissionsMark mark_xasr_emissions(const XasrEmissions& e) { return {e.tokens.size(), e.context}; }

void rewind_xasr_emissions(XasrEmissions& e, const XasrEmissionsMark& mark) {
    // Meant for shrinking: a mark longer than the lists would pad them with zeros.
    e.tokens.resize(mark.tokens), e.frames.resize(mark.tokens), e.probabilities.resize(mark.tokens);
    e.context = mark.context;
}

std::expected<std::uint64_t, std::string> decode_xasr_greedy_host(const XasrGreedyChunk& c, const XasrHostDecoding& d, std::size_t max_symbols,
                                                                  XasrEmissions& e, const std::function<bool()>& canceled) {
    return searched(c, e, [&] { return search(c, d, max_symbols, e, canceled); });
}

std::expected<std::uint64_t, std::string> decode_xasr_greedy_device(const XasrGreedyChunk& c, XasrDeviceHead& head, std::size_t max_symbols,
                                                                    XasrEmissions& e, const std::function<bool()>& canceled) {
    return searched(c, e, [&] { return search_device(c, head, max_symbols, e, canceled); });
}

}  // namespace vestral::models::xasr_zipformer
