#pragma once
// What a backend pack file must be, as far as its first bytes can tell.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/catalog_files.h"
#include "common/io_error.h"

namespace vestral::backend {

enum class BackendPackFileKind : uint8_t { NativeLibrary, ZipArchive };

std::string_view backend_pack_file_kind_name(BackendPackFileKind kind);

// Runtime and Plugin files are native libraries, archives are ZIP files; an unrecognized role has no kind.
std::optional<BackendPackFileKind> backend_file_kind_from_role(catalog::BackendFileRole role);

// Checks the head of a file (at most 4096 bytes) against the kind; the refusal names the kind and
// the first bytes read.
std::expected<void, std::string> check_file_head_magic(std::span<const unsigned char> head, BackendPackFileKind kind);

struct MagicCheckError {
    std::filesystem::path path;
    std::optional<IoError> io;  // the file could not be opened or read
    std::string message;        // otherwise, the refusal
    std::string to_string() const;
};

std::expected<void, MagicCheckError> check_backend_file_magic(const std::filesystem::path& path,
                                                              BackendPackFileKind kind);

}  // namespace vestral::backend
