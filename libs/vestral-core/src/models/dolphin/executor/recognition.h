#pragma once
// One Dolphin recognition on the owner's thread: prompt, features and global CMVN, the prepared
// (or a one-shot) encoder, the joint decode, and the pieces joined into text.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/dolphin/executor/runtime.h"

namespace vestral::models::dolphin {

struct DolphinRecognition {
    std::string text;
    std::string language;
};

// The failure's text is finished; `request_refused` when the request's language or hot words are at fault.
struct DolphinRequestFailure {
    std::string message;
    bool request_refused = false;
};

std::expected<DolphinRecognition, DolphinRequestFailure> execute_dolphin_request(DolphinRuntime& runtime, const ggml_runtime::GgufMetadata& metadata,
                                                                       std::span<const float> samples, float ctc_weight,
                                                                       const std::optional<std::string>& language,
                                                                       const std::optional<std::vector<std::string>>& hotwords,
                                                                       const std::function<bool()>& is_canceled, const DolphinProgress* progress);

// Control pieces ("<...>") skipped; the word marker becomes a space between words; nothing trimmed.
std::string dolphin_pieces_to_text(std::span<const std::uint32_t> ids, std::span<const std::string> vocabulary);

}  // namespace vestral::models::dolphin
