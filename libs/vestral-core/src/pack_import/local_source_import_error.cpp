/*
 * Builds the importers' errors. Read and parse failures put the path, made printable by
 * utf8_lossy, before the cause's own text, while a write failure's kind is chosen from the
 * system's error number.
 */
#include "pack_import/local_source_import_error.h"

#include "common/utf8_lossy.h"

namespace vestral::pack_import {

LocalSourceImportError LocalSourceImportError::io(const std::filesystem::path& path, const IoError& error) {
    return {Kind::Io, "could not read '" + utf8_lossy(path.native()) + "': " + error.to_string()};
}

std::unexpected<LocalSourceImportError> import_write_refusal(int os_error, std::string message) {
    using K = LocalSourceImportError::Kind;
    // Disk-full goes first because it is nonzero too; 0 means the system gave no reason, so the
    // finished message stands alone.
    const K kind = is_disk_full(os_error) ? K::NoSpace : os_error != 0 ? K::WriteFailed : K::Message;
    return std::unexpected(LocalSourceImportError{kind, std::move(message)});
}

LocalSourceImportError LocalSourceImportError::json(const std::filesystem::path& path, const json::Error& error) {
    return {Kind::Json, "could not parse '" + utf8_lossy(path.native()) + "': " + error.to_string()};
}

}  // namespace vestral::pack_import
