#pragma once
// Every tensor of a Cohere Transcribe checkpoint given its pack name, pack dims and storage type:
// norms, biases and batch-norm statistics stay f32, the rest is f16 or, on request, quantized.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"

namespace vestral::models::cohere {

struct MappedCohereTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // in checkpoint order
    bool keep_f32 = false;
};

struct DroppedCohereTensor {};

// The pack tensor of a checkpoint tensor, the drop of one the pack does not take, or a refusal.
std::expected<std::variant<MappedCohereTensor, DroppedCohereTensor>, std::string> map_cohere_tensor_name(std::string_view name,
                                                                                                       std::span<const std::uint64_t> shape);

std::expected<std::vector<ggml_runtime::OwnedPackTensor>, pack_import::LocalSourceImportError> convert_cohere_tensors(
    const pack_import::MappedSafetensorsFile& checkpoint, pack_import::ImportQuantization quantization);

}  // namespace vestral::models::cohere
