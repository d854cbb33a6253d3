#pragma once
// Verifying a runtime pack before anything runs it: the bounded header scan, the load of its
// metadata and tensor index, then its identity as an auxiliary model (with that kind's pack
// check) or as one builtin architecture (adapter selection, then the family's contract check).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "arch/required_pack_metadata.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/auxiliary_inventory.h"

namespace vestral::registry {

struct LoadedPack {
    ggml_runtime::RuntimeSource source;
    ggml_runtime::GgufMetadata metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};

struct VerifiedPack {
    LoadedPack pack;
    // Aux: the kind and "general.architecture"; Asr: the selected architecture's family and id.
    ModelIdentity identity;
    bool is_auxiliary() const { return std::holds_alternative<ModelIdentity::Aux>(identity.kind); }
};

struct PackVerificationError {
    enum class Kind : std::uint8_t { Scan, Load, Identity };
    Kind kind;
    std::string path;     // Scan and Load
    std::string message;  // the refusal text
    std::string to_string() const;
};

// The string-valued entries, as adapter selection reads them.
arch::PackMetadata pack_string_metadata(const ggml_runtime::GgufMetadata& metadata);

std::expected<VerifiedPack, PackVerificationError> verify_pack_header(const ggml_runtime::RuntimeSource& source);

// After the pack has been moved to `path`: the record under its final path, which is opened
// without following links and must still be the verified file. The tensor index becomes this
// record's own.
std::expected<VerifiedPack, std::string> repoint_verified_pack(VerifiedPack pack, const std::filesystem::path& path);

}  // namespace vestral::registry
