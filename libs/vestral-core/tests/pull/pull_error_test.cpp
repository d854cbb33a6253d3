/*
 * Pins the kind and the user-facing wording of pull errors. The first test builds errors through
 * their factory functions, pairs each one with the kind and complete message it must carry, and
 * compares both in a single loop. Messages that wrap an I/O failure are assembled from the text of
 * one shared IoError, so the system's own wording is not written into the table. The second test
 * checks the preflight failure by its beginning and end only.
 */
#include "backend/pull_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vestral::backend {
namespace {

using K = PullError::Kind;

// One table row: the error as its factory built it, the kind it must report and the complete text
// it must print. The text is compared for equality, so quotes, full stops and units count as well.
struct ErrorCase {
    PullError error;
    // A kind does not identify a factory. resume_restarted and resume_gave_up both report
    // ResumeRestarted, and pack_file_digest_mismatch and pack_digest_mismatch both report
    // PackDigestMismatch, so a caller that needs the difference has only the text.
    K kind;
    std::string text;
};

TEST(PullErrorText, EveryKindShowsItsFixedText) {
    // Three factories take this cause (model directory, pull lock and pack file), and each must
    // append its text after a colon.
    const IoError denied = IoError::from_errno(EACCES);
    // Asked from the error itself because the wording for an errno value can differ between
    // platforms. Those rows therefore check the prefix and that the cause follows it unchanged.
    const std::string denied_text = denied.to_string();
    // Rows with several arguments use different values, so swapped arguments show up. For example,
    // segment_size_mismatch(0, 99, "/p", 100, 98) must print the inclusive range [0-99], which is
    // 100 bytes, then 100 as expected and 98 as received. content_store and engine_config add no
    // prefix: "cfg" comes back as "cfg". A new factory is not covered until it gets a row here.
    const std::vector<ErrorCase> cases{
        {PullError::insecure_pack_url("http://x"), K::InsecurePackUrl, "Model pack URL must use https://: http://x"},
        {PullError::invalid_pull_target("backend.files[].role", "bad"), K::InvalidPullTarget,
         "Invalid catalog pull target 'backend.files[].role': bad"},
        {PullError::backend_requires_newer_build("cuda", "2.0", "1.0"), K::BackendRequiresNewerBuild,
         "Backend 'cuda' requires Vestral >= 2.0 (this build is 1.0). Update Vestral to install it."},
        {PullError::model_dir_create_failed("/m", denied), K::ModelDirCreateFailed,
         "Could not create Vestral model directory '/m': " + denied_text},
        {PullError::pull_in_progress("/m/p"), K::PullInProgress, "Another pull is already writing '/m/p'."},
        {PullError::pull_lock_failed("/m/l", denied), K::PullLockFailed,
         "Could not acquire pull lock '/m/l': " + denied_text},
        {PullError::insufficient_disk_space("/m", 1234567, 89), K::InsufficientDiskSpace,
         "Insufficient free disk space under '/m': need 1234567 bytes, available 89 bytes"},
        {PullError::pack_file_io("/m/p", denied), K::PackFileIo,
         "Could not read or write model pack file '/m/p': " + denied_text},
        {PullError::pack_in_use("/m/p"), K::PackInUse,
         "Model pack '/m/p' is in use and cannot be replaced. Close Vestral (and any app using this model), then "
         "try again."},
        {PullError::unsafe_storage_path("/x"), K::UnsafeStoragePath,
         "Unsafe Vestral model storage path rejected: /x"},
        {PullError::pull_metadata_write("/m/r.json", "e"), K::PullMetadataWrite,
         "Could not serialize pull metadata for '/m/r.json': e"},
        {PullError::pull_metadata_parse("/h/default.json", "e"), K::PullMetadataParse,
         "Could not parse pull metadata '/h/default.json': e"},
        {PullError::http_request_failed("https://u", "reset"), K::HttpRequestFailed,
         "HTTP request failed for 'https://u': reset"},
        {PullError::http_unexpected_status("https://u", 404), K::HttpUnexpectedStatus,
         "HTTP response for 'https://u' returned status 404; expected 200 or 206"},
        {PullError::resume_restarted("https://u"), K::ResumeRestarted,
         "HTTP resume for 'https://u' could not safely append, so the partial download was restarted"},
        {PullError::resume_gave_up("https://u", 2), K::ResumeRestarted,
         "HTTP resume for 'https://u' could not safely append after 2 restarts from the beginning, so the download "
         "was stopped"},
        {PullError::pack_file_digest_mismatch("/p/lib.so", "aa", "bb"), K::PackDigestMismatch,
         "Pack file sha256 mismatch for '/p/lib.so': expected aa, got bb"},
        {PullError::pack_size_mismatch("/p", 10, 9), K::PackSizeMismatch,
         "Downloaded pack size mismatch for '/p': expected 10 bytes, got 9 bytes"},
        {PullError::pack_digest_mismatch("/p", "aa", "bb"), K::PackDigestMismatch,
         "Downloaded pack sha256 mismatch for '/p': expected aa, got bb"},
        {PullError::chunk_etag_changed("https://u"), K::ChunkEtagChanged,
         "Concurrent chunk fetch for 'https://u' returned a different ETag than the first segment; the download "
         "was restarted"},
        {PullError::segment_size_mismatch(0, 99, "/p", 100, 98), K::SegmentSizeMismatch,
         "Downloaded segment [0-99] size mismatch for '/p': expected 100 bytes, got 98"},
        {PullError::chunk_range_mismatch("https://u"), K::ChunkRangeMismatch,
         "Concurrent chunk fetch for 'https://u' returned a Content-Range starting at a different offset than "
         "requested"},
        {PullError::backend_file_preflight_failed("/f", "c"), K::BackendFilePreflightFailed,
         "Downloaded backend file failed binary preflight for '/f': c"},
        {PullError::unexpected_backend_pack_file("/f"), K::UnexpectedBackendPackFile,
         "Unexpected file in installed backend pack '/f'"},
        {PullError::runtime_path_invalid("/p", "c"), K::RuntimePathInvalid,
         "Downloaded pack failed runtime path validation for '/p': c"},
        {PullError::installed_pack_not_found("m:q8"), K::InstalledPackNotFound, "Installed model pack not found: m:q8"},
        {PullError::in_use_backend_pack_delete("cuda"), K::InUseBackendPackDelete,
         "Cannot delete the in-use 'cuda' GPU acceleration pack; switch away first"},
        {PullError::local_backend_import_rejected("r"), K::LocalBackendImportRejected,
         "Local GPU acceleration pack import rejected: r"},
        {PullError::pull_canceled("d"), K::PullCanceled, "Model pack pull was canceled: d"},
        {PullError::pull_paused("d"), K::PullPaused, "Model pack pull was paused: d"},
        {PullError::content_store("immutable model content digest must be a lowercase SHA-256 hex string: X"),
         K::ContentStore, "immutable model content digest must be a lowercase SHA-256 hex string: X"},
        {PullError::engine_config("cfg"), K::EngineConfig, "cfg"},
    };
    for (const auto& c : cases) {
        // EXPECT instead of ASSERT lets the loop continue, so one run reports each row that
        // differs. The expected text is streamed because a failed comparison of enum values alone
        // would not tell which row it was.
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

// This factory has no row in the table above. Only the opening words and the quoted path with its
// cause are fixed here, so the wording in between can change without failing the test.
TEST(PullErrorText, PreflightNamesThePackAndCause) {
    const auto text = PullError::pack_preflight_failed("/m/p", "bad magic").to_string();
    EXPECT_TRUE(text.starts_with("Downloaded pack failed")) << text;
    EXPECT_TRUE(text.ends_with("'/m/p': bad magic")) << text;
}

}  // namespace
}  // namespace vestral::backend
