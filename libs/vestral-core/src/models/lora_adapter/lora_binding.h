#pragma once
// Binding a read adapter to one family's base pack: target rules, shape checks against the base
// tensors, B pre-scaled by alpha / rank, a name-sorted table; and the adapter's memory quote.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_header_quote.h"
#include "packs/gguf_tensor_index.h"
#include "models/lora_adapter/adapter_pack.h"

namespace vestral::lora {

struct AdapterResolutionError {
    enum class Kind : std::uint8_t {
        EmptyAdapterPath, Pack, NotALoraTarget, TargetMissingFromBase, TargetDimsMismatch, CachePoisoned, AccountingFailed, AdmissionFailed
    };
    Kind kind;
    std::string message;
    const std::string& to_string() const { return message; }
};

struct LoraTarget {
    std::string name;
    std::vector<float> a_values;
    std::vector<float> b_scaled_values;
    std::uint64_t rank = 0;
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
};

struct LoraAdapterBinding {
    std::string fingerprint;
    std::vector<LoraTarget> targets;  // by name, byte order
};

// What a family hands to the resolution: which base tensors an adapter may target.
struct LoraTargetRule {
    std::string lora_id;  // "moonshine-lora-v1", "qwen3-asr-lora-v1"
    std::string label;
    std::string allowed;
    std::function<bool(std::string_view)> accepts;
};

LoraTargetRule moonshine_lora_rule();
LoraTargetRule qwen3_asr_lora_rule();

struct LoraMemoryQuote {
    std::uint64_t peak_bytes = 0;
    std::uint64_t retained_bytes = 0;
};

std::expected<LoraAdapterBinding, AdapterResolutionError> bind_lora_adapter(AdapterPack pack, std::string_view base_path,
                                                                           const ggml_runtime::GgufTensorIndex& base_index,
                                                                           const LoraTargetRule& rule);
const LoraTarget* find_lora_target(const LoraAdapterBinding& binding, std::string_view name);
std::expected<LoraMemoryQuote, AdapterResolutionError> lora_memory_quote(const ggml_runtime::GgufHeaderQuote& quote);
std::expected<std::uint64_t, AdapterResolutionError> lora_binding_retained_bytes(const LoraAdapterBinding& binding);

}  // namespace vestral::lora
