#pragma once
// The core metadata every imported pack carries (its envelope) and the staging file name the
// pack writer writes it under before verifying and moving it into place.
#include <expected>
#include <filesystem>

#include "packs/gguf_write.h"
#include "registry/auxiliary_inventory.h"
#include "registry/model_errors.h"

namespace vestral::registry {

struct PreparedPackEnvelope {
    ModelIdentity identity;
    std::filesystem::path output;
    std::filesystem::path staging;
    ggml_runtime::PackMetadataMap metadata;  // the family's keys with the envelope added
};

std::expected<PreparedPackEnvelope, PackWriteError> stamp_pack_core_metadata(const std::filesystem::path& output,
                                                                            const ModelIdentity& identity,
                                                                            ggml_runtime::PackMetadataMap family_metadata);

}  // namespace vestral::registry
