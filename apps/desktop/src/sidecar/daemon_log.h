#pragma once
// daemon.log in the home directory: the kernel's standard output and error, appended across
// spawns and rotated to daemon.log.old once it is larger than 5 MiB, at a spawn and while a kernel
// runs (daemon_log_relay.h). The application reads it for the redacted excerpt it quotes when the
// kernel dies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace vestral::sidecar {

inline constexpr std::string_view kDaemonLogFileName = "daemon.log";
inline constexpr std::string_view kDaemonLogOldFileName = "daemon.log.old";
inline constexpr uint64_t kDaemonLogRotationBytes = 5'242'880;
inline constexpr size_t kDaemonLogTailBytes = 800;

// Rotates when too large, then opens for appending (created when missing). Invalid on failure.
// Safe to call from several threads at once.
UniqueFd open_rotated_daemon_log(const std::filesystem::path& home);

// The last 800 bytes of the log without trailing white space, "..."-prefixed when cut; empty
// without a home or on any read error.
std::string read_daemon_log_tail(const std::optional<std::filesystem::path>& home);

// The tail with secrets and user names removed, line breaks kept.
std::string redacted_daemon_log_tail(const std::optional<std::filesystem::path>& home);

// Each carriage return and each line feed becomes " | ".
std::string flatten_line_breaks(std::string_view text);

}  // namespace vestral::sidecar
