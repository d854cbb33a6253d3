#include "pack_import/local_source_import_error.h"

#include "common/utf8_lossy.h"

namespace vestral::pack_import {

LocalSourceImportError LocalSourceImportError::io(const std::filesystem::path& path, const IoError& error) {
    return {Kind::Io, "could not read '" + utf8_lossy(path.native()) + "': " + error.to_string()};
}

std::unexpected<LocalSourceImportError> import_write_refusal(int os_error, std::string message) {
    return std::unexpected(LocalSourceImportError{is_disk_full(os_error) ? LocalSourceImportError::Kind::NoSpace : LocalSourceImportError::Kind::Message, std::move(message)});
}

LocalSourceImportError LocalSourceImportError::json(const std::filesystem::path& path, const json::Error& error) {
    return {Kind::Json, "could not parse '" + utf8_lossy(path.native()) + "': " + error.to_string()};
}

}  // namespace vestral::pack_import
