#pragma once
// A processor the requester may install or swap at any time; the session runs the one present
// when a final update arrives.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/poisonable_mutex.h"

namespace vestral::streaming {

using FinalTextProcessor = std::function<std::expected<std::string, std::string>(std::string_view)>;

class FinalTextProcessorSlot {
public:
    void install(std::optional<FinalTextProcessor> processor);

private:
    friend std::expected<std::string, std::string> apply_streaming_final_text_processor(FinalTextProcessorSlot& slot,
                                                                                         std::string_view text);
    PoisonableMutex mutex_;
    std::optional<FinalTextProcessor> processor_;
};

// The processor runs under the slot's lock; a processor that threw leaves the slot poisoned.
std::expected<std::string, std::string> apply_streaming_final_text_processor(FinalTextProcessorSlot& slot, std::string_view text);

}  // namespace vestral::streaming
