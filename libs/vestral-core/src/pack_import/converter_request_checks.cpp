#include "pack_import/converter_request_checks.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/unicode_trim.h"

namespace vestral::pack_import {

std::expected<void, LocalSourceImportError> check_converter_texts(const LocalSourceConverterRequest& request, std::string_view converter) {
    const std::pair<const std::string*, std::string_view> texts[] = {{&request.package_id, "package_id"},
                                                                     {&request.source_name, "source_name"},
                                                                     {&request.source_revision, "source_revision"},
                                                                     {&request.license_name, "license_name"},
                                                                     {&request.license_source, "license_source"}};
    for (auto [text, field] : texts) {
        if (trim_unicode_whitespace(*text).empty()) {
            return std::unexpected(LocalSourceImportError::text(fmt::format("{} local-source converter requires non-empty {}", converter, field)));
        }
    }
    return {};
}

ggml_runtime::GgufPackTensorType quantized_import_type(ImportQuantization quantization) {
    using T = ggml_runtime::GgufPackTensorType;
    return quantization == ImportQuantization::Q3_K ? T::Q3_K : quantization == ImportQuantization::Q4_K ? T::Q4_K : T::Q8_0;
}

}  // namespace vestral::pack_import
