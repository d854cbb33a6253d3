/*
 * Maps quantization modes to their texts and writes a request's four provenance strings into a
 * pack's metadata map.
 */
#include "pack_import/local_source_request.h"

#include <array>
#include <utility>

namespace vestral::pack_import {

namespace {
// Entries must stand in the order of the enumerators' values: the lookup indexes by value and
// never compares the second member, so Q3_K = 2 finds "q3_k" at index 2.
constexpr std::array<std::pair<std::string_view, ImportQuantization>, 4> kNames{{
    {"none", ImportQuantization::None}, {"q8_0", ImportQuantization::Q8_0}, {"q3_k", ImportQuantization::Q3_K}, {"q4_k", ImportQuantization::Q4_K}}};
}  // namespace

std::string_view import_quantization_name(ImportQuantization mode) { return kNames[static_cast<std::size_t>(mode)].first; }

void put_provenance_metadata(ggml_runtime::PackMetadataMap& m, const LocalSourceConverterRequest& r) {
    ggml_runtime::put_pack_metadata_string(m, "vestral.source.name", r.source_name);
    ggml_runtime::put_pack_metadata_string(m, "vestral.source.revision", r.source_revision);
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.name", r.license_name);
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.source", r.license_source);
}

}  // namespace vestral::pack_import
