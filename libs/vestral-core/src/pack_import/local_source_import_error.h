#pragma once
// The error of every checkpoint reader: an I/O failure or a JSON failure with the file's path,
// or a finished message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.h"
#include "json/error.h"

namespace vestral::pack_import {

struct LocalSourceImportError {
    // WriteFailed: the pack could not be written for the system's reason, no fault of the checkpoint's.
    enum class Kind : std::uint8_t { Io, Json, Message, NoSpace, WriteFailed };
    Kind kind;
    std::string message;  // the display text
    const std::string& to_string() const { return message; }

    static LocalSourceImportError io(const std::filesystem::path& path, const IoError& error);
    static LocalSourceImportError json(const std::filesystem::path& path, const json::Error& error);
    static LocalSourceImportError text(std::string message) { return {Kind::Message, std::move(message)}; }
};

// A reader's refusal with a finished message.
inline std::unexpected<LocalSourceImportError> import_refusal(std::string message) {
    return std::unexpected(LocalSourceImportError::text(std::move(message)));
}

// The pack writer's failure with the system's reason `os_error`: one the system gave (a full
// disk, a failed flush or link) is no fault of the checkpoint's.
std::unexpected<LocalSourceImportError> import_write_refusal(int os_error, std::string message);

}  // namespace vestral::pack_import
