#pragma once
// The kernel's command line:
//   serve --addr <ip:port> --parent-pid <pid> --backend native (--no-model | --model-pack <path>)
//         [--tls-self-signed (--tls-san <name>)... --pairing-admin-token-env <VAR>]
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

// `args` excludes the program name. The error is a one-line usage complaint.
std::expected<ServeOptions, std::string> parse_serve_command_line(std::span<const std::string> args);

// "127.0.0.1:8080" or "[::1]:8080" into address and port (port 0 is refused).
std::expected<std::pair<std::string, uint16_t>, std::string> parse_socket_address(const std::string& text);

}  // namespace vestral::kernel
