#pragma once
// What a local-source converter is asked to do: turn the checkpoint folder `source_root` into
// the pack `output_path`, with the identity and provenance texts the pack records.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "packs/pack_metadata.h"

namespace vestral::pack_import {

// 0 none; block quantization of the linear weights otherwise.
enum class ImportQuantization : std::uint8_t { None = 0, Q8_0 = 1, Q3_K = 2, Q4_K = 3 };
// "none", "q8_0", "q3_k", "q4_k".
std::string_view import_quantization_name(ImportQuantization mode);

struct LocalSourceConverterRequest {
    std::string package_id;
    std::string model_language;
    std::filesystem::path source_root;
    std::filesystem::path output_path;
    std::string source_name;
    std::string source_revision;
    std::string license_name;
    std::string license_source;
    std::optional<std::string> variant;  // completes the model identity as "{package_id}:{variant}"
    ImportQuantization quantization = ImportQuantization::None;
};

// The request's provenance as the pack records it: vestral.source.name, vestral.source.revision,
// vestral.license.name and vestral.license.source.
void put_provenance_metadata(ggml_runtime::PackMetadataMap& m, const LocalSourceConverterRequest& r);

}  // namespace vestral::pack_import
