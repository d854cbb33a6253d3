#pragma once
// Installing on Linux: the verified artifact is staged beside the running executable as
// "{executable}.update" and moved over it when the application relaunches.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace vestral::desktop {

std::filesystem::path staged_update_path(const std::filesystem::path& executable);

// A fresh file beside the executable, under a staging name of this writer's own, that an artifact
// is written into as it arrives; it goes with this object unless it was staged.
class StagingFile {
public:
    static std::expected<StagingFile, IoError> beside(const std::filesystem::path& executable);
    StagingFile(StagingFile&& other) noexcept;
    StagingFile& operator=(StagingFile&& other) noexcept;
    ~StagingFile();

    std::expected<void, IoError> append(std::string_view bytes);
    int fd() const { return fd_.get(); }
    std::uint64_t size() const { return size_; }

    // Executable and flushed before it takes the staged name, over whatever was staged before.
    std::expected<void, std::string> stage(std::string_view version);

private:
    void discard();
    StagingFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path staged)
        : fd_(std::move(fd)), path_(std::move(path)), staged_(std::move(staged)) {}

    UniqueFd fd_;
    std::filesystem::path path_;    // empty once staged
    std::filesystem::path staged_;
    std::uint64_t size_ = 0;
};

// The staging files of the write that stages an update, when a crash cut it short: those this
// user owns, of writers that no longer run, beside the executable. How many went.
std::size_t remove_stale_staging_files_beside(const std::filesystem::path& executable);

// Only the run that staged an update installs it, at its relaunch; one still staged when this
// user's one instance starts was left by a run that ended without it and is never installed.
// It goes if it is this user's regular file. Whether it went.
bool remove_unapplied_update_beside(const std::filesystem::path& executable);

// Checks the open staged file (a regular file of `size` bytes) right before it is installed.
using StagedFileCheck = std::function<std::expected<void, std::string>(int fd, std::uint64_t size)>;

// Moves a staged update over the executable once `check` passed on it: the file checked is the
// one installed, whatever takes the staged name meanwhile. False when none is staged.
std::expected<bool, std::string> apply_staged_update(const std::filesystem::path& executable, const StagedFileCheck& check);

// Replaces this process with a fresh start of `executable`; returns only on failure.
std::string exec_application(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace vestral::desktop
