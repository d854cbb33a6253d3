#include "updater/update_download.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/unicode_trim.h"
#include "updater/http_get.h"
#include "updater/minisign.h"

namespace vestral::desktop {

bool ProgressThrottle::should_emit(TimePoint now, std::uint64_t downloaded, std::optional<std::uint64_t> content_length) {
    const bool emit = !last_ || now - *last_ >= std::chrono::milliseconds(100) ||
                      (content_length && downloaded >= *content_length);
    if (emit) last_ = now;
    return emit;
}

std::expected<void, std::string> verify_update_signature(std::string_view bytes, std::string_view signature_text,
                                                         std::string_view public_key) {
    auto key = parse_minisign_public_key(public_key);
    if (!key) return std::unexpected(key.error());
    auto signature_file = base64_decode(trim_unicode_whitespace(signature_text));
    if (!signature_file) return std::unexpected("The update signature is not valid base64");
    return verify_minisign(bytes, *signature_file, *key);
}

std::expected<std::string, DownloadFailure> download_update_with_progress(const UpdaterSettings& settings,
                                                                          const Update& update,
                                                                          const ProgressSink& emit) {
    emit(DownloadProgressPayload{0, std::nullopt});
    ProgressThrottle throttle;
    auto body = http_get({.url = update.download_url,
                          .headers = {"Accept: application/octet-stream"},
                          .user_agent = kDesktopUserAgent,
                          .ca_file = settings.ca_file,
                          .max_body_bytes = settings.max_download_bytes,
                          .on_chunk = [&](std::uint64_t received, std::optional<std::uint64_t> content_length) {
                              if (throttle.should_emit(std::chrono::steady_clock::now(), received, content_length)) {
                                  emit(DownloadProgressPayload{received, content_length});
                              }
                          }});
    if (!body) {
        if (body.error().status) {
            return std::unexpected(DownloadFailure{
                DownloadFailureKind::Status, fmt::format("Download request failed with status: {}", body.error().text)});
        }
        return std::unexpected(DownloadFailure{DownloadFailureKind::Transport, std::move(body.error().text)});
    }
    if (auto verified = verify_update_signature(*body, update.signature, settings.public_key); !verified) {
        return std::unexpected(DownloadFailure{DownloadFailureKind::Verification, std::move(verified.error())});
    }
    return std::move(*body);
}

}  // namespace vestral::desktop
