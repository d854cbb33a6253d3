#pragma once
// Replacing stored documents so that a reader sees the whole old file or the whole new one:
// write a uniquely named staging file beside the target, flush it, rename it over the target,
// then flush the folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace vestral {

struct ReplaceOutcome {
    bool replaced = false;
    // Always set when not replaced; when replaced, only a failed folder flush sets it.
    std::optional<IoError> error;
};

// ".vestral-{pid}-{nanos}-{counter}.tmp", numbers in lower-case hex without leading zeros.
std::string staging_file_name(uint32_t pid, unsigned __int128 nanos_since_epoch, uint64_t counter);

// The writer's process id in a staging file name of that form; none for any other name. A
// writer killed between staging and renaming leaves its file behind for someone to sweep.
std::optional<uint32_t> staging_file_writer_pid(std::string_view name);

// Next value of the process-wide staging counter (starts at 1).
uint64_t next_staging_counter();

// A staging name of this writer's own beside `target`, for content that is renamed over it.
std::filesystem::path staging_path_beside(const std::filesystem::path& target);

// How the new file gets `mode`: less the umask when it is created, or exactly, before it takes the
// target's name (a program that must be executable the moment it is there); a failed change of
// mode fails the write.
enum class StagedMode { LessUmask, Exact };

ReplaceOutcome stage_and_replace_file(const std::filesystem::path& target, std::string_view content, unsigned mode = 0644,
                                      StagedMode how = StagedMode::LessUmask);

// The error only when the target was not replaced; a late folder-flush failure is dropped.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                                   unsigned mode = 0644, StagedMode how = StagedMode::LessUmask);

// The same replacement through a staging file of a fixed name; whatever is left under that name
// (a file or a link, never what a link points to) is removed first.
std::expected<void, IoError> write_file_atomically_through(const std::filesystem::path& target, const std::filesystem::path& staging,
                                                           std::string_view content, unsigned mode = 0644);

// Creates the target with the content only where nothing exists yet: an existing file or link
// is left as it is and the write fails with EEXIST; a failed write leaves no partial file.
std::expected<void, IoError> write_new_file(const std::filesystem::path& target, std::string_view content);

// The same two writes for `name` in an open folder, which may be an O_PATH descriptor: nothing
// is reached by the folder's own path, so no link above it is followed. A regular file replaced
// keeps its permission bits; `mode` is for a new one.
std::expected<void, IoError> write_file_atomically_at(int dir_fd, const std::string& name, std::string_view content,
                                                      unsigned mode = 0644);
std::expected<void, IoError> write_new_file_at(int dir_fd, const std::string& name, std::string_view content);

std::expected<void, IoError> replace_path(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, IoError> sync_parent_directory(const std::filesystem::path& target);
// Flushes the folder itself, so the names made in it survive a power cut.
std::expected<void, IoError> sync_directory(const std::filesystem::path& folder);

}  // namespace vestral
