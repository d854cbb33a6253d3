/*
 * Opens a local GGUF file as a read-only mapping, computes its content id and copies it into
 * private memory on request. Opening checks the path, the opened descriptor and the magic before
 * it maps. The id is worked out once per source and shared with its copies, coming from the model
 * store, a process-wide cache or a full hash, in that order. A snapshot carries the digest of the
 * bytes it copied and no file, so later changes on disk do not reach it.
 */
#include "packs/runtime_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "backend/content_object.h"
#include "common/io_error.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"
#include "config/paths.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {

// Copies of a source share this one descriptor. The lock is held while the descriptor is queried
// or copied from, so a length query waits for a running snapshot copy.
struct RuntimeSource::SharedFile {
    std::mutex lock;
    UniqueFd fd;
};

// A once_flag cannot be copied, so the cell sits behind a shared pointer; an id computed through
// one copy then serves the others.
struct RuntimeSource::ContentIdCell {
    std::once_flag once;
    std::string value;
};

MappedRegion::~MappedRegion() {
    // An empty snapshot has a null base and size 0, and so has nothing to unmap.
    if (base_ != nullptr && size_ > 0) ::munmap(base_, size_);
}

// The mapping stays in place and its addresses remain valid; the next access reads the pages from
// the file again, at the cost of that read.
void RuntimeSource::release_resident_pages() const {
    // Dropping an anonymous copy's pages would zero them: only a file's are read back.
    const auto bytes = mapping_->bytes();
    if (file_ && !bytes.empty()) ::madvise(const_cast<unsigned char*>(bytes.data()), bytes.size(), MADV_DONTNEED);
}

namespace {

// The identity is stored beside the id because a path can later name different content; a hit
// counts only when both path and identity match.
struct CachedId {
    StrongFileIdentity identity;
    std::string content_id;
};

struct ContentIdCache {
    std::mutex lock;
    std::map<std::filesystem::path, CachedId> entries;
};

ContentIdCache& content_id_cache() {
    // Built on first use and shared by the whole process; `lock` must be held around any use of
    // `entries`.
    static ContentIdCache cache;
    return cache;
}

RuntimeSourceError error(RuntimeSourceError::Kind kind, std::string message) { return {kind, std::move(message)}; }

std::string io_text(int err) { return IoError::from_errno(err).to_string(); }

// The extension includes its dot, hence length 5, and case is ignored, so "a.GGUF" is Gguf.
// Opening records this kind but accepts or refuses a file by its magic.
PackageExtensionKind extension_kind_of(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() == 5 && equals_ignore_ascii_case(ext, ".vstr")) return PackageExtensionKind::Vstr;
    if (ext.size() == 5 && equals_ignore_ascii_case(ext, ".gguf")) return PackageExtensionKind::Gguf;
    return PackageExtensionKind::Other;
}

// Reads the 4-byte magic: true for GGUF, false for the reserved VSTR container.
std::expected<bool, PackageFileError> read_package_magic(int fd, const std::string& path) {
    unsigned char magic[4];
    std::size_t got = 0;
    // One read may return fewer bytes than asked, so the loop continues at `magic + got`; a signal
    // before any data just repeats the read. End of file leaves `got` below 4 and is reported as
    // too short.
    while (got < 4) {
        const ssize_t n = ::read(fd, magic + got, 4 - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PackageFileError{PackageFileError::Kind::ReadFailed,
                                                    fmt::format("could not read ggml package file '{}': {}", path, io_text(errno))});
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < 4) {
        return std::unexpected(PackageFileError{
            PackageFileError::Kind::TooShort,
            fmt::format("ggml package file '{}' is too short to contain a magic header: expected at least {} bytes, got {}",
                        path, 4, got)});
    }
    if (std::memcmp(magic, "GGUF", 4) == 0) return true;
    if (std::memcmp(magic, "VSTR", 4) == 0) return false;
    return std::unexpected(PackageFileError{
        PackageFileError::Kind::UnknownMagic,
        fmt::format("ggml package file '{}' has unknown magic bytes: [{}, {}, {}, {}]", path, magic[0], magic[1],
                    magic[2], magic[3])});
}

std::string hash_bytes(std::span<const unsigned char> bytes) { return "sha256:" + sha256_hex(bytes); }

// The digest of an immutable object of the model store whose identity is unchanged.
std::optional<std::string> store_object_content_id(const RuntimeSource& source) {
    const auto models = config::resolve_models_dir();
    if (!models) return std::nullopt;
    std::error_code ec;
    // Both paths are made canonical, so a models directory reached through a symlink still
    // compares as a parent of the file.
    const auto root = std::filesystem::canonical(*models, ec);
    if (ec) return std::nullopt;
    const auto path = std::filesystem::canonical(source.path(), ec);
    if (ec) return std::nullopt;
    // The descriptor is examined again, so a file altered since it was opened gets no id from the
    // store and falls back to the cache or a hash.
    const auto now = source.file_identity();
    if (!now || *now != source.identity()) return std::nullopt;
    auto digest = backend::content_object_digest_under(path, root, source.immutable());
    if (!digest) return std::nullopt;
    return "sha256:" + *digest;
}

}  // namespace

std::string RuntimeSource::path_text() const { return utf8_lossy(path_.native()); }

// Asks the open descriptor, not the path: a file put in its place under the same name is not seen
// here. A source without a file, such as a snapshot, has no answer.
std::optional<StrongFileIdentity> RuntimeSource::file_identity() const {
    if (!file_) return std::nullopt;
    std::lock_guard lock(file_->lock);
    return capture_strong_file_identity(file_->fd.get());
}

std::expected<std::uint64_t, IoError> RuntimeSource::current_file_length() const {
    // Without a file the length cannot change, so the mapped size is the current one.
    if (!file_) return bytes().size();
    std::lock_guard lock(file_->lock);
    struct stat st {};
    if (::fstat(file_->fd.get(), &st) != 0) return std::unexpected(IoError::last());
    return static_cast<std::uint64_t>(st.st_size);
}

RuntimeSource RuntimeSource::rebound_to(std::filesystem::path path) const {
    // The copy shares the mapping, descriptor and id cell with the original; only the path and the
    // kind derived from it differ. The bytes are not opened or checked again.
    RuntimeSource out = *this;
    out.path_ = std::move(path);
    out.extension_kind_ = extension_kind_of(out.path_);
    return out;
}

bool looks_like_remote_url(std::string_view text) {
    const auto pos = text.find("://");
    if (pos == std::string_view::npos || pos == 0) return false;
    for (char c : text.substr(0, pos)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::expected<RuntimeSource, RuntimeSourceError> open_runtime_source(const std::filesystem::path& path) {
    using K = RuntimeSourceError::Kind;
    const std::string text = utf8_lossy(path.native());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Tested only after stat fails, so an existing local file whose relative path looks like a
        // URL still opens.
        if (looks_like_remote_url(text)) {
            return std::unexpected(error(K::RemoteUrl, "ggml runtime source path must be local; remote URL is not supported: " + text));
        }
        return std::unexpected(error(K::Missing, "ggml runtime source path does not exist: " + text));
    }
    // stat follows a symlink and describes its target; lstat is what reveals the link itself,
    // which is refused even when it leads to a regular file.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) {
        return std::unexpected(error(K::InspectFailed, fmt::format("could not inspect ggml runtime source path '{}': {}", text, io_text(errno))));
    }
    if (S_ISLNK(lst.st_mode) || !S_ISREG(st.st_mode)) {
        return std::unexpected(error(K::NotARegularFile, "ggml runtime source path must be a regular file: " + text));
    }
    // The path may have changed since the checks above. O_NOFOLLOW fails on a symlink now in the
    // last component, and O_NONBLOCK keeps the open from waiting for a writer if it is now a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        return std::unexpected(error(K::OpenFailed, fmt::format("could not open ggml runtime source '{}' for content identity: {}", text, io_text(errno))));
    }
    struct stat fst {};
    // Type, size and mode are taken from the opened descriptor, so they describe the file that
    // gets mapped, whatever the path names by then.
    if (::fstat(fd.get(), &fst) != 0) {
        return std::unexpected(error(K::InspectFailed, fmt::format("could not inspect ggml runtime source path '{}': {}", text, io_text(errno))));
    }
    if (!S_ISREG(fst.st_mode)) {
        return std::unexpected(error(K::NotARegularFile, "ggml runtime source path must be a regular file: " + text));
    }
    auto magic = read_package_magic(fd.get(), text);
    if (!magic) return std::unexpected(error(K::PackageFile, magic.error().message));
    if (!*magic) {
        return std::unexpected(error(K::ReservedContainer,
                                     fmt::format("ggml runtime source path '{}' uses reserved VSTR container magic; this container is not supported yet", text)));
    }
    auto identity = capture_strong_file_identity(fd.get());
    if (!identity) {
        return std::unexpected(error(K::NoIdentity, fmt::format("ggml runtime source '{}' has a file identity this platform cannot represent (e.g. a pre-1970 mtime)", text)));
    }
    const auto size = static_cast<std::size_t>(fst.st_size);
    // A shared mapping follows the file: bytes rewritten in place by another process can show up
    // here. Callers that need fixed bytes take a snapshot.
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        return std::unexpected(error(K::MapFailed, fmt::format("could not map ggml runtime source '{}' for content identity: {}", text, io_text(errno))));
    }
    RuntimeSource out;
    out.path_ = path;
    out.mapping_ = std::make_shared<const MappedRegion>(base, size);
    out.file_ = std::make_shared<RuntimeSource::SharedFile>();
    out.file_->fd = std::move(fd);
    out.content_id_ = std::make_shared<RuntimeSource::ContentIdCell>();
    out.identity_ = *identity;
    out.extension_kind_ = extension_kind_of(path);
    // Immutable means no write bit for owner, group or others: mode 0444 qualifies, 0644 does not.
    out.immutable_ = (fst.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    return out;
}

std::string runtime_source_content_id(const RuntimeSource& source) {
    RuntimeSource::ContentIdCell& cell = *source.content_id_;
    // Concurrent callers on the same cell wait for the first one and then read its value. The
    // lambda uses the path of whichever copy asked first, which matters after `rebound_to`.
    std::call_once(cell.once, [&] {
        if (auto id = store_object_content_id(source)) {
            cell.value = std::move(*id);
            return;
        }
        ContentIdCache& cache = content_id_cache();
        {
            // This lock ends with its block, before the hash, so a long hash does not hold up
            // other sources. Two separately opened sources of one file may then both hash it; the
            // later insert just replaces an equal entry.
            std::lock_guard lock(cache.lock);
            auto it = cache.entries.find(source.path());
            if (it != cache.entries.end() && it->second.identity == source.identity()) {
                cell.value = it->second.content_id;
                return;
            }
        }
        cell.value = hash_bytes(source.bytes());
        std::lock_guard lock(cache.lock);
        // Room is made only for a new path, since replacing an entry does not grow the map. The
        // entry dropped is the one whose path sorts first, not the oldest.
        if (cache.entries.size() >= kContentIdCacheCapacity && !cache.entries.contains(source.path())) {
            cache.entries.erase(cache.entries.begin());
        }
        cache.entries.insert_or_assign(source.path(), CachedId{source.identity(), cell.value});
    });
    return cell.value;
}

// Hashes afresh on every call, without the cell or the cache. `n` equal to the full size is
// allowed; one byte more gives none.
std::optional<std::string> prefix_content_id(const RuntimeSource& source, std::uint64_t n) {
    const auto bytes = source.bytes();
    if (n > bytes.size()) return std::nullopt;
    return hash_bytes(bytes.first(static_cast<std::size_t>(n)));
}

std::expected<RuntimeSource, RuntimeSourceError> snapshot_runtime_source(const RuntimeSource& source,
                                                                         std::string_view expected) {
    using K = RuntimeSourceError::Kind;
    RuntimeSource snap;
    // An existing snapshot is reused without another copy, but its id is still compared with
    // `expected` below.
    if (source.is_snapshot()) {
        snap = source;
    } else {
        const std::string text = source.path_text();
        const std::size_t n = source.bytes().size();
        std::unique_lock lock(source.file_->lock);
        const int fd = source.file_->fd.get();
        // mmap refuses a length of zero, so an empty source keeps a null base. The pages start
        // writable for the copy and become read-only after it.
        void* base = n == 0 ? nullptr : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            const std::string cause = io_text(errno);
            note_stage_failure(fmt::format("could not reserve {} anonymous bytes for {}: {}", n, text, cause),
                               "runtime-source-immutable-snapshot");
            return std::unexpected(error(K::MapFailed, fmt::format("could not map ggml runtime source '{}' for content identity: {}", text, cause)));
        }
        // The region owns the pages from here on, so each early return below unmaps them.
        auto region = std::make_shared<MappedRegion>(base, n);
        auto* dst = static_cast<unsigned char*>(base);
        // Hashing each chunk as it lands in the copy makes the digest describe exactly the bytes
        // kept, with one read of the file.
        Sha256 hasher;
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(error(K::CopyFailed, fmt::format("could not copy ggml runtime source '{}' into an immutable request snapshot: {}", text, io_text(errno))));
            }
            // The file ended before `n` bytes, so it has shrunk since it was opened.
            if (r == 0) {
                return std::unexpected(error(K::LengthChanged, fmt::format("ggml runtime source '{}' changed length while creating an immutable request snapshot: expected {} bytes, got {}", text, n, got)));
            }
            hasher.update(std::span<const unsigned char>(dst + got, static_cast<std::size_t>(r)));
            got += static_cast<std::size_t>(r);
        }
        // The loop stops at `n` and cannot notice growth, so one byte is asked for past the end.
        // With n = 100, a read at offset 100 gives 0 if the length still holds and 1 if the file
        // grew.
        unsigned char extra = 0;
        ssize_t r = 0;
        do {
            r = ::pread(fd, &extra, 1, static_cast<off_t>(n));
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            return std::unexpected(error(K::CopyFailed, fmt::format("could not copy ggml runtime source '{}' into an immutable request snapshot: {}", text, io_text(errno))));
        }
        if (r > 0) {
            struct stat st {};
            // If the size cannot be read, n + 1 is reported: the extra byte proves the file had at
            // least that many.
            const std::uint64_t now = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : n + 1;
            return std::unexpected(error(K::LengthChanged, fmt::format("ggml runtime source '{}' changed length while creating an immutable request snapshot: expected {} bytes, got {}", text, n, now)));
        }
        // The descriptor is no longer needed, so other users of the file need not wait for the
        // rest.
        lock.unlock();
        // From here a stray write into the snapshot faults instead of changing bytes that were
        // already hashed.
        if (n > 0 && ::mprotect(base, n, PROT_READ) != 0) {
            return std::unexpected(error(K::MapFailed, fmt::format("could not map ggml runtime source '{}' for content identity: {}", text, io_text(errno))));
        }
        const Sha256Digest digest = hasher.finish();
        snap.path_ = source.path_;
        snap.mapping_ = std::move(region);
        snap.content_id_ = std::make_shared<RuntimeSource::ContentIdCell>();
        // Setting the value through the once flag marks it as done, so `runtime_source_content_id`
        // returns this digest and never consults the store or the path cache for a snapshot.
        std::call_once(snap.content_id_->once, [&] { snap.content_id_->value = "sha256:" + hex_lower(digest); });
        snap.identity_ = source.identity_;
        snap.extension_kind_ = source.extension_kind_;
        snap.immutable_ = true;
    }
    // Catches edits that kept the length, which the checks above cannot see. `expected` needs the
    // "sha256:" prefix and lower-case digits, as whole strings are compared.
    const std::string actual = runtime_source_content_id(snap);
    if (actual != expected) {
        return std::unexpected(error(K::ContentChanged, fmt::format("ggml runtime source '{}' changed after request preflight: expected {}, got {}", source.path_text(), expected, actual)));
    }
    return snap;
}

std::size_t content_id_cache_size() {
    std::lock_guard lock(content_id_cache().lock);
    return content_id_cache().entries.size();
}

// Looks at the path alone; an entry found here may still be passed over if its identity no longer
// matches.
bool content_id_cache_contains(const std::filesystem::path& path) {
    std::lock_guard lock(content_id_cache().lock);
    return content_id_cache().entries.contains(path);
}

}  // namespace vestral::ggml_runtime
