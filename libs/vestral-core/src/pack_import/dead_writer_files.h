#pragma once
// Temporary files (and folders) named after the process that writes them ("...{pid}-{counter}..."): a crash
// leaves them behind, and the next writer in the folder removes those whose writer no longer
// runs (its pid is free, its process ended and waits to be reaped, or the pid now names a process
// started after the file was last written, which may be this very process). A file of a live
// writer, this process included, is never touched.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vestral::pack_import {

// "{pid}-{counter}", both decimal without sign, pid in 1..2^31-1: the pid.
std::optional<long long> parse_writer_pid_and_counter(std::string_view text);

// The one temporary name every writer uses: ".{base}.vestral-write-{pid}-{counter}{extension}",
// extension ".tmp" or ".vstr" (a staged pack that must keep its pack extension).
std::string temporary_file_name(std::string_view base, std::uint64_t counter, std::string_view extension = ".tmp");
// The writer's pid of a temporary name, or none for other names.
std::optional<long long> temporary_file_writer_pid(std::string_view name);
// The writer's pid of `name` when it is a temporary name of `base` with `extension`, or none.
std::optional<long long> temporary_name_writer_pid(std::string_view name, std::string_view base, std::string_view extension);

// The bases the store names its own temporaries by at the top of the models folder: a local
// import's staged pack and each file or folder a removal sets aside.
inline constexpr std::string_view kLocalImportBase = "local-import";
inline constexpr std::string_view kRemovalBase = "removing";

// Removes all it can of a folder and what it holds, links removed, never followed: an entry that
// cannot go (in a read-only folder, say) must not keep the others. The first failure, none once
// the folder is gone.
std::error_code remove_folder_tree(const std::filesystem::path& folder);
// The same for an entry that may also be a file (or a link, removed itself): none once it is gone.
std::error_code remove_file_or_folder_tree(const std::filesystem::path& entry);

// `writer_pid` names the writer of an entry of the caller's scheme, told whether it is a folder
// (else a regular file), or none for other entries. Removes regular files and folders (a folder
// with all it holds); returns how many went.
std::size_t remove_files_of_dead_writers(const std::filesystem::path& folder,
                                         const std::function<std::optional<long long>(std::string_view name, bool is_folder)>& writer_pid);

// The same for the staging files of atomic writes (".vestral-{pid}-{nanos}-{counter}.tmp"),
// regular files only.
std::size_t remove_staging_files_of_dead_writers(const std::filesystem::path& folder);
// The same in a folder other users may write to as well (the one the program is installed in):
// only the files this user owns.
std::size_t remove_own_staging_files_of_dead_writers(const std::filesystem::path& folder);

// What a killed kernel leaves at the top of the models folder, and only that: a local import's
// staged pack and the temporary file its pack writer made beside it (regular files), and the
// files and folders a removal set aside. The user's entries of other names or kinds stay.
std::size_t remove_store_temporaries_of_dead_writers(const std::filesystem::path& models_dir);

// The staging files of atomic writes in every folder of the model store under `models_dir` (a
// reference write or a copy cut short by a kill), reached through real folders only.
std::size_t remove_store_staging_files_of_dead_writers(const std::filesystem::path& models_dir);

}  // namespace vestral::pack_import
