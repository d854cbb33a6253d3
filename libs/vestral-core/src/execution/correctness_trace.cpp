/*
 * Writes token scores to JSON, digests floats by their exact bits, and maps read-back names to
 * choices for two JSON forms that share one lookup.
 */
#include "execution/correctness_trace.h"

#include <cstring>
#include <vector>

#include "common/sha256.h"

namespace vestral::execution {

void token_scores_to_json(json::Writer& out, std::span<const std::pair<uint32_t, float>> scores) {
    out.begin_array();
    for (const auto& [token, score] : scores) {
        out.begin_object();
        out.key("token_id");
        out.u64(token);
        out.key("value");
        out.f32(score);
        out.end_object();
    }
    out.end_array();
}

// Equal digests mean equal bit patterns, not just equal values: 0.0 and -0.0 differ.
std::string gpu_correctness_digest(std::span<const float> values) {
    std::vector<unsigned char> bytes;
    bytes.reserve(values.size() * 4);
    for (float v : values) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // Shifting fixes the byte order whatever the host's is: 1.0f, bits 0x3F800000, gives 00 00
        // 80 3F.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    }
    return sha256_hex(std::span<const unsigned char>(bytes));
}

ReadbackChoice readback_choice_from_name(std::string_view name) {
    if (name == "full_logits") return ReadbackChoice::FullLogits;
    if (name == "complete_scores") return ReadbackChoice::CompleteScores;
    if (name == "native_first_max_token") return ReadbackChoice::NativeFirstMaxToken;
    // An unknown name is not an error; matching is exact, so "Full_Logits" also ends here.
    return ReadbackChoice::Other;
}

json::Result<ReadbackChoice> read_readback_choice_string(json::Reader& reader) {
    auto name = reader.read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    return readback_choice_from_name(*name);
}

json::Result<ReadbackChoice> read_readback_choice_object(json::Reader& reader) {
    auto name = reader.read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    // The rest of the object must parse before the name counts, so a malformed remainder fails
    // even after a known name.
    if (auto rest = reader.finish_unit_variant(); !rest) return std::unexpected(rest.error());
    return readback_choice_from_name(*name);
}

}  // namespace vestral::execution
