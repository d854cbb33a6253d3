#pragma once
// A runtime source: an opened GGUF model file with its read-only mapping, the open file, the
// identity captured at open and a content identifier ("sha256:" + 64 lower-case hex digits)
// computed once. Clones share the mapping, the file and the identifier.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "packs/strong_file_identity.h"

namespace vestral::ggml_runtime {

struct PackageFileError {
    enum class Kind : std::uint8_t { ReadFailed, TooShort, UnknownMagic };
    Kind kind;
    std::string message;
};

struct RuntimeSourceError {
    enum class Kind : std::uint8_t {
        Missing, RemoteUrl, InspectFailed, NotARegularFile, ReservedContainer, PackageFile, OpenFailed,
        MapFailed, CopyFailed, LengthChanged, ContentChanged, TooLarge, NoIdentity
    };
    Kind kind;
    std::string message;
    const std::string& to_string() const { return message; }
};

enum class PackageExtensionKind : std::uint8_t { Vstr, Gguf, Other };

// Read-only bytes of a mapping (a file mapping or a filled anonymous region), released with
// the last holder.
class MappedRegion {
public:
    MappedRegion(void* base, std::size_t size) : base_(base), size_(size) {}
    ~MappedRegion();
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;
    std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(base_), size_}; }

private:
    void* base_;
    std::size_t size_;
};

class RuntimeSource {
public:
    const std::filesystem::path& path() const { return path_; }
    // The path as text for messages (invalid UTF-8 replaced).
    std::string path_text() const;
    std::span<const unsigned char> bytes() const { return mapping_->bytes(); }
    const std::shared_ptr<const MappedRegion>& mapping() const { return mapping_; }
    const StrongFileIdentity& identity() const { return identity_; }
    PackageExtensionKind extension_kind() const { return extension_kind_; }
    bool immutable() const { return immutable_; }
    bool is_snapshot() const { return !file_; }
    // The identity of the open file now; none for a snapshot or when it cannot be taken.
    std::optional<StrongFileIdentity> file_identity() const;
    // The open file's length now; a snapshot's is that of its private copy.
    std::expected<std::uint64_t, IoError> current_file_length() const;
    // The same source under another path (a committed pack keeps its bytes under its final name).
    RuntimeSource rebound_to(std::filesystem::path path) const;
    // Gives the resident pages of the file's mapping back to the system, which reads them from
    // the file again when next touched; a snapshot keeps its private copy.
    void release_resident_pages() const;

private:
    friend std::expected<RuntimeSource, RuntimeSourceError> open_runtime_source(const std::filesystem::path&);
    friend std::expected<RuntimeSource, RuntimeSourceError> snapshot_runtime_source(const RuntimeSource&,
                                                                                      std::string_view);
    friend std::string runtime_source_content_id(const RuntimeSource&);
    struct SharedFile;
    struct ContentIdCell;
    RuntimeSource() = default;

    std::filesystem::path path_;
    std::shared_ptr<const MappedRegion> mapping_;
    std::shared_ptr<SharedFile> file_;
    std::shared_ptr<ContentIdCell> content_id_;
    StrongFileIdentity identity_;
    PackageExtensionKind extension_kind_ = PackageExtensionKind::Other;
    bool immutable_ = false;
};

std::expected<RuntimeSource, RuntimeSourceError> open_runtime_source(const std::filesystem::path& path);
std::string runtime_source_content_id(const RuntimeSource& source);
// "sha256:" + digest of the first n mapped bytes; none when fewer are mapped.
std::optional<std::string> prefix_content_id(const RuntimeSource& source, std::uint64_t n);
// A private read-only copy of the file's bytes whose identifier must equal `expected`.
std::expected<RuntimeSource, RuntimeSourceError> snapshot_runtime_source(const RuntimeSource& source,
                                                                         std::string_view expected);
bool looks_like_remote_url(std::string_view text);

inline constexpr std::size_t kContentIdCacheCapacity = 1024;
// Entries of the process-wide identifier cache (for observation in tests and diagnostics).
std::size_t content_id_cache_size();
bool content_id_cache_contains(const std::filesystem::path& path);

}  // namespace vestral::ggml_runtime
