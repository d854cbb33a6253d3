#pragma once
// What each builtin decode-policy id means: its kind, CTC blank id, prompt parts, text rule and
// trace kind; and the text rules applied to decoded text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "arch/registry_error.h"

namespace vestral::decoding {

enum class DecodePolicyKind : std::uint8_t { Seq2SeqGreedyV0, CtcGreedyV0 };
enum class DecodeTextRule : std::uint8_t { KeepText, StripMarkup, AfterAsrTextMarker };
enum class DecodeTraceKind : std::uint8_t { NoTrace, WhisperStderrTrace, Seq2SeqDebugTrace };

struct DecodePolicyComponents {
    std::optional<std::uint32_t> ctc_blank_token_id;  // CTC policies only
    std::string_view decode_policy_id;                // static
    DecodePolicyKind kind = DecodePolicyKind::Seq2SeqGreedyV0;
    bool requires_audio_markers = false;
    bool whisper_special_tokens = false;
    bool aux_flag = false;
    DecodeTextRule text_rule = DecodeTextRule::KeepText;
    DecodeTraceKind trace_kind = DecodeTraceKind::NoTrace;
    std::uint8_t aux_mode = 0;
    bool operator==(const DecodePolicyComponents&) const = default;
};

// Exact, case-sensitive match against the 13 builtin ids; anything else is UnknownDecodePolicy.
std::expected<DecodePolicyComponents, arch::BuiltinRegistryError> lookup_decode_policy(std::string_view id);

std::string apply_decode_text_policy(DecodeTextRule rule, std::string_view text);

// Drops every span from `open` to the next `close` (no nesting); an unmatched `open` and
// everything after it stay.
std::string strip_delimited_spans(std::string_view text, char open, char close);

}  // namespace vestral::decoding
