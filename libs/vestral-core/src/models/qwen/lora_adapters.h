#pragma once
// The LoRA adapter of a Qwen3-ASR request: named by the request or by VESTRAL_ADAPTER, read,
// checked against the pack and bound to the language model's projections, once per adapter and
// pack while it stays cached; and the projections' targets the decoder loads beside its matrices.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/lora_adapter/adapter_resolution.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

class Qwen3AsrAdapters {
public:
    Qwen3AsrAdapters();
    ~Qwen3AsrAdapters();
    // None when no adapter is named; failures read "qwen3-asr lora adapter rejected: ...".
    std::expected<std::optional<lora::ResolvedAdapter>, std::string> resolve(const ggml_runtime::RuntimeSource& pack,
                                                                            const std::optional<registry::ActiveAdapter>& requested) const;
    void clear() const;
    // Drops the adapters bound to the base pack with this content id.
    void release_base(std::string_view base_content_id) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::vector<qwen_decoder::QwenLoraTarget> qwen3_asr_lora_targets(const lora::LoraAdapterBinding& binding);

}  // namespace vestral::models::qwen
