/*
 * Keeps a fixed table of decode policies, finds them by id, and applies the text rule that a
 * policy names to decoded text. The rules are plain string transformations without shared state:
 * one returns the text as it is, one removes markup, and one keeps what follows a marker. An
 * unknown id is returned as an error.
 */
#include "decoding/decode_policy.h"

#include <array>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::decoding {

namespace {

using Kind = DecodePolicyKind;
using Rule = DecodeTextRule;
using Trace = DecodeTraceKind;

constexpr DecodePolicyComponents seq2seq(std::string_view id, bool audio_markers, bool whisper, bool aux_flag, Rule rule,
                                         std::uint8_t aux_mode) {
    return {std::nullopt, id, Kind::Seq2SeqGreedyV0, audio_markers, whisper, aux_flag, rule, Trace::Seq2SeqDebugTrace, aux_mode};
}

// The blank goes first in the aggregate. Sequence-to-sequence rows leave it empty, so its presence
// marks a row usable for CTC.
constexpr DecodePolicyComponents ctc(std::string_view id, std::uint32_t blank) {
    return {blank, id, Kind::CtcGreedyV0, false, false, false, Rule::KeepText, Trace::NoTrace, 1};
}

// Ids are compared exactly, version suffix included, and the first match wins, so a new row needs
// an id of its own.
constexpr std::array kPolicies = {
    seq2seq("whisper.greedy.seq2seq.v1", false, true, false, Rule::KeepText, 2),
    seq2seq("qwen3-asr.greedy.seq2seq.v1", true, false, false, Rule::AfterAsrTextMarker, 1),
    seq2seq("cohere-transcribe.greedy.seq2seq.v1", false, false, true, Rule::KeepText, 2),
    seq2seq("moonshine.greedy.seq2seq.v1", false, false, true, Rule::KeepText, 0),
    seq2seq("firered-aed.greedy.seq2seq.v0", false, false, true, Rule::KeepText, 0),
    seq2seq("firered-llm.greedy.seq2seq.v0", false, false, true, Rule::KeepText, 0),
    seq2seq("funasr-nano.greedy.seq2seq.v0", false, false, true, Rule::StripMarkup, 0),
    seq2seq("mimo-asr.greedy.seq2seq.v0", false, false, true, Rule::KeepText, 0),
    seq2seq("moss-transcribe-diarize.greedy.seq2seq.v0", false, false, false, Rule::KeepText, 0),
    seq2seq("granite-speech.greedy.seq2seq.v0", false, false, false, Rule::KeepText, 0),
    ctc("parakeet-ctc.greedy.ctc.v0", 1024),
    ctc("wav2vec2-ctc.greedy.ctc.v0", 0),
    ctc("sensevoice.greedy.ctc.v0", 0),
};

// Paired spans go first, while their delimiters are still there to match; stray delimiters are
// dropped after that. "<|en|>hello [noise] a&b" becomes "hello  ab" before whitespace is
// collapsed.
std::string strip_markup(std::string_view text) {
    const std::string spans = strip_delimited_spans(strip_delimited_spans(text, '<', '>'), '[', ']');
    std::string kept;
    for (const auto& s : utf8_scalars(spans)) {
        switch (s.value) {
            case '[': case ']': case '|': case '&': case 0xFF06: case 0xFF5C: case 0xFF2F: continue;
            default: kept.append(spans, s.offset, s.length);
        }
    }
    // A marker turns into a space, so the words around it stay apart: "yes/silno" gives "yes no".
    // The collapse at the end removes the surplus spaces, so it must come last.
    for (std::string_view marker : {"/sil", "endofbreak", "FFFF"}) {
        std::string replaced;
        std::size_t from = 0;
        for (std::size_t at; (at = kept.find(marker, from)) != std::string::npos; from = at + marker.size()) {
            replaced.append(kept, from, at - from);
            replaced += ' ';
        }
        replaced.append(kept, from);
        kept = std::move(replaced);
    }
    return collapse_unicode_whitespace(kept);
}

// Cuts at the first marker; text without one is kept whole. Both are trimmed.
std::string after_asr_text_marker(std::string_view text) {
    constexpr std::string_view kMarker = "<asr_text>";
    const auto at = text.find(kMarker);
    if (at != std::string_view::npos) text.remove_prefix(at + kMarker.size());
    return std::string(trim_unicode_whitespace(text));
}

}  // namespace

std::expected<DecodePolicyComponents, arch::BuiltinRegistryError> lookup_decode_policy(std::string_view id) {
    for (const auto& p : kPolicies) {
        if (p.decode_policy_id == id) return p;
    }
    return std::unexpected(arch::BuiltinRegistryError{arch::BuiltinRegistryError::UnknownDecodePolicy{std::string(id)}});
}

// Spans do not nest: an opener pairs with the first closer after it, so "a<b<c>d>e" gives "ad>e".
// An opener that is never closed is kept with everything after it.
std::string strip_delimited_spans(std::string_view text, char open, char close) {
    std::string out;
    while (true) {
        const auto o = text.find(open);
        if (o == std::string_view::npos) {
            out += text;
            return out;
        }
        out += text.substr(0, o);
        const auto c = text.find(close, o + 1);
        if (c == std::string_view::npos) {
            out += text.substr(o);
            return out;
        }
        text.remove_prefix(c + 1);
    }
}

std::string apply_decode_text_policy(DecodeTextRule rule, std::string_view text) {
    switch (rule) {
        case Rule::KeepText: return std::string(text);
        case Rule::StripMarkup: return strip_markup(text);
        case Rule::AfterAsrTextMarker: return after_asr_text_marker(text);
    }
    // Reached by a value that matches no case; the text is then returned unchanged.
    return std::string(text);
}

}  // namespace vestral::decoding
