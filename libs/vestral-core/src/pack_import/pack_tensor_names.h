#pragma once
// Names a checkpoint's tensors take in the pack, checked before any tensor is converted: a name
// the pack writer refuses would otherwise be found only after the whole conversion.
#include <expected>
#include <ranges>

#include "pack_import/local_source_import_error.h"
#include "packs/gguf_write.h"

namespace vestral::pack_import {

// The first pack name the writer could not hold, refused in the writer's words. `pack_name` gives
// a source's pack name, or none for a source the import leaves out.
template <std::ranges::input_range Sources, class PackName>
std::expected<void, LocalSourceImportError> check_pack_tensor_names(const Sources& sources, PackName pack_name) {
    for (const auto& source : sources) {
        const auto name = pack_name(source);
        if (!name) continue;
        if (auto refused = ggml_runtime::tensor_name_length_refusal(*name)) return import_refusal(std::move(refused->message));
    }
    return {};
}

}  // namespace vestral::pack_import
