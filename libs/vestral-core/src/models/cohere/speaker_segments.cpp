/*
 * Walks the generated tokens once and cuts them into timed segments with a speaker label. Ordinary
 * tokens gather in a run; a speaker or time mark flushes the run into a segment, then changes the
 * label or the start time for what follows. Marks that arrive inside a character split over byte
 * pieces are held back until it ends. The transcript's text is joined from the finished segments.
 */
#include "models/cohere/speaker_segments.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/unicode_trim.h"
#include "common/utf8_decode.h"
#include "decoding/spm_decode.h"
#include "decoding/text_join.h"

namespace vestral::models::cohere {

namespace {

// The whole text as a number in the C locale's plain form, with one optional leading '+': no
// blanks, no hexadecimal, whatever locale the process runs in.
template <class T>
std::optional<T> plain_number(std::string_view text) {
    // from_chars takes a '-' but no '+', so the plus is stripped here, and "+-5" is refused
    // instead of being read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up: "1.5s" stops at the 's' and gives none.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The text between `open` and "|>" of a mark piece.
std::optional<std::string_view> mark_body(std::string_view piece, std::string_view open) {
    constexpr std::string_view kClose = "|>";
    // The size test keeps the length below from wrapping. "<|t:1.5|>" has 9 characters and 9 - 4 -
    // 2 = 3, so its body is "1.5".
    if (!piece.starts_with(open) || !piece.ends_with(kClose) || piece.size() < open.size() + kClose.size()) return std::nullopt;
    return piece.substr(open.size(), piece.size() - open.size() - kClose.size());
}

std::optional<std::uint64_t> speaker_number(std::string_view piece) {
    const auto body = mark_body(piece, "<|spltoken");
    return body ? plain_number<std::uint64_t>(*body) : std::nullopt;
}

std::optional<float> time_mark(std::string_view piece) {
    const auto body = mark_body(piece, "<|t:");
    const auto v = body ? plain_number<float>(*body) : std::nullopt;
    // from_chars also reads "inf" and "nan", which can't serve as times.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// At least four characters, since "<|>" passes both the prefix and the suffix test with one shared
// bar.
bool is_control(std::string_view piece) { return piece.size() >= 4 && piece.starts_with("<|") && piece.ends_with("|>"); }

}  // namespace

std::expected<void, CohereDecoderGraphError> flush_cohere_segment(std::vector<config::Segment>& segments, std::vector<std::uint32_t>& pending,
                                                                 const CohereTokenizer& tokenizer, std::optional<std::string> speaker, float start,
                                                                 float end) {
    if (pending.empty()) return {};
    auto text = cohere_token_text(tokenizer, pending);
    // On a decoding error the pending tokens stay in place; they are cleared only once their text
    // is in hand.
    if (!text) return std::unexpected(CohereDecoderGraphError::input_invalid(text.error().to_string()));
    const std::string trimmed(trim_unicode_whitespace(*text));
    pending.clear();
    if (trimmed.empty()) return {};
    config::Segment s;
    s.start = start;
    s.end = end > start ? end : start;
    s.text = trimmed;
    s.speaker = speaker;
    s.speaker_label = std::move(speaker);
    segments.push_back(std::move(s));
    return {};
}

std::expected<std::optional<CohereSpeakerTranscript>, CohereDecoderGraphError> cohere_speaker_segments(const CohereTokenizer& t,
                                                                                                     std::span<const std::uint32_t> prompt,
                                                                                                     std::span<const std::uint32_t> generated,
                                                                                                     float duration) {
    const auto piece = [&](std::uint32_t id) -> std::optional<std::string_view> {
        if (id >= t.id_table.size()) return std::nullopt;
        return std::string_view(t.id_table[id]);
    };
    if (std::ranges::none_of(prompt, [&](std::uint32_t id) { return piece(id) == "<|diarize|>"; })) return std::nullopt;
    std::vector<config::Segment> segments;
    std::vector<std::uint32_t> run;
    std::optional<std::string> label;
    float start = 0;
    // A duration that is not a number bounds the marks' times at 0, not at NaN.
    const float last_time = duration > 0 ? duration : 0.0f;
    bool speaker_seen = false;
    const auto mark = [&](std::string_view p) -> std::expected<void, CohereDecoderGraphError> {
        // A speaker mark carries no time, so the run before it closes at its own start, and
        // `start` stays put for the new speaker. Number 1 gives the label SPEAKER_01.
        if (auto n = speaker_number(p)) {
            if (auto ok = flush_cohere_segment(segments, run, t, label, start, start); !ok) return ok;
            label = fmt::format("SPEAKER_{:02}", *n);
            speaker_seen = true;
        } else if (auto at = time_mark(p)) {
            // The mark is clamped to 0..last_time: with a duration of 2, a mark at 3.5 counts as
            // 2. A mark earlier than `start` closes the run at `start`, and the next run begins at
            // the earlier time.
            const float bound = std::min(last_time, std::max(*at, 0.0f));
            if (auto ok = flush_cohere_segment(segments, run, t, label, start, std::max(start, bound)); !ok) return ok;
            start = bound;
        }
        return {};
    };
    // A character whose bytes come as byte pieces stays whole in the segment its first byte began:
    // control pieces met before its last byte wait in `held` until that byte has joined the run.
    std::string open;
    std::vector<std::string_view> held;
    const auto release = [&]() -> std::expected<void, CohereDecoderGraphError> {
        open.clear();
        for (std::string_view p : std::exchange(held, {})) {
            if (auto ok = mark(p); !ok) return ok;
        }
        return {};
    };
    for (std::uint32_t id : generated) {
        const auto p = piece(id);
        if (p && is_control(*p)) {
            if (!open.empty()) {
                held.push_back(*p);
            } else if (auto ok = mark(*p); !ok) {
                return std::unexpected(ok.error());
            }
            continue;
        }
        const auto byte = p ? decoding::parse_spm_byte_piece(*p) : std::nullopt;
        std::string bytes = byte ? open + static_cast<char>(*byte) : std::string();
        // For é the byte pieces are C3 and A9: C3 alone is truncated and becomes `open`, then C3
        // A9 decodes as one character of two bytes, so A9 continues it.
        const bool continues = byte && !open.empty() && decode_utf8(bytes, 0).length == bytes.size();
        if (!continues) {
            // This token starts something new, so held marks must act before it joins the run, or
            // it would land in the segment they close.
            if (auto ok = release(); !ok) return std::unexpected(ok.error());
            if (byte) bytes.assign(1, static_cast<char>(*byte));
        }
        run.push_back(id);
        open = byte && decode_utf8(bytes, 0).truncated ? std::move(bytes) : std::string();
        if (continues && open.empty()) {
            if (auto ok = release(); !ok) return std::unexpected(ok.error());
        }
    }
    // The output may end inside a character; marks still held take effect before the last flush.
    if (auto ok = release(); !ok) return std::unexpected(ok.error());
    if (auto ok = flush_cohere_segment(segments, run, t, label, start, std::isnan(duration) ? start : std::max(start, duration)); !ok) {
        return std::unexpected(ok.error());
    }
    // Segments cut by time marks alone are dropped here.
    if (!speaker_seen) return std::nullopt;
    CohereSpeakerTranscript out;
    for (const auto& s : segments) decoding::append_text_piece(out.text, s.text);
    out.segments = std::move(segments);
    return out;
}

}  // namespace vestral::models::cohere
