#include "models/cohere/speaker_segments.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/unicode_trim.h"
#include "decoding/text_join.h"

namespace vestral::models::cohere {

namespace {

std::optional<std::uint64_t> speaker_number(std::string_view piece) {
    constexpr std::string_view kOpen = "<|spltoken", kClose = "|>";
    if (!piece.starts_with(kOpen) || !piece.ends_with(kClose) || piece.size() < kOpen.size() + kClose.size()) return std::nullopt;
    std::string_view digits = piece.substr(kOpen.size(), piece.size() - kOpen.size() - kClose.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::optional<float> time_mark(std::string_view piece) {
    constexpr std::string_view kOpen = "<|t:", kClose = "|>";
    if (!piece.starts_with(kOpen) || !piece.ends_with(kClose) || piece.size() < kOpen.size() + kClose.size()) return std::nullopt;
    const std::string number(piece.substr(kOpen.size(), piece.size() - kOpen.size() - kClose.size()));
    char* end = nullptr;
    const float v = std::strtof(number.c_str(), &end);
    if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool is_control(std::string_view piece) { return piece.size() >= 4 && piece.starts_with("<|") && piece.ends_with("|>"); }

}  // namespace

std::expected<void, CohereDecoderGraphError> flush_cohere_segment(std::vector<config::Segment>& segments, std::vector<std::uint32_t>& pending,
                                                                 const CohereTokenizer& tokenizer, std::optional<std::string> speaker, float start,
                                                                 float end) {
    if (pending.empty()) return {};
    auto text = cohere_token_text(tokenizer, pending);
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
    bool speaker_seen = false;
    for (std::uint32_t id : generated) {
        const auto p = piece(id);
        if (!p) {
            run.push_back(id);
            continue;
        }
        if (auto n = speaker_number(*p)) {
            if (auto ok = flush_cohere_segment(segments, run, t, label, start, start); !ok) return std::unexpected(ok.error());
            label = fmt::format("SPEAKER_{:02}", *n);
            speaker_seen = true;
        } else if (auto mark = time_mark(*p)) {
            const float at = std::min(std::max(duration, 0.0f), std::max(*mark, 0.0f));
            if (auto ok = flush_cohere_segment(segments, run, t, label, start, std::max(start, at)); !ok) return std::unexpected(ok.error());
            start = at;
        } else if (!is_control(*p)) {
            run.push_back(id);
        }
    }
    if (auto ok = flush_cohere_segment(segments, run, t, label, start, std::isnan(duration) ? start : std::max(start, duration)); !ok) {
        return std::unexpected(ok.error());
    }
    if (!speaker_seen) return std::nullopt;
    CohereSpeakerTranscript out;
    for (const auto& s : segments) decoding::append_text_piece(out.text, s.text);
    out.segments = std::move(segments);
    return out;
}

}  // namespace vestral::models::cohere
