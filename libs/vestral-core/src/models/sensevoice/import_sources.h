#pragma once
// The text and protobuf sources of a SenseVoice checkpoint folder: the am.mvn CMVN vectors, the
// SentencePiece pieces and the encoder's head count from config.yaml.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::models::sensevoice {

struct SenseVoiceCmvn {
    std::vector<float> neg_mean;    // AddShift
    std::vector<float> inv_stddev;  // Rescale
};

// The nearest f32; the error is the reason ("invalid float literal", "cannot parse float from empty string").
std::expected<float, std::string> parse_sensevoice_am_mvn_value(std::string_view word);
std::expected<SenseVoiceCmvn, std::string> parse_sensevoice_am_mvn(std::string_view text);

// At most ten bytes; advances `at` past the varint on success.
std::expected<std::uint64_t, std::string> read_protobuf_varint(std::span<const unsigned char> bytes, std::size_t& at);
// "sensevoice spm model is malformed: {reason}" on failure.
std::expected<std::vector<std::string>, std::string> read_sensevoice_spm_pieces(std::span<const unsigned char> bytes);

// The encoder's attention_heads: inside the top-level encoder_conf block when the file has one,
// else the first such line anywhere.
std::expected<std::uint64_t, std::string> sensevoice_config_attention_heads(std::string_view config_yaml);

}  // namespace vestral::models::sensevoice
