#pragma once
// Reading the pack records the kernel's backend plugin mode leaves in a home (the activation
// state and the qualification selector): one JSON record per file, refused on its schema first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "backend/backend_activation_error.h"
#include "common/file_io.h"
#include "json/record.h"

namespace vestral::backend {

// Nothing when the file does not exist; otherwise the record once it decodes and carries `schema`.
template <class Record>
std::expected<std::optional<Record>, BackendActivationError> read_stored_pack_record(const std::filesystem::path& path,
                                                                                     uint32_t schema) {
    auto text = read_text_file(path);
    if (!text) {
        if (text.error().is_not_found()) return std::nullopt;
        return std::unexpected(BackendActivationError::read_failed(path, text.error()));
    }
    auto record = json::from_text<Record>(*text);
    if (!record) return std::unexpected(BackendActivationError::invalid_record(path, record.error().to_string()));
    if (record->schema_version != schema) {
        return std::unexpected(BackendActivationError::unsupported_schema(record->schema_version));
    }
    return std::move(*record);
}

}  // namespace vestral::backend
