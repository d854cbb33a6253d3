/*
 * Carries a LoRA adapter from a file to checked in-memory data in three steps. open_adapter_pack
 * yields a source, read_adapter_pack turns that source into an AdapterPack, and
 * validate_adapter_against_base compares the pack with the base. Each step reports failure as an
 * AdapterPackError, and the resulting pack is what bind_lora_adapter later consumes.
 */
#pragma once
// LoRA adapter packs (.vadp): a small GGUF file with the vestral.adapter.* keys and an A/B tensor
// pair per target, read fail-closed and checked against the installed base pack.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_data.h"
#include "packs/runtime_source.h"

namespace vestral::lora {

struct AdapterPackError {
    enum class Kind : std::uint8_t {
        WrongExtension, Unreadable, NotAnAdapterPack, UnsupportedVersion, MetadataMissingOrWrongType, MetadataInvalid,
        UnsupportedDtype, NoTargets, DuplicateTarget, LimitExceeded, InvalidHeader, MissingTensor, InvalidTensorShape,
        TensorDtypeMismatch, BaseUnreadable, BaseModelIdMismatch, BaseSha256Mismatch, EngineTooOld
    };
    Kind kind;
    std::string message;
    const std::string& to_string() const { return message; }
};

enum class AdapterDtype : std::uint8_t { F16, F32 };

struct AdapterManifest {
    std::string id;
    std::string base_model_id;
    std::string base_pack_sha256;
    std::vector<std::string> target_tensors;
    std::string min_version;
    std::uint32_t version = 1;
    // Must be nonzero before binding, because bind_lora_adapter divides alpha by it.
    std::uint32_t rank = 0;
    std::uint32_t alpha = 0;
    AdapterDtype dtype = AdapterDtype::F16;
};

struct AdapterTargetData {
    std::string name;
    // The input index runs fastest, so element (i, r) sits at i + r * input_dim; input_dim 4 and
    // rank 2 give 8 floats, with (1, 1) at index 5. Values are held as float whichever dtype the
    // manifest names.
    std::vector<float> a_values;  // input_dim x rank, ne0 fastest
    std::vector<float> b_values;  // rank x output_dim
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    std::uint64_t rank = 0;
};

struct AdapterPack {
    std::string path;
    // Becomes part of the binding's fingerprint, which tells apart packs that share an id.
    std::string content_digest;  // 64 hex digits
    AdapterManifest manifest;
    std::vector<AdapterTargetData> targets;
};

inline constexpr ggml_runtime::GgufParseLimits kAdapterParseLimits{8192, 256, 16'777'216, 16'777'216, 268'435'456};
inline constexpr std::size_t kMaxLoraTargets = 4096;

std::expected<ggml_runtime::RuntimeSource, AdapterPackError> open_adapter_pack(const std::filesystem::path& path);
std::expected<AdapterPack, AdapterPackError> read_adapter_pack(const ggml_runtime::RuntimeSource& source);
std::expected<void, AdapterPackError> validate_adapter_against_base(const AdapterPack& pack, const ggml_runtime::RuntimeSource& base,
                                                                    const ggml_runtime::GgufMetadata& base_metadata);

}  // namespace vestral::lora
