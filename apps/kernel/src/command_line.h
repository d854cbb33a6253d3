#pragma once
// The kernel's command line:
//   serve --addr <ip:port> --parent-pid <pid> --backend native (--no-model | --model-pack <path>)
//         [--tls-self-signed (--tls-san <name>)... --pairing-admin-token-env <VAR>]
// Port 0 lets the system choose; the "serving" line names the bound port.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::kernel {

struct TlsOptions {
    std::vector<std::string> subject_alt_names;
    std::string admin_token_env;
};

struct ServeOptions {
    std::string address;  // IP literal (IPv6 without brackets)
    uint16_t port = 0;
    std::optional<uint32_t> parent_pid;
    std::string backend;
    std::optional<std::filesystem::path> model_pack;
    std::optional<TlsOptions> tls;
};

inline constexpr std::string_view kUsage =
    "usage: vestral serve --addr <ip:port> [--parent-pid <pid>] --backend native "
    "(--no-model | --model-pack <path>) [--tls-self-signed --tls-san <name>... "
    "--pairing-admin-token-env <VAR>]\n"
    "       vestral --help\n"
    "  --addr 127.0.0.1:0 binds a free port and prints it on the \"serving\" line.";

// `args` excludes the program name: true for "--help", "-h" or "help" anywhere.
bool asks_for_help(std::span<const std::string> args);

// `args` excludes the program name. The error is a one-line usage complaint.
std::expected<ServeOptions, std::string> parse_serve_command_line(std::span<const std::string> args);

// "127.0.0.1:8080" or "[::1]:8080" into address and port (port 0: any free port).
std::expected<std::pair<std::string, uint16_t>, std::string> parse_socket_address(const std::string& text);

}  // namespace vestral::kernel
