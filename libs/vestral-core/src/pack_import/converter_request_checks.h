#pragma once
// What every local-source converter checks of its request before it reads the folder, and the
// pack type its quantizing mode gives the linear weights.
#include <expected>
#include <string_view>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "packs/gguf_write.h"

namespace vestral::pack_import {

// Refuses the first blank identity or provenance text (package_id, source_name, source_revision,
// license_name, license_source) as "<converter> local-source converter requires non-empty <field>".
std::expected<void, LocalSourceImportError> check_converter_texts(const LocalSourceConverterRequest& request, std::string_view converter);

// Q3_K and Q4_K as asked; Q8_0 for any other mode.
ggml_runtime::GgufPackTensorType quantized_import_type(ImportQuantization quantization);

}  // namespace vestral::pack_import
