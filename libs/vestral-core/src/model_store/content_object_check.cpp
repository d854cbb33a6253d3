#include "model_store/content_object_check.h"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "backend/content_object.h"
#include "common/atomic_write.h"
#include "common/fd_io.h"
#include "common/safe_path.h"
#include "common/sha256.h"
#include "model_store/store_files.h"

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
    void clear() {
        std::lock_guard lock(mutex_);
        digests_.clear();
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

// The record's path, relative to the models folder: beside the object, in its folder.
std::filesystem::path record_path(std::string_view digest) {
    return backend::content_object_relative_path(digest).parent_path() / kContentDigestRecordName;
}

// The record of the digest of a file in the state `st` describes. A reader compares the whole
// text with the one it would write, so a record of another state, or cut short, is never taken.
// The device is left out: the record lies in the file's folder, and a disk plugged in again may
// get another device number.
std::string record_text(const struct stat& st, std::string_view sha256) {
    return fmt::format("vestral content digest 1\n{} {} {}.{:09} {}.{:09}\n{}\n", st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, sha256);
}

constexpr std::size_t kDigestHexChars = 64;

// The digest the record beside the object holds for the object's state `st`, if it holds one.
std::optional<std::string> recorded_sha256(const std::filesystem::path& models_dir, std::string_view digest,
                                           const struct stat& st) {
    auto fd = open_beneath(models_dir, record_path(digest), O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    const std::size_t length = record_text(st, std::string(kDigestHexChars, '0')).size();
    auto text = read_regular_fd(fd->get(), length);
    if (!text || text->size() != length) return std::nullopt;
    std::string sha256 = text->substr(length - kDigestHexChars - 1, kDigestHexChars);
    if (!backend::is_lower_hex_sha256(sha256) || *text != record_text(st, sha256)) return std::nullopt;
    return sha256;
}

// Remembered here and in the record: several processes may write it at once, each replacing the
// whole file; a record that cannot be written only costs the next process a read of the object.
void remember(const std::filesystem::path& models_dir, std::string_view digest, const struct stat& st,
              const std::string& sha256) {
    memo().remember(st, sha256);
    auto folder = open_beneath(models_dir, record_path(digest).parent_path(), O_PATH | O_DIRECTORY);
    if (folder) (void)write_file_atomically_at(folder->get(), std::string(kContentDigestRecordName), record_text(st, sha256));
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
    if (auto recorded = recorded_sha256(models_dir, digest, st)) {
        memo().remember(st, *recorded);
        return recorded;
    }
    auto hashed = sha256_hex_of_fd(fd->get());
    if (!hashed) return std::nullopt;
    // Remembered only when the file stayed as it was while it was read.
    struct stat after {};
    if (::fstat(fd->get(), &after) == 0 && state_of(after) == state_of(st)) remember(models_dir, digest, st, *hashed);
    return std::move(*hashed);
}

bool content_object_holds(const std::filesystem::path& models_dir, std::string_view digest, uint64_t size_bytes) {
    auto hashed = content_object_sha256(models_dir, digest, size_bytes);
    return hashed && *hashed == digest;
}

void remember_content_sha256(const std::filesystem::path& models_dir, std::string_view digest, const struct stat& st,
                             std::string sha256) {
    remember(models_dir, digest, st, sha256);
}

std::optional<std::string> remembered_content_sha256(const std::filesystem::path& models_dir, std::string_view digest) {
    auto fd = open_beneath(models_dir, backend::content_object_relative_path(digest), O_PATH);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return memo().find(st);
}

void forget_remembered_content_sha256() { memo().clear(); }

}  // namespace vestral::model_store
