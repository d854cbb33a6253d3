#pragma once
// What the kernel is told at its next start about downloads: the download source in
// config.json and the model-hosting (Hugging Face) token in the credential store; also the
// shipped documents and the log folder of the about view.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/engine_config.h"
#include "desktop_shell/desktop_settings.h"
#include "pull/pull_spec.h"
#include "sidecar/sidecar_host.h"

namespace vestral::sidecar {

inline constexpr std::string_view kHfTokenService = "vestral";
inline constexpr std::string_view kHfTokenAccount = "huggingface-token";
inline constexpr std::string_view kLegacyHfTokenFile = "desktop-hf-token";

// "auto", the regions and the pinned sources with their other names; nothing otherwise.
std::optional<pull::DownloadSourcePref> parse_download_source(std::string_view text);

// The stored token, trimmed and non-empty. A token still in the legacy plain-text file is moved
// into the credential store and the file removed; a file whose removal failed goes at a later
// read, once the credential store holds a token.
std::optional<std::string> read_stored_hf_token(const SidecarHost& host);
std::vector<std::pair<std::string, std::string>> hf_token_environment(const SidecarHost& host);

std::expected<std::string, std::string> daemon_download_source();
std::expected<void, std::string> daemon_set_download_source(const std::string& source);
bool daemon_hf_token_present(const SidecarHost& host);
std::expected<void, std::string> daemon_set_hf_token(const SidecarHost& host, const std::optional<std::string>& token);
std::expected<std::string, std::string> read_bundled_doc(const SidecarHost& host, const std::string& name);
std::expected<void, std::string> reveal_bundled_doc(const SidecarHost& host, const std::string& name);
std::expected<void, std::string> open_log_directory(const SidecarHost& host);

// Changes the engine fields of config.json in the home folder (read and saved under the
// selection lock).
std::expected<void, std::string> update_config(const desktop_shell::VestralConfigChange& change);

}  // namespace vestral::sidecar
