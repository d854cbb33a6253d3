#include "model_store/content_object_check.h"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <tuple>

#include "backend/content_object.h"
#include "common/safe_path.h"
#include "common/sha256.h"

namespace vestral::model_store {

namespace {
constexpr std::string_view kNotReal = "content-addressed object is missing, not a regular file, or traverses a symlink";

// A file's state: any write, truncation, rename or change of its times moves one of these.
using FileState = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;

FileState state_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Digests of file states hashed in this process; bounded, as files come and go.
class DigestMemo {
public:
    std::optional<std::string> find(const struct stat& st) {
        std::lock_guard lock(mutex_);
        auto it = digests_.find(state_of(st));
        if (it == digests_.end()) return std::nullopt;
        return it->second;
    }
    void remember(const struct stat& st, std::string digest) {
        std::lock_guard lock(mutex_);
        if (digests_.size() >= kMostEntries) digests_.clear();
        digests_[state_of(st)] = std::move(digest);
    }

private:
    static constexpr std::size_t kMostEntries = 4096;
    std::mutex mutex_;
    std::map<FileState, std::string> digests_;
};

DigestMemo& memo() {
    static DigestMemo instance;
    return instance;
}

}  // namespace

std::expected<uint64_t, std::string> checked_content_object_size(const std::filesystem::path& models_dir,
                                                                 std::string_view digest) {
    // O_PATH with O_NOFOLLOW opens a final link as itself instead of following it, and never
    // blocks on a FIFO; fstat then sees what is really there.
    auto fd = open_beneath(models_dir, backend::content_object_relative_path(digest), O_PATH);
    if (!fd) return std::unexpected(std::string(kNotReal));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return std::unexpected("could not stat content-addressed object: " + IoError::last().to_string());
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotReal));
    return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> content_object_sha256(const std::filesystem::path& models_dir, std::string_view digest,
                                                 uint64_t size_bytes) {
    // O_NONBLOCK: an object swapped for a FIFO must not hang the check.
    auto fd = open_beneath(models_dir, backend::content_object_relative_path(digest), O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size_bytes) {
        return std::nullopt;
    }
    if (auto known = memo().find(st)) return known;
    auto hashed = sha256_hex_of_fd(fd->get());
    if (!hashed) return std::nullopt;
    // Remembered only when the file stayed as it was while it was read.
    struct stat after {};
    if (::fstat(fd->get(), &after) == 0 && state_of(after) == state_of(st)) memo().remember(st, *hashed);
    return std::move(*hashed);
}

bool content_object_holds(const std::filesystem::path& models_dir, std::string_view digest, uint64_t size_bytes) {
    auto hashed = content_object_sha256(models_dir, digest, size_bytes);
    return hashed && *hashed == digest;
}

void remember_content_sha256(const struct stat& st, std::string sha256) { memo().remember(st, std::move(sha256)); }

std::optional<std::string> remembered_content_sha256(const std::filesystem::path& models_dir, std::string_view digest) {
    auto fd = open_beneath(models_dir, backend::content_object_relative_path(digest), O_PATH);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return memo().find(st);
}

}  // namespace vestral::model_store
