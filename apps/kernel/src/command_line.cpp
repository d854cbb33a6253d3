/*
 * Turns the arguments of the serve command into ServeOptions, or into the text of the first error
 * found. Options are collected in one pass in any order; the rules between them are checked only
 * after the loop, once all are known. The helpers above accept numeric text in full or not at all,
 * and addresses only as IP literals, never as host names. Nothing is opened or looked up here:
 * paths and names are stored as given.
 */
#include "command_line.h"

#include <arpa/inet.h>

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace vestral::kernel {
namespace {

template <class N>
bool parse_decimal(const std::string& text, N& out) {
    // The whole text has to be the number: "80a" stops early at the letter, and "70000" is out of
    // range for a uint16_t, so both fail. For the unsigned types used here a sign fails too.
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

bool is_ip_literal(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool is_loopback_literal(const std::string& text) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127;
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, text.c_str(), buf) == 1 && std::equal(buf, buf + 16, kLoopback6);
}

}  // namespace

std::expected<std::pair<std::string, uint16_t>, std::string> parse_socket_address(const std::string& text) {
    std::string host;
    std::string port_text;
    if (text.starts_with("[")) {
        auto close = text.find("]:");
        if (close == std::string::npos) return std::unexpected("invalid socket address: " + text);
        // For "[::1]:8080" the "]:" is at index 4: the host is the 3 characters from index 1,
        // "::1", and the port starts at index 6.
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        if (host.find(':') == std::string::npos) return std::unexpected("invalid socket address: " + text);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::unexpected("invalid socket address: " + text);
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // A colon left in the host means IPv6 without brackets: "::1:8080" could be an address and
        // a port or one longer address, so it is refused rather than guessed.
        if (host.find(':') != std::string::npos) return std::unexpected("invalid socket address: " + text);
    }
    uint16_t port = 0;
    if (!is_ip_literal(host) || !parse_decimal(port_text, port)) {
        return std::unexpected("invalid socket address: " + text);
    }
    return std::pair{host, port};
}

// An exact match in any position counts, so "serve --help" asks for help as much as "help" alone.
bool asks_for_help(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h" || arg == "help") return true;
    }
    return false;
}

std::expected<ServeOptions, std::string> parse_serve_command_line(std::span<const std::string> args) {
    if (args.empty() || args[0] != "serve") return std::unexpected(std::string("expected the serve command"));
    ServeOptions options;
    bool have_addr = false;
    bool no_model = false;
    bool self_signed = false;
    std::vector<std::string> sans;
    std::optional<std::string> admin_env;
    std::set<std::string> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Only --tls-san may repeat: a second value of any other option would silently win.
        if (flag != "--tls-san" && !seen.insert(flag).second) return std::unexpected(flag + " is given more than once");
        // Neither a following option nor an empty text is a value: "--model-pack --no-model"
        // lacks its path, and an empty --tls-san would name no host.
        auto value = [&]() -> std::expected<std::string, std::string> {
            // A single dash passes here: "-5" goes on to the option's own parser, which refuses it
            // as a process id.
            if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
                return std::unexpected(flag + " needs a value");
            }
            // Moves the loop's index past the value, which would otherwise be read as the next
            // option. The reference to the option itself stays valid, so later errors can still
            // name it.
            return args[++i];
        };
        if (flag == "--addr") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto parsed = parse_socket_address(*v);
            if (!parsed) return std::unexpected(parsed.error());
            options.address = parsed->first;
            options.port = parsed->second;
            have_addr = true;
        } else if (flag == "--parent-pid") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            // Above pid_t's range the watcher would probe a process group (or every process).
            uint32_t pid = 0;
            // 4294967295 fits the uint32_t but would be -1 as a pid_t, hence the second bound.
            if (!parse_decimal(*v, pid) || pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) {
                return std::unexpected("invalid --parent-pid: " + *v);
            }
            options.parent_pid = pid;
        } else if (flag == "--backend") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (*v != "native") return std::unexpected("unsupported backend: " + *v);
            options.backend = *v;
        } else if (flag == "--no-model") {
            no_model = true;
        } else if (flag == "--model-pack") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            options.model_pack = std::filesystem::path(*v);
        } else if (flag == "--tls-self-signed") {
            self_signed = true;
        } else if (flag == "--tls-san") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            sans.push_back(*v);
        } else if (flag == "--pairing-admin-token-env") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            admin_env = *v;
        } else {
            return std::unexpected("unknown argument: " + flag);
        }
    }
    if (!have_addr) return std::unexpected(std::string("--addr is required"));
    if (options.backend.empty()) return std::unexpected(std::string("--backend is required"));
    // Equal means both were given or neither was: true with a pack, or false without one.
    if (no_model == options.model_pack.has_value()) {
        return std::unexpected(std::string("exactly one of --no-model and --model-pack is required"));
    }
    if (self_signed) {
        if (!admin_env || admin_env->empty()) {
            return std::unexpected(std::string("--tls-self-signed requires --pairing-admin-token-env"));
        }
        options.tls = TlsOptions{std::move(sans), *admin_env};
    } else if (!sans.empty() || admin_env) {
        // Refused rather than ignored: the caller meant to serve over TLS, and dropping these
        // would start plain HTTP instead.
        return std::unexpected(std::string("--tls-san and --pairing-admin-token-env require --tls-self-signed"));
    } else if (!is_loopback_literal(options.address)) {
        // Plain HTTP asks no token of its callers: only this machine may reach it.
        return std::unexpected("--addr " + options.address + " is not a loopback address: serving the network needs --tls-self-signed");
    }
    return options;
}

}  // namespace vestral::kernel
