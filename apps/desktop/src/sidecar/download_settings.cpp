/*
 * Keeps the download source and the model-hosting token in storage, and gives access to the
 * shipped documents and the home folder. The source lives in the engine config: the setter checks
 * the text with parse_download_source and saves it through update_config, and the getter turns the
 * saved value back into text. The token lives in the host's credential store, with a plain-text
 * file in the home folder as fallback; reading and setting it share one mutex because both may
 * change the two places. Setters and document calls return failures as text, while a token that
 * cannot be read or used looks the same as no token.
 */
#include "sidecar/download_settings.h"

#include <mutex>

#include "catalog/model_hosting.h"
#include "common/file_io.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "config/engine_config.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "sidecar/launch_plan.h"

namespace vestral::sidecar {
namespace fs = std::filesystem;

namespace {

std::string home_error() { return std::string(config::kHomeDirUnresolved); }

// The match is exact, case included, so no other name gets as far as the path lookup in
// shipped_file.
bool is_shipped_document(const std::string& name) {
    return name == "ACKNOWLEDGMENTS.md" || name == "THIRD-PARTY-LICENSES.md";
}

std::expected<fs::path, std::string> shipped_document(const SidecarHost& host, const std::string& name) {
    if (!is_shipped_document(name)) return std::unexpected("Unknown bundled document: " + name);
    auto path = shipped_file(host, name);
    if (!path) {
        return std::unexpected("Bundled document '" + name +
                               "' was not found. Build the target vestral-shipped-files, which prepares "
                               "the shipped documents in share/vestral beside bin/.");
    }
    return *path;
}

// Held across reading, moving and setting the token: a move of the legacy file that read it
// before a concurrent set or clear would otherwise write the older token back over the change.
std::mutex hf_token_mutex;

// Text of nothing but white space counts as no token, the same as empty text.
std::optional<std::string> trimmed_non_empty(std::string_view text) {
    std::string_view t = trim_unicode_whitespace(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// Case and surrounding white space do not matter: " HF-Mirror " becomes "hf-mirror" and pins
// HfMirror. Empty text matches no name and gives nothing, so it does not mean "auto".
std::optional<pull::DownloadSourcePref> parse_download_source(std::string_view text) {
    std::string name = to_ascii_lower(trim_unicode_whitespace(text));
    using Mode = pull::DownloadSourcePref::Mode;
    auto pinned = [](pull::DownloadSource s) { return pull::DownloadSourcePref{Mode::Pinned, s, false}; };
    if (name == "auto") return pull::DownloadSourcePref{};
    // "global" and "china" give the same mode and source and differ only in the last flag.
    if (name == "global") return pull::DownloadSourcePref{Mode::AutoRegion, pull::DownloadSource::Hf, false};
    if (name == "china") return pull::DownloadSourcePref{Mode::AutoRegion, pull::DownloadSource::Hf, true};
    if (name == "hf" || name == "huggingface" || name == "hugging-face") return pinned(pull::DownloadSource::Hf);
    if (name == "mirror" || name == "hf-mirror" || name == "hf_mirror") return pinned(pull::DownloadSource::HfMirror);
    if (name == "weights" || name == "vestral" || name == "vestral-weights") return pinned(pull::DownloadSource::Weights);
    return std::nullopt;
}

// The credential store is asked first, and the plain-text file only when the store's read failed
// or gave nothing but white space or no entry. A token that usable_hosting_token refuses ends the
// search with nothing, wherever it was found, and stays where it is.
std::optional<std::string> read_stored_hf_token(const SidecarHost& host) {
    auto home = config::resolve_home_dir();
    if (!home || !host.credentials) return std::nullopt;
    const std::string service(kHfTokenService);
    const std::string account(kHfTokenAccount);
    const fs::path legacy = *home / kLegacyHfTokenFile;
    std::lock_guard lock(hf_token_mutex);
    auto stored = host.credentials->read(service, account);
    // Two checks are needed: the first is whether the read worked, the second whether there was an
    // entry. Both cases go on to the plain-text file, but the move below tells them apart.
    if (stored && *stored) {
        if (auto token = trimmed_non_empty(**stored)) {
            // One stored before such tokens were refused stays stored, but the kernel never gets it.
            if (!catalog::usable_hosting_token(*token)) return std::nullopt;
            // A plain-text file left behind by a failed removal after the move below is never
            // read again, so it goes now that the credential store holds the token.
            std::error_code ec;
            // Removal gives false without an error when there is no such file, which is the usual
            // case, so the log line appears only when a file was really deleted.
            if (fs::remove(legacy, ec)) {
                desktop_log::append_desktop_log_line("sidecar: removed the leftover plain-text model-hosting token file", false);
            }
            return token;
        }
    }
    auto text = read_text_file(legacy);
    if (!text) return std::nullopt;
    auto token = trimmed_non_empty(*text);
    if (token && !catalog::usable_hosting_token(*token)) return std::nullopt;
    // The plain-text file of earlier installations moves into the credential store.
    if (token && stored && host.credentials->write(service, account, *token)) {
        std::error_code ec;
        fs::remove(legacy, ec);
        if (!ec) desktop_log::append_desktop_log_line("sidecar: moved the stored model-hosting token into the credential store", false);
    }
    return token;
}

// Gives one pair or an empty list, so without a usable token the variable is left out instead of
// being set to empty text.
std::vector<std::pair<std::string, std::string>> hf_token_environment(const SidecarHost& host) {
    if (auto token = read_stored_hf_token(host)) return {{catalog::kHostingTokenVariable, *token}};
    return {};
}

std::expected<void, std::string> update_config(const desktop_shell::VestralConfigChange& change) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(home_error());
    // Read and written under the selection lock, so a concurrent change of another field stays.
    if (auto updated = desktop_shell::update_vestral_config(*home, change); !updated) {
        return std::unexpected(config::fmt_engine_config_error(updated.error()));
    }
    return {};
}

// Answers from the saved config, so a change shows here as soon as it is written, whatever a
// running kernel was started with.
std::expected<std::string, std::string> daemon_download_source() {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(home_error());
    auto document = config::load_engine_config(*home);
    if (!document) return std::unexpected(config::fmt_engine_config_error(document.error()));
    return desktop_shell::download_source_text(document->engine.download_source);
}

std::expected<void, std::string> daemon_set_download_source(const std::string& source) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(home_error());
    // The config is loaded before the text is parsed, so a config that cannot be loaded is
    // reported ahead of an unsupported source name. The loaded document itself is dropped, since
    // update_config reads it again under its lock.
    if (auto document = config::load_engine_config(*home); !document) {
        return std::unexpected(config::fmt_engine_config_error(document.error()));
    }
    auto parsed = parse_download_source(source);
    if (!parsed) return std::unexpected("Unsupported download source: " + std::string(trim_unicode_whitespace(source)));
    return update_config([&](config::VestralConfig& engine) { engine.download_source = *parsed; });
}

// This runs the full read, so merely asking can move the plain-text token into the store. A stored
// token that is refused as unusable counts as absent.
bool daemon_hf_token_present(const SidecarHost& host) { return read_stored_hf_token(host).has_value(); }

std::expected<void, std::string> daemon_set_hf_token(const SidecarHost& host, const std::optional<std::string>& token) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(home_error());
    if (!host.credentials) return std::unexpected(std::string("The system credential store is not available."));
    const fs::path legacy = *home / kLegacyHfTokenFile;
    // No token, empty text and white space all leave this empty, and that means clear the stored
    // token.
    auto value = trimmed_non_empty(token.value_or(""));
    // Checked before the lock and the store are touched, so a refused token leaves the earlier one
    // in place.
    if (value && !catalog::usable_hosting_token(*value)) {
        return std::unexpected(std::string(
            "The access token must be at most 16,384 bytes, without line breaks or other control characters."));
    }
    const std::string service(kHfTokenService);
    const std::string account(kHfTokenAccount);
    std::lock_guard lock(hf_token_mutex);
    auto stored = value ? host.credentials->write(service, account, *value) : host.credentials->remove(service, account);
    // A token that could not be stored keeps its older copy; one being cleared loses its
    // plain-text copy even when the store failed, or that copy would keep reaching the kernel.
    if (!stored && value) return std::unexpected(stored.error());
    std::error_code ec;
    // A missing file also gives false but sets no error, so only a real failure to delete ends
    // here. After a successful write the new token is already in the store by then. When clearing
    // fails in both places, the file's error is the one returned.
    if (!fs::remove(legacy, ec) && ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    if (!stored) return std::unexpected(stored.error());
    return {};
}

std::expected<std::string, std::string> read_bundled_doc(const SidecarHost& host, const std::string& name) {
    auto path = shipped_document(host, name);
    if (!path) return std::unexpected(path.error());
    auto text = read_text_file(*path);
    if (!text) return std::unexpected("Could not read bundled document '" + name + "': " + text.error().to_string());
    return std::move(*text);
}

std::expected<void, std::string> reveal_bundled_doc(const SidecarHost& host, const std::string& name) {
    auto path = shipped_document(host, name);
    if (!path) return std::unexpected(path.error());
    // A host without a file manager becomes an ordinary error text, which the next check wraps
    // with the document's name.
    auto revealed =
        host.file_manager ? host.file_manager->reveal(*path) : std::unexpected(std::string("no file manager"));
    if (!revealed) return std::unexpected("Could not reveal bundled document '" + name + "': " + revealed.error());
    return {};
}

std::expected<void, std::string> open_log_directory(const SidecarHost& host) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(home_error());
    // The folder is created first because it may not exist before anything has been written to it,
    // and the folder handler needs something to open.
    if (auto made = create_dir_all(*home, kPrivateFolderMode); !made) {
        return std::unexpected("Could not create '" + home->string() + "': " + made.error().to_string());
    }
    auto opened = host.file_manager ? host.file_manager->open_url(home->string())
                                    : std::unexpected(std::string("no folder handler"));
    if (!opened) return std::unexpected("Could not open log directory: " + opened.error());
    return {};
}

}  // namespace vestral::sidecar
