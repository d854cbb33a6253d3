/*
 * Turns failures of pulls, pack checks and wrapped components into PullError values: a kind for
 * code to branch on and an English sentence for people. The constructor is private, so outside
 * code gets a new error from these factories. Each sentence is built at once and owned by the
 * error, so the views and paths passed in need to live only for the call. The factories only
 * describe: a restart, stop or rejection that a sentence mentions is the caller's work.
 */
#include "backend/pull_error.h"

#include <fmt/format.h>

#include "common/utf8_lossy.h"

namespace vestral::backend {

namespace {
// On POSIX systems string() returns the path's own bytes, and on Windows it converts from wide
// characters. The disk-filled text below goes through utf8_lossy_path instead.
std::string shown(const std::filesystem::path& path) { return path.string(); }
}  // namespace

using K = PullError::Kind;

// The braced returns here and below call the private two-argument constructor. They compile
// because the factories are members and that constructor is not explicit.
PullError PullError::insecure_pack_url(std::string_view url) {
    return {K::InsecurePackUrl, fmt::format("Model pack URL must use https://: {}", url)};
}
PullError PullError::invalid_pull_target(std::string_view field, std::string_view reason) {
    return {K::InvalidPullTarget, fmt::format("Invalid catalog pull target '{}': {}", field, reason)};
}
// All three arguments are views, so a swapped pair still compiles. With backend "x", required
// "2.1" and current "2.0" the text reads "Backend 'x' requires Vestral >= 2.1 (this build is
// 2.0)".
PullError PullError::backend_requires_newer_build(std::string_view backend, std::string_view required,
                                                  std::string_view current) {
    return {K::BackendRequiresNewerBuild,
            fmt::format("Backend '{}' requires Vestral >= {} (this build is {}). Update Vestral to install it.",
                        backend, required, current)};
}
// The IoError is reduced to its text here, as in the lock and file factories below. Code that
// needs the underlying error must look at it before wrapping it.
PullError PullError::model_dir_create_failed(const Path& dir, const IoError& error) {
    return {K::ModelDirCreateFailed,
            fmt::format("Could not create Vestral model directory '{}': {}", shown(dir), error.to_string())};
}
// Another writer holding the pack has its own kind, apart from PullLockFailed, where taking the
// lock failed with an I/O error. Code can thus tell the two by kind() without reading the text.
PullError PullError::pull_in_progress(const Path& pack) {
    return {K::PullInProgress, fmt::format("Another pull is already writing '{}'.", shown(pack))};
}
PullError PullError::pull_lock_failed(const Path& lock, const IoError& error) {
    return {K::PullLockFailed, fmt::format("Could not acquire pull lock '{}': {}", shown(lock), error.to_string())};
}
// Both amounts print as plain byte counts with no unit scaling: needed 1500 and available 200 give
// "need 1500 bytes, available 200 bytes". No comparison is made here.
PullError PullError::insufficient_disk_space(const Path& dir, uint64_t needed, uint64_t available) {
    return {K::InsufficientDiskSpace,
            fmt::format("Insufficient free disk space under '{}': need {} bytes, available {} bytes", shown(dir),
                        needed, available)};
}
// Used when there is a failure text instead of byte counts. The wording comes from the free
// function at the end, so an error built here and a text made there by other code stay identical.
PullError PullError::disk_filled(const Path& dir, std::string_view reason) {
    return {K::InsufficientDiskSpace, insufficient_disk_space_text(dir, reason)};
}
// Reads and writes share this kind and wording, so only the IoError's text can tell which of them
// failed.
PullError PullError::pack_file_io(const Path& path, const IoError& error) {
    return {K::PackFileIo,
            fmt::format("Could not read or write model pack file '{}': {}", shown(path), error.to_string())};
}
PullError PullError::pack_in_use(const Path& pack) {
    return {K::PackInUse, fmt::format("Model pack '{}' is in use and cannot be replaced. Close Vestral (and any app "
                                      "using this model), then try again.",
                                      shown(pack))};
}
PullError PullError::unsafe_storage_path(const Path& path) {
    return {K::UnsafeStoragePath, fmt::format("Unsafe Vestral model storage path rejected: {}", shown(path))};
}
// Serializing and parsing metadata have separate kinds. Both take the JSON error as text, and
// neither covers the file I/O itself, which has PackFileIo.
PullError PullError::pull_metadata_write(const Path& path, std::string_view json_error) {
    return {K::PullMetadataWrite,
            fmt::format("Could not serialize pull metadata for '{}': {}", shown(path), json_error)};
}
PullError PullError::pull_metadata_parse(const Path& path, std::string_view json_error) {
    return {K::PullMetadataParse, fmt::format("Could not parse pull metadata '{}': {}", shown(path), json_error)};
}
PullError PullError::http_request_failed(std::string_view url, std::string_view error) {
    return {K::HttpRequestFailed, fmt::format("HTTP request failed for '{}': {}", url, error)};
}
// The accepted statuses are part of the fixed text: 200 is a full reply and 206 a partial one, as
// sent for a range request. If a caller comes to accept another status, this sentence must change
// with it.
PullError PullError::http_unexpected_status(std::string_view url, uint16_t status) {
    return {K::HttpUnexpectedStatus,
            fmt::format("HTTP response for '{}' returned status {}; expected 200 or 206", url, status)};
}
PullError PullError::resume_restarted(std::string_view url) {
    return {K::ResumeRestarted,
            fmt::format("HTTP resume for '{}' could not safely append, so the partial download was restarted", url)};
}
// Code that looks only at kind() cannot tell this from resume_restarted, although here the
// download has ended. Only the text, with its restart count, shows the difference.
PullError PullError::resume_gave_up(std::string_view url, int restarts) {
    return {K::ResumeRestarted, fmt::format("HTTP resume for '{}' could not safely append after {} restarts from the "
                                            "beginning, so the download was stopped",
                                            url, restarts)};
}
// Expected comes before received, and both are uint64_t, so the compiler will not notice a swap.
// The digest factories below have the same order, expected and then computed.
PullError PullError::pack_size_mismatch(const Path& pack, uint64_t expected, uint64_t received) {
    return {K::PackSizeMismatch, fmt::format("Downloaded pack size mismatch for '{}': expected {} bytes, got {} bytes",
                                             shown(pack), expected, received)};
}
PullError PullError::pack_digest_mismatch(const Path& pack, std::string_view expected, std::string_view computed) {
    return {K::PackDigestMismatch, fmt::format("Downloaded pack sha256 mismatch for '{}': expected {}, got {}",
                                               shown(pack), expected, computed)};
}
PullError PullError::pack_file_digest_mismatch(const Path& file, std::string_view expected, std::string_view computed) {
    return {K::PackDigestMismatch, fmt::format("Pack file sha256 mismatch for '{}': expected {}, got {}", shown(file),
                                               expected, computed)};
}
PullError PullError::chunk_etag_changed(std::string_view url) {
    return {K::ChunkEtagChanged, fmt::format("Concurrent chunk fetch for '{}' returned a different ETag than the "
                                             "first segment; the download was restarted",
                                             url)};
}
// The range ends print as passed, and the expected size is an argument of its own, not worked out
// from them. The caller must keep the three consistent.
PullError PullError::segment_size_mismatch(uint64_t first, uint64_t last, const Path& pack, uint64_t expected,
                                           uint64_t received) {
    return {K::SegmentSizeMismatch,
            fmt::format("Downloaded segment [{}-{}] size mismatch for '{}': expected {} bytes, got {}", first, last,
                        shown(pack), expected, received)};
}
PullError PullError::chunk_range_mismatch(std::string_view url) {
    return {K::ChunkRangeMismatch, fmt::format("Concurrent chunk fetch for '{}' returned a Content-Range starting at "
                                               "a different offset than requested",
                                               url)};
}
// This wording names the GGUF parser, so it fits model packs. Files of a backend pack have the
// next factory, with its own kind.
PullError PullError::pack_preflight_failed(const Path& pack, std::string_view cause) {
    return {K::PackPreflightFailed,
            fmt::format("Downloaded pack failed bounded GGUF parser preflight for '{}': {}", shown(pack), cause)};
}
PullError PullError::backend_file_preflight_failed(const Path& file, std::string_view cause) {
    return {K::BackendFilePreflightFailed,
            fmt::format("Downloaded backend file failed binary preflight for '{}': {}", shown(file), cause)};
}
PullError PullError::unexpected_backend_pack_file(const Path& file) {
    return {K::UnexpectedBackendPackFile, fmt::format("Unexpected file in installed backend pack '{}'", shown(file))};
}
PullError PullError::runtime_path_invalid(const Path& pack, std::string_view cause) {
    return {K::RuntimePathInvalid,
            fmt::format("Downloaded pack failed runtime path validation for '{}': {}", shown(pack), cause)};
}
PullError PullError::installed_pack_not_found(std::string_view reference) {
    return {K::InstalledPackNotFound, fmt::format("Installed model pack not found: {}", reference)};
}
// Takes the pack's name, not a path, and prints it in quotes as given.
PullError PullError::in_use_backend_pack_delete(std::string_view pack) {
    return {K::InUseBackendPackDelete,
            fmt::format("Cannot delete the in-use '{}' GPU acceleration pack; switch away first", pack)};
}
PullError PullError::local_backend_import_rejected(std::string_view reason) {
    return {K::LocalBackendImportRejected, fmt::format("Local GPU acceleration pack import rejected: {}", reason)};
}
PullError PullError::pull_canceled(std::string_view detail) {
    return {K::PullCanceled, fmt::format("Model pack pull was canceled: {}", detail)};
}
// Kept apart from PullCanceled so that code can tell a pause from a cancel by kind().
PullError PullError::pull_paused(std::string_view detail) {
    return {K::PullPaused, fmt::format("Model pack pull was paused: {}", detail)};
}
// No prefix is added, because the wrapped error's text is already a full message. The view is
// copied into a string the error owns.
PullError PullError::content_store(std::string_view display) { return {K::ContentStore, std::string(display)}; }
PullError PullError::engine_config(std::string_view display) { return {K::EngineConfig, std::string(display)}; }

// Public so that code without a PullError at hand can produce the same sentence. The path is
// converted lossily to UTF-8, so a name that does not convert cleanly still yields a readable
// message.
std::string insufficient_disk_space_text(const std::filesystem::path& dir, std::string_view reason) {
    return fmt::format("Insufficient free disk space under '{}': {}", utf8_lossy_path(dir), reason);
}

}  // namespace vestral::backend
