#pragma once
// A WeNet-layout Dolphin checkpoint (one safetensors file and units.txt) converted into a pack:
// the tensor names kept, the geometry read from the shapes, matrices F16 in checkpoint order
// (quantized ones with reversed dims), the vocabulary checked against every code the scheme
// advertises, a mel filterbank and any missing position table added.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/dolphin/import/pack_config.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::models::dolphin {

struct DolphinImportRequest {
    std::filesystem::path checkpoint;
    std::filesystem::path units;
    std::filesystem::path output;
    std::string model_id;
    DolphinLanguageScheme scheme = DolphinLanguageScheme::CnDialect;
    pack_import::ImportQuantization quantization = pack_import::ImportQuantization::None;
};

// The tokens of units.txt in id order.
std::expected<std::vector<std::string>, std::string> parse_dolphin_units(std::string_view text);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_dolphin_wenet_source_to_runtime_pack(
    const DolphinImportRequest& request);

// A checkpoint folder: units.txt and exactly one *.safetensors file; the scheme is multilingual
// when the vocabulary holds every multilingual prompt token.
struct DolphinCheckpointFolder {
    std::filesystem::path checkpoint, units;
    DolphinLanguageScheme scheme;
};
bool is_dolphin_checkpoint_folder(const std::filesystem::path& folder);
std::expected<DolphinCheckpointFolder, pack_import::LocalSourceImportError> read_dolphin_checkpoint_folder(const std::filesystem::path& folder);

}  // namespace vestral::models::dolphin
