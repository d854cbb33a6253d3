/*
 * Carries out the front end's requests for media access: a picked, dropped or pasted file, a
 * dropped model path, or a saved recording. Each command first checks its own source, then passes
 * the path to the registry's grant functions; a model path gets file access through the scopes
 * instead and is not registered. Paths resolved beforehand take the variant for resolved paths,
 * the others the one that resolves them itself. Dropped files run through with_drop_claim, which
 * ties the claim to the outcome.
 */
#include "media_grants/media_grant_commands.h"

#include <algorithm>
#include <cctype>

#include "capture/recording_name.h"
#include "common/io_error.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::media_grants {
namespace {

// isalnum depends on the locale and may accept bytes from 0x80 up; the second test rules those
// out.
bool is_ascii_alnum(unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }

// " .WAV " becomes "wav". Only leading dots go, so ".tar.gz" becomes "tar.gz" and is refused for
// its inner dot.
std::optional<std::string> normalize_picker_extension(std::string_view entry) {
    std::string_view s = trim_unicode_whitespace(entry);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    // Measured after trimming, so an entry made only of dots counts as empty.
    if (s.empty() || s.size() > 16) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](unsigned char c) { return is_ascii_alnum(c); })) return std::nullopt;
    return to_ascii_lower(s);
}

// The path must exist, since canonical resolves every link on it; the error code overload reports
// a failure instead of throwing.
std::expected<std::filesystem::path, std::string> canonical_or(const std::filesystem::path& path,
                                                               std::string_view prefix) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(std::string(prefix) + IoError::from_errno(ec.value()).to_string());
    return canonical;
}

// A claim is used up only by what it was claimed for; a refusal leaves the drop claimable, for
// the same path, so the user need not drop the file again.
template <class Use>
auto with_drop_claim(NativeDropClaims& claims, const std::string& path, Use use) -> decltype(use(std::filesystem::path())) {
    auto claim = consume_native_drop_claim(claims, path);
    if (!claim) return std::unexpected(claim.error());
    // The work is done on the path stored in the claim, not on the text the caller sent.
    auto used = use(claim->path);
    // The claim is still whole here because the callbacks take its path by const reference; one
    // that moved from it would restore an empty claim.
    if (!used) restore_path_claim(claims, std::move(*claim));
    return used;
}

}  // namespace

// One bad entry refuses the whole list. Order and duplicates are kept: "wav" and ".WAV" give "wav"
// twice.
std::expected<std::vector<std::string>, std::string> validate_picker_extensions(const std::vector<std::string>& entries) {
    if (entries.empty() || entries.size() > 64) return std::unexpected("Media picker extensions are missing or excessive.");
    std::vector<std::string> normalized;
    for (const auto& entry : entries) {
        auto ext = normalize_picker_extension(entry);
        if (!ext) return std::unexpected("Media picker extension is invalid.");
        normalized.push_back(std::move(*ext));
    }
    return normalized;
}

std::expected<std::optional<MediaGrantView>, std::string> pick_media_grant(MediaGrantRegistry& registry,
                                                                           const MediaScopes& scopes,
                                                                           const MediaPicker& picker,
                                                                           const std::vector<std::string>& extensions,
                                                                           const PickerText& text) {
    // All input is checked before the dialog appears, so a bad request never shows the user a
    // window.
    auto normalized = validate_picker_extensions(extensions);
    if (!normalized) return std::unexpected(normalized.error());
    constexpr std::size_t kMaxText = 200;
    // The limit counts bytes, not characters: 100 letters of two bytes each just fit.
    if (text.title.empty() || text.filter_name.empty() || text.title.size() > kMaxText || text.filter_name.size() > kMaxText) {
        return std::unexpected("Media picker title or filter name is missing or too long.");
    }
    PickerAnswer answer = picker(text, *normalized);
    switch (answer.kind) {
        case PickerAnswer::Kind::Cancelled:
            // Cancelling is a success without a grant, unlike the two answers below, which are
            // errors.
            return std::optional<MediaGrantView>();
        case PickerAnswer::Kind::NoAnswer:
            return std::unexpected("Native media picker closed without a result.");
        case PickerAnswer::Kind::NotNativePath:
            return std::unexpected("Selected media is not a native filesystem path.");
        case PickerAnswer::Kind::Picked:
            break;
    }
    auto view = grant_media_path(registry, scopes, answer.path);
    if (!view) return std::unexpected(view.error());
    return std::optional<MediaGrantView>(std::move(*view));
}

std::expected<MediaGrantView, std::string> claim_dropped_media_grant(NativeDropClaims& claims,
                                                                     MediaGrantRegistry& registry,
                                                                     const MediaScopes& scopes, const std::string& path) {
    return with_drop_claim(claims, path, [&](const std::filesystem::path& canonical) {
        return grant_resolved_media_path(registry, scopes, canonical);
    });
}

std::expected<std::optional<MediaGrantView>, std::string> paste_clipboard_media_grant(
    MediaGrantRegistry& registry, const MediaScopes& scopes, const std::vector<std::string>& copied_paths) {
    for (const std::string& path : copied_paths) {
        std::error_code ec;
        // Folders, missing paths and paths that cannot be examined are skipped. This test follows
        // links, so a link to a file gets past it and is then refused by grant_media_path.
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        auto view = grant_media_path(registry, scopes, path);
        // A refusal ends the search; the paths after it are not tried.
        if (!view) return std::unexpected(view.error());
        return std::optional<MediaGrantView>(std::move(*view));
    }
    return std::optional<MediaGrantView>();
}

// On success the caller gets the canonical path as text, which may differ from the path it sent.
std::expected<std::string, std::string> allow_dropped_model_path(NativeDropClaims& claims, const MediaScopes& scopes,
                                                                 const std::string& path) {
    return with_drop_claim(claims, path, [&](const std::filesystem::path& canonical) -> std::expected<std::string, std::string> {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(canonical, ec)) return std::unexpected("Dropped model path is not a regular file.");
        // Checked before access is granted: a refused path stays out of the page's reach.
        std::string text = canonical.string();
        if (!is_valid_utf8(text)) return std::unexpected("Dropped model path is not valid UTF-8.");
        // Comes last because it is the step that changes access; every refusal above leaves the
        // scopes as they were.
        if (auto allowed = scopes.allow_file_access(canonical); !allowed) return std::unexpected(allowed.error());
        return text;
    });
}

std::expected<MediaGrantView, std::string> grant_saved_recording(MediaGrantRegistry& registry,
                                                                 const MediaScopes& scopes,
                                                                 const std::filesystem::path& recordings_dir,
                                                                 const std::string& path) {
    auto canonical = canonical_or(path, "Could not resolve saved recording: ");
    if (!canonical) return std::unexpected(canonical.error());
    auto folder = canonical_or(recordings_dir, "Could not resolve recordings directory: ");
    if (!folder) return std::unexpected(folder.error());
    // Both sides are canonical, so real folders are compared. With the folder /r, /r/a.wav gets
    // past the first test, /r/sub/a.wav does not, and a link in /r is judged by where its target
    // lies.
    if (canonical->parent_path() != *folder || !capture::resolve_recording_path(*canonical)) {
        return std::unexpected("Path is not a Vestral-managed session recording.");
    }
    return grant_resolved_media_path(registry, scopes, *canonical);
}

}  // namespace vestral::media_grants
