#pragma once
// The request URL of the managed kernel: a plain HTTP origin on exactly 127.0.0.1 or ::1 with an
// explicit port, and an absolute path that cannot add an authority or a fragment.
#include <expected>
#include <string>
#include <string_view>

namespace vestral::local_transcribe {

inline constexpr std::string_view kNotPlainOriginText =
    "managed daemon endpoint must be a plain HTTP IP-literal origin with an explicit port";
inline constexpr std::string_view kNotLoopbackText = "managed daemon endpoint must use a loopback IP address";
inline constexpr std::string_view kBadPathText =
    "managed daemon request path must be an absolute path without an authority or fragment";

// The normalised origin ("http://127.0.0.1:7000", "http://[::1]:7000").
std::expected<std::string, std::string> check_managed_daemon_endpoint(std::string_view url);
std::expected<std::string, std::string> append_managed_daemon_path(std::string_view origin, std::string_view path);
std::expected<std::string, std::string> managed_daemon_request_url(std::string_view base_url, std::string_view path);

}  // namespace vestral::local_transcribe
