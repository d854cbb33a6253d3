/*
 * Guards an optional text processor with one mutex held both to swap and to run it, so install
 * waits for a running call; with none installed, the text is returned unchanged.
 */
#include "streaming/final_text_processor.h"

namespace vestral::streaming {

void FinalTextProcessorSlot::install(std::optional<FinalTextProcessor> processor) {
    auto guard = mutex_.lock();
    processor_ = std::move(processor);
}

std::expected<std::string, std::string> apply_streaming_final_text_processor(FinalTextProcessorSlot& slot, std::string_view text) {
    auto guard = slot.mutex_.lock();
    if (guard.poisoned()) return std::unexpected(std::string("streaming final-text processor slot is poisoned"));
    if (slot.processor_) return (*slot.processor_)(text);
    return std::string(text);
}

}  // namespace vestral::streaming
