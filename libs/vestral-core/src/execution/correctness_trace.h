#pragma once
// Small pieces of the GPU correctness traces: token-score lists as JSON, the float digest and the
// logits read-back choice.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"

namespace vestral::execution {

// [{"token_id":N,"value":X}, ...]; a score that is not finite is written as null.
void token_scores_to_json(json::Writer& out, std::span<const std::pair<uint32_t, float>> scores);

// SHA-256 of the floats' little-endian bytes, as 64 lower-case hex digits.
std::string gpu_correctness_digest(std::span<const float> values);

enum class ReadbackChoice : uint8_t { FullLogits = 0, CompleteScores = 1, NativeFirstMaxToken = 2, Other = 3 };
ReadbackChoice readback_choice_from_name(std::string_view name);
// The name as a JSON string.
json::Result<ReadbackChoice> read_readback_choice_string(json::Reader& reader);
// The key of a {"name": null} object (the object already entered), then its null and closing brace.
json::Result<ReadbackChoice> read_readback_choice_object(json::Reader& reader);

}  // namespace vestral::execution
