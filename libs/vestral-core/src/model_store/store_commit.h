#pragma once
// Putting a finished pack file into the content-addressed store: the file (already inside the
// models directory) is moved to objects/sha256/<digest>/content, and only then is its reference
// refs/<model id>/<quant>.json written, atomically, so a crash never leaves a reference without
// its object. Installing the same content again answers the existing record; other content
// under the same model id and quant is refused. An object left without its reference (a commit
// cut short) can be referenced as it lies once it proves whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model_store/installed_pack.h"

namespace vestral::model_store {

struct StoreCommitError {
    enum class Kind : std::uint8_t { InvalidRecord, Conflict, Io, Changed };
    Kind kind;
    std::string message;
    int os_error = 0;  // the system's reason of an Io failure, 0 when none
    const std::string& to_string() const { return message; }
};

// Nothing when `value` can name a model's or a quant's entry of the store: one portable name,
// since the listing reads refs/<model id>/<quant>.json one folder deep, that with `suffix` fits
// one file name; else one sentence that begins with `label`.
std::expected<void, std::string> check_store_name(std::string_view label, std::string_view value, std::string_view suffix = {});

// `staged` is a regular file in `models_dir`, consumed (moved or removed) on success; a failed
// move or reference write leaves it in place, for a retry. `record`
// names model id, quant and the descriptive fields; sha256, size_bytes and path are filled in.
// `verified_sha256` is the digest of a file its writer hashed while writing it (a pull), which
// spares a second pass over a large pack; without it the file is hashed here.
// The returned record is the stored one, with `path` set to its content object.
std::expected<InstalledPack, StoreCommitError> commit_pack_to_store(const std::filesystem::path& models_dir, const std::filesystem::path& staged,
                                                                    InstalledPack record,
                                                                    std::optional<std::string> verified_sha256 = std::nullopt);

// Writes the reference of content already stored under `sha256` (lower case), without a staged
// copy, when that object is a regular file of `size_bytes` whose bytes hash to `sha256`; none when
// it is not, and then nothing is written. `record` is as for commit_pack_to_store; an existing
// reference of the same content answers its record, one of other content is a conflict.
std::expected<std::optional<InstalledPack>, StoreCommitError> reference_stored_content(const std::filesystem::path& models_dir,
                                                                                       InstalledPack record, std::string sha256,
                                                                                       std::uint64_t size_bytes);

}  // namespace vestral::model_store
