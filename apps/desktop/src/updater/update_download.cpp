/*
 * Fetches an update artifact into a staging file and hands that file out only once its signature
 * and the version named in the signature have been checked. download_update_with_progress drives
 * the path: the URL check, a first progress event, the transfer with throttled events, then
 * verify_downloaded_update on the descriptor the bytes were written through. The signature check
 * yields the trusted comment, and the release version is read from that, so no version is compared
 * before the signature holds. A failure at any step drops the StagingFile and the partial download
 * with it.
 */
#include "updater/update_download.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/unicode_trim.h"
#include "updater/http_get.h"
#include "updater/minisign.h"
#include "updater/update_commands.h"

namespace vestral::desktop {

// The 100 ms run from the last event sent, not from the last chunk: with chunks at 0, 60 and 110
// ms, the first and third are emitted and the second is not. A chunk that reaches the announced
// length goes out even 1 ms after another event. Without a length only the clock decides.
bool ProgressThrottle::should_emit(TimePoint now, std::uint64_t downloaded, std::optional<std::uint64_t> content_length) {
    const bool emit = !last_ || now - *last_ >= std::chrono::milliseconds(100) ||
                      (content_length && downloaded >= *content_length);
    if (emit) last_ = now;
    return emit;
}

namespace {

struct SignatureInput {
    MinisignPublicKey key;
    std::string signature_file;
};

// The key is parsed first, so a bad key is the error reported even when the signature is bad too.
// Blanks around the base64, such as a final newline, are trimmed before decoding.
std::expected<SignatureInput, std::string> signature_input(std::string_view signature_text, std::string_view public_key) {
    auto key = parse_minisign_public_key(public_key);
    if (!key) return std::unexpected(key.error());
    auto signature_file = base64_decode(trim_unicode_whitespace(signature_text));
    if (!signature_file) return std::unexpected("The update signature is not valid base64");
    return SignatureInput{*key, std::move(*signature_file)};
}

}  // namespace

std::expected<std::string, std::string> verify_update_signature(int fd, std::string_view signature_text, std::string_view public_key) {
    auto input = signature_input(signature_text, public_key);
    if (!input) return std::unexpected(std::move(input.error()));
    return verify_minisign_file(fd, input->signature_file, input->key);
}

// The result is a view into `trusted_comment`, so the text behind it must outlive the result. A
// bare "version:" gives an empty view rather than nullopt; check_signed_release refuses both.
std::optional<std::string_view> signed_release_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    constexpr std::string_view kBlanks = " \t";
    std::optional<std::string_view> version;
    while (!trusted_comment.empty()) {
        const std::size_t start = trusted_comment.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) break;
        trusted_comment.remove_prefix(start);
        const std::string_view field = trusted_comment.substr(0, trusted_comment.find_first_of(kBlanks));
        trusted_comment.remove_prefix(field.size());
        // The prefix must open the field: "file:version:1" is skipped, while in "file:a
        // version:0.3.0" the space starts a new field and 0.3.0 is found.
        if (!field.starts_with(kField)) continue;
        if (version) return std::nullopt;  // two versions name none
        version = field.substr(kField.size());
    }
    return version;
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view manifest_version,
                                                      std::string_view running_version) {
    auto signed_version = signed_release_version(trusted_comment);
    if (!signed_version || signed_version->empty()) {
        return std::unexpected("The update signature does not name the release version it signs; refusing to install.");
    }
    // Compared as plain text, so "v0.3.0" does not match "0.3.0". Once the two are equal, the
    // check against the running version below holds for the offered version as well as the signed
    // one.
    if (*signed_version != manifest_version) {
        return std::unexpected(fmt::format("The update is signed as version {} but offered as {}; refusing to install.",
                                           *signed_version, manifest_version));
    }
    return ensure_update_is_newer(running_version, *signed_version);
}

std::expected<void, std::string> check_update_source(const Update& update) {
    // The signature covers the bytes, not where they came from: plain HTTP is never trusted.
    if (!update.download_url.starts_with("https://")) {
        return std::unexpected(fmt::format("The update must be downloaded over HTTPS, not from {}", update.download_url));
    }
    return {};
}

std::expected<void, std::string> verify_downloaded_update(const UpdaterSettings& settings, const Update& update, int fd) {
    auto verified = verify_update_signature(fd, update.signature, settings.public_key);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return check_signed_release(*verified, update.version, update.current_version);
}

std::expected<StagingFile, DownloadFailure> download_update_with_progress(const UpdaterSettings& settings,
                                                                          const Update& update,
                                                                          const std::filesystem::path& executable,
                                                                          const ProgressSink& emit) {
    if (auto source = check_update_source(update); !source) {
        return std::unexpected(DownloadFailure{DownloadFailureKind::Verification, std::move(source.error())});
    }
    // Sent outside the throttle, so the first chunk still gets its own event at once.
    emit(DownloadProgressPayload{0, std::nullopt});
    // From here each error return destroys `file`, which removes what was written so far.
    auto file = StagingFile::beside(executable);
    if (!file) return std::unexpected(DownloadFailure{DownloadFailureKind::Storage, file.error().to_string()});
    ProgressThrottle throttle;
    HttpGetRequest request = updater_get_request(settings, update.download_url, {"Accept: application/octet-stream"},
                                                 settings.max_download_bytes);
    request.on_chunk = [&](std::uint64_t received, std::optional<std::uint64_t> content_length) {
        if (throttle.should_emit(std::chrono::steady_clock::now(), received, content_length)) {
            emit(DownloadProgressPayload{received, content_length});
        }
    };
    // Written as it arrives: an artifact may be as large as the cap, which memory need not hold.
    std::optional<IoError> write_failure;
    // The callbacks hold references to locals of this function, so `request` must not be used
    // after it returns. The first write error is kept, and returning false tells the transfer that
    // the chunk was not taken.
    request.body_sink = [&](std::string_view chunk) {
        auto written = file->append(chunk);
        if (!written) write_failure = std::move(written.error());
        return !write_failure;
    };
    request.body_wait_per_chunk = true;
    request.min_speed = settings.download_min_speed;
    request.min_speed_window = settings.download_min_speed_window;
    request.https_only = true;
    auto body = http_get(request);
    if (!body) {
        // Looked at before the transfer's own error: a full disk makes the sink refuse a chunk,
        // and the cause to report is then Storage, not the transfer that ended because of it.
        if (write_failure) return std::unexpected(DownloadFailure{DownloadFailureKind::Storage, write_failure->to_string()});
        if (body.error().status) {
            return std::unexpected(DownloadFailure{
                DownloadFailureKind::Status, fmt::format("Download request failed with status: {}", body.error().text)});
        }
        return std::unexpected(DownloadFailure{DownloadFailureKind::Transport, std::move(body.error().text)});
    }
    if (auto verified = verify_downloaded_update(settings, update, file->fd()); !verified) {
        return std::unexpected(DownloadFailure{DownloadFailureKind::Verification, std::move(verified.error())});
    }
    // StagingFile can only be moved. The move empties the path in the local object, so its
    // destructor does not unlink the file the caller now owns.
    return std::move(*file);
}

}  // namespace vestral::desktop
