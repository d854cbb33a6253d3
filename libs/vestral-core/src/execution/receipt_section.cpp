// The runner section of a request receipt: which device the graph runners of a candidate attempt
// actually used.
#include "execution/request_execution_receipt.h"

namespace vestral::execution {

void RequestExecutionReceipt::open_runner_section() {
    std::lock_guard lock(mutex_);
    runner_section_.emplace();
}

std::optional<ReceiptRunnerSection> RequestExecutionReceipt::runner_section() const {
    std::lock_guard lock(mutex_);
    return runner_section_;
}

void RequestExecutionReceipt::record_runner(uint64_t backend_key, ggml_runtime::BackendProvider provider,
                                            std::string_view device_name,
                                            const ggml_runtime::BackendDeviceDescription& description, bool scheduler_backed) {
    std::lock_guard lock(mutex_);
    if (!runner_section_) return;
    ReceiptRunnerSection& section = *runner_section_;
    const auto provider_byte = static_cast<uint8_t>(provider);
    const uint8_t scheduler_byte = scheduler_backed ? 1 : 0;
    const bool is_new = !section.backend_keys.contains(backend_key);
    if (section.provider != ReceiptRunnerSection::kUnfixedProvider && section.provider != provider_byte) return;
    if (section.device_name && *section.device_name != device_name) return;
    if (section.scheduler_backed != ReceiptRunnerSection::kUnfixedScheduler && section.scheduler_backed != scheduler_byte) return;
    // A runner already counted is not compared on its description.
    if (is_new && section.description && *section.description != description) return;
    if (section.provider == ReceiptRunnerSection::kUnfixedProvider) section.provider = provider_byte;
    if (!section.device_name) section.device_name = std::string(device_name);
    if (!section.description) section.description = description;
    if (section.scheduler_backed == ReceiptRunnerSection::kUnfixedScheduler) section.scheduler_backed = scheduler_byte;
    if (is_new) section.backend_keys.insert(backend_key);
}

}  // namespace vestral::execution
