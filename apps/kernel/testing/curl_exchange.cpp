/*
 * Runs the curl program for one request and splits what it prints into status, head and body. The
 * calls that take a port end in curl_url, which gets the output and exit code from run_program;
 * header and json then read the stored strings and send nothing.
 */
#include "curl_exchange.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "kernel_process.h"

namespace vestral::kernel::testing {

std::optional<std::string> Http::header(const std::string& name) const {
    // The line break in front ties the match to a whole field name: "Type" does not match inside
    // "Content-Type: ". Case counts, so `name` must be spelled as the server sent it.
    const std::string key = "\r\n" + name + ": ";
    auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    // The head is cut before its blank line, so its last field has no line break after it; find
    // then gives npos and the count runs to the end.
    return head.substr(at, head.find("\r\n", at) - at);
}

json::Value Http::json() const {
    auto v = json::parse(body);
    EXPECT_TRUE(v.has_value()) << body;
    return v ? *v : json::Value();
}

Http curl(std::uint16_t port, std::vector<std::string> args, const std::string& path, int max_seconds) {
    return curl_url(std::move(args), "http://127.0.0.1:" + std::to_string(port) + path, max_seconds);
}

Http curl_url(std::vector<std::string> args, const std::string& url, int max_seconds) {
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", std::to_string(max_seconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    Ran ran = run_program(argv);
    Http h;
    // curl -i prints the interim "100 Continue" of an upload before the reply.
    std::size_t start = 0;
    while (ran.out.compare(start, 10, "HTTP/1.1 1") == 0 && ran.out.find("\r\n\r\n", start) != std::string::npos) {
        start = ran.out.find("\r\n\r\n", start) + 4;
    }
    const std::string out = ran.out.substr(start);
    const auto split = out.find("\r\n\r\n");
    h.head = out.substr(0, split);
    h.body = split == std::string::npos ? "" : out.substr(split + 4);
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 Not Found" gives 404; an empty or shorter
    // head leaves 0.
    if (h.head.size() > 12) h.status = static_cast<unsigned>(std::stoul(h.head.substr(9, 3)));
    // No reply: curl's exit code says whether it was refused, cut or timed out (the assertions print the body).
    if (h.status == 0 && ran.out.empty()) h.body = "(no reply: curl exited with " + std::to_string(ran.exit_code) + ")";
    return h;
}

Http post_json(std::uint16_t port, const std::string& path, const std::string& body) {
    return curl(port, {"-X", "POST", "-H", "Content-Type: application/json", "-d", body}, path);
}

std::string text_at(const json::Value& v, std::string_view key) {
    const json::Value* found = v.find(key);
    return found && found->as_string() ? *found->as_string() : std::string();
}

}  // namespace vestral::kernel::testing
