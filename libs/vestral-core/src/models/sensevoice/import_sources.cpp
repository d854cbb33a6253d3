/*
 * Reads three sources of a checkpoint with small hand-written scanners: the normalisation vectors
 * by looking for markers and brackets, the vocabulary pieces by walking the protobuf wire format,
 * the head count by going through lines. The parsers keep no state between calls and return a
 * reason as text when they refuse the input. The protobuf helpers share one cursor, a position
 * that moves forward past what was read and stays within the end of the enclosing message.
 */
#include "models/sensevoice/import_sources.h"

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "common/utf8_error.h"
#include "pack_import/import_text_readers.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::sensevoice {
namespace {

std::string spm_malformed(std::string_view reason) { return fmt::format("sensevoice spm model is malformed: {}", reason); }

// Skips one field of the wire type; false when it is unknown or runs past `end`.
bool skip_field(std::span<const unsigned char> bytes, std::size_t& at, std::size_t end, std::uint64_t wire_type) {
    auto advance = [&](std::uint64_t n) {
        // Compared by subtraction because at + n could wrap for a huge length; at does not exceed
        // end here.
        if (n > end - at) return false;
        at += n;
        return true;
    };
    switch (wire_type) {
        case 0: {
            auto v = read_protobuf_varint(bytes.first(end), at);
            return v.has_value();
        }
        case 1: return advance(8);
        case 2: {
            // Cutting the span at end keeps the length varint from reading into bytes after the
            // enclosing message.
            auto n = read_protobuf_varint(bytes.first(end), at);
            return n && advance(*n);
        }
        case 5: return advance(4);
        // Groups (wire types 3 and 4) land here too, so a model that holds one is refused.
        default: return false;
    }
}

std::string_view trimmed_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return trim_unicode_whitespace(line);
}

}  // namespace

std::expected<float, std::string> parse_sensevoice_am_mvn_value(std::string_view word) { return pack_import::parse_float_word_f32(word); }

std::expected<SenseVoiceCmvn, std::string> parse_sensevoice_am_mvn(std::string_view text) {
    constexpr std::string_view kMarker = "<LearnRateCoef>";
    std::vector<std::vector<float>> vectors;
    std::size_t at = 0;
    while (true) {
        const std::size_t marker = text.find(kMarker, at);
        if (marker == std::string_view::npos) break;
        const std::size_t from = marker + kMarker.size();
        // What stands between the marker and the bracket is passed over: '<LearnRateCoef> 0 [ 1.5
        // -2 ]' gives the vector {1.5, -2}. A marker with no bracket after it ends the scan, and
        // the count check below decides.
        const std::size_t open = text.find('[', from);
        if (open == std::string_view::npos) break;
        // Searched from the marker, not from the bracket, so that a stray ']' in front of '[' is
        // noticed. That check also keeps the length close - open - 1 from wrapping.
        const std::size_t close = text.find(']', from);
        if (close == std::string_view::npos) return std::unexpected(std::string("sensevoice am.mvn has an unterminated '[' vector"));
        if (close < open) return std::unexpected(std::string("sensevoice am.mvn has ']' before '['"));
        std::vector<float> values;
        for (const auto word : split_unicode_whitespace(text.substr(open + 1, close - open - 1))) {
            auto v = parse_sensevoice_am_mvn_value(word);
            if (!v) return std::unexpected(fmt::format("sensevoice am.mvn has a non-numeric value '{}': {}", word, v.error()));
            values.push_back(*v);
        }
        vectors.push_back(std::move(values));
        at = close + 1;
    }
    if (vectors.size() != 2) {
        return std::unexpected(fmt::format("sensevoice am.mvn must contain exactly 2 CMVN vectors (AddShift + Rescale), found {}", vectors.size()));
    }
    // An empty pair '[ ]' gets through the loop and is refused here; the lengths must match
    // because both vectors describe the same feature columns.
    if (vectors[0].empty() || vectors[0].size() != vectors[1].size()) {
        return std::unexpected(fmt::format("sensevoice am.mvn vector lengths differ or are empty ({} vs {})", vectors[0].size(), vectors[1].size()));
    }
    return SenseVoiceCmvn{std::move(vectors[0]), std::move(vectors[1])};
}

// Seven bits per byte, lowest group first: the bytes AC 02 give 0x2C + (2 << 7) = 300 and move at
// by 2. On an error at stays where it was.
std::expected<std::uint64_t, std::string> read_protobuf_varint(std::span<const unsigned char> bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 10; ++k) {
        if (at + k >= bytes.size()) return std::unexpected(std::string("truncated varint"));
        const unsigned char b = bytes[at + k];
        // The tenth byte is shifted by 63, so just its lowest bit fits. The mask also covers the
        // continuation bit, which refuses an eleventh byte.
        if (k == 9 && (b & 0xFE) != 0) return std::unexpected(std::string("varint overflows 64 bits"));
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
        if ((b & 0x80) == 0) {
            at += k + 1;
            return value;
        }
    }
    return std::unexpected(std::string("varint overflows 64 bits"));
}

namespace {

// Appends the model's pieces to `pieces`; why the model is malformed, or nothing.
const char* spm_fault(std::span<const unsigned char> bytes, std::vector<std::string>& pieces) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto tag = read_protobuf_varint(bytes, at);
        if (!tag) return "truncated tag";
        // A tag is the field number times 8 plus the wire type, so 10 is field 1,
        // length-delimited. Other fields are stepped over by their low three bits.
        if (*tag != 10) {
            if (!skip_field(bytes, at, bytes.size(), *tag & 7)) return "bad wire type";
            continue;
        }
        auto length = read_protobuf_varint(bytes, at);
        if (!length) return "truncated piece length";
        if (*length > bytes.size() - at) return "piece length exceeds file";
        const std::size_t end = at + *length;
        std::optional<std::string> piece;
        while (at < end) {
            auto sub = read_protobuf_varint(bytes.first(end), at);
            if (!sub) return "truncated sub tag";
            if (*sub != 10) {
                if (!skip_field(bytes, at, end, *sub & 7)) return "bad sub wire type";
                continue;
            }
            auto text_length = read_protobuf_varint(bytes.first(end), at);
            if (!text_length) return "truncated piece";
            if (*text_length > end - at) return "piece exceeds message";
            const std::string_view text(reinterpret_cast<const char*>(bytes.data() + at), *text_length);
            if (utf8_error_description(text)) return "piece is not valid UTF-8";
            // A repeated string overwrites the earlier one, as protobuf does for a singular field.
            // The optional tells a missing string from an empty one, which is accepted.
            piece = std::string(text);
            at += *text_length;
        }
        if (!piece) return "SentencePiece without a piece string";
        pieces.push_back(std::move(*piece));
    }
    if (pieces.empty()) return "no vocab pieces";
    return nullptr;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_sensevoice_spm_pieces(std::span<const unsigned char> bytes) {
    std::vector<std::string> pieces;
    // Pieces gathered before the fault are dropped with the vector.
    if (const char* fault = spm_fault(bytes, pieces)) return std::unexpected(spm_malformed(fault));
    return pieces;
}

std::expected<std::uint64_t, std::string> sensevoice_config_attention_heads(std::string_view config_yaml) {
    constexpr std::string_view kKey = "attention_heads:";
    std::optional<std::string_view> anywhere, in_encoder;
    bool has_encoder_block = false, inside_encoder = false;
    std::size_t at = 0;
    while (at < config_yaml.size()) {
        std::size_t nl = config_yaml.find('\n', at);
        if (nl == std::string_view::npos) nl = config_yaml.size();
        const std::string_view raw = config_yaml.substr(at, nl - at);
        at = nl + 1;
        const std::string_view line = trimmed_line(raw);
        // A top-level key starts at the first column; blank and comment lines keep the block open.
        if (!line.empty() && !line.starts_with('#') && raw.size() > 0 && raw[0] != ' ' && raw[0] != '\t') {
            inside_encoder = line.starts_with("encoder_conf:");
            has_encoder_block = has_encoder_block || inside_encoder;
        }
        if (!line.starts_with(kKey)) continue;
        if (!anywhere) anywhere = line;
        if (inside_encoder && !in_encoder) in_encoder = line;
    }
    // An encoder block without the key is an error even when another block has one: a head count
    // from decoder_conf, say, must not stand in for the encoder's.
    const auto chosen = has_encoder_block ? in_encoder : anywhere;
    if (!chosen) return std::unexpected(std::string("sensevoice config.yaml is missing encoder_conf.attention_heads"));
    auto value = ggml_runtime::parse_decimal_u64(trim_unicode_whitespace(chosen->substr(kKey.size())));
    if (!value) return std::unexpected(fmt::format("sensevoice config.yaml has a non-numeric attention_heads: {}", value.error()));
    return *value;
}

}  // namespace vestral::models::sensevoice
