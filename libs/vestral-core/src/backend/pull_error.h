#pragma once
// The error of pulls and the model store. Each kind has a fixed English display text; other
// errors quote it as their cause.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace vestral::backend {

class PullError {
public:
    enum class Kind : uint8_t {
        InsecurePackUrl, InvalidPullTarget, BackendRequiresNewerBuild, ModelDirCreateFailed, PullInProgress,
        PullLockFailed, InsufficientDiskSpace, PackFileIo, PackInUse, UnsafeStoragePath, PullMetadataWrite,
        PullMetadataParse, HttpRequestFailed, HttpUnexpectedStatus, ResumeRestarted, PackSizeMismatch,
        PackDigestMismatch, ChunkEtagChanged, SegmentSizeMismatch, ChunkRangeMismatch, PackPreflightFailed,
        BackendFilePreflightFailed, UnexpectedBackendPackFile, RuntimePathInvalid, InstalledPackNotFound,
        InUseBackendPackDelete, LocalBackendImportRejected, PullCanceled, PullPaused, ContentStore, EngineConfig,
    };
    using Path = std::filesystem::path;

    static PullError insecure_pack_url(std::string_view url);
    static PullError invalid_pull_target(std::string_view field, std::string_view reason);
    static PullError backend_requires_newer_build(std::string_view backend, std::string_view required,
                                                  std::string_view current);
    static PullError model_dir_create_failed(const Path& dir, const IoError& error);
    static PullError pull_in_progress(const Path& pack);
    static PullError pull_lock_failed(const Path& lock, const IoError& error);
    static PullError insufficient_disk_space(const Path& dir, uint64_t needed, uint64_t available);
    // The same kind for a disk under `dir` that filled while a write went on, `reason` its failure.
    static PullError disk_filled(const Path& dir, std::string_view reason);
    static PullError pack_file_io(const Path& path, const IoError& error);
    static PullError pack_in_use(const Path& pack);
    static PullError unsafe_storage_path(const Path& path);
    static PullError pull_metadata_write(const Path& path, std::string_view json_error);
    static PullError pull_metadata_parse(const Path& path, std::string_view json_error);
    static PullError http_request_failed(std::string_view url, std::string_view error);
    static PullError http_unexpected_status(std::string_view url, uint16_t status);
    static PullError resume_restarted(std::string_view url);
    // The same kind once the restarts are spent: the download stopped instead.
    static PullError resume_gave_up(std::string_view url, int restarts);
    static PullError pack_size_mismatch(const Path& pack, uint64_t expected, uint64_t received);
    static PullError pack_digest_mismatch(const Path& pack, std::string_view expected, std::string_view computed);
    // The same kind for a file of a pack tree (staged or installed), which need not be a download.
    static PullError pack_file_digest_mismatch(const Path& file, std::string_view expected, std::string_view computed);
    static PullError chunk_etag_changed(std::string_view url);
    static PullError segment_size_mismatch(uint64_t first, uint64_t last, const Path& pack, uint64_t expected,
                                           uint64_t received);
    static PullError chunk_range_mismatch(std::string_view url);
    static PullError pack_preflight_failed(const Path& pack, std::string_view cause);
    static PullError backend_file_preflight_failed(const Path& file, std::string_view cause);
    static PullError unexpected_backend_pack_file(const Path& file);
    static PullError runtime_path_invalid(const Path& pack, std::string_view cause);
    static PullError installed_pack_not_found(std::string_view reference);
    static PullError in_use_backend_pack_delete(std::string_view pack);
    static PullError local_backend_import_rejected(std::string_view reason);
    static PullError pull_canceled(std::string_view detail);
    static PullError pull_paused(std::string_view detail);
    // The wrapped errors show their own display text unchanged.
    static PullError content_store(std::string_view display);
    static PullError engine_config(std::string_view display);

    Kind kind() const { return kind_; }
    const std::string& to_string() const { return text_; }

private:
    PullError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The words of InsufficientDiskSpace for a disk that filled under `dir` while the store wrote
// there, with the failure's text as `reason`.
std::string insufficient_disk_space_text(const std::filesystem::path& dir, std::string_view reason);

}  // namespace vestral::backend
