/*
 * Reads headers and limits from a request and builds the JSON replies. if_match_revision finds its
 * header through request_header; the refusals and errors end in json_response, so they carry the
 * same content type.
 */
#include "http_exchange.h"

#include <charconv>

#include "common/text.h"
#include "common/utf8_lossy.h"
#include "json/writer.h"

namespace vestral::kernel {

std::optional<std::string_view> request_header(const KernelRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (equals_ignore_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::expected<std::optional<std::uint64_t>, std::string> if_match_revision(const KernelRequest& request) {
    auto tag = request_header(request, "if-match");
    if (!tag) return std::nullopt;
    std::string_view t = *tag;
    if (t.starts_with("W/")) t.remove_prefix(2);
    // Quotes come off only as a pair, after the weak mark: W/"7" becomes "7", then 7. A lone quote
    // stays and fails the number check.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::unexpected(std::string("If-Match must hold a revision"));
    return v;
}

std::optional<KernelResponse> json_tree_body_refusal(const KernelRequest& request) {
    // A body of exactly the limit still passes.
    if (request.body_bytes().size() <= kJsonTreeBodyLimit) return std::nullopt;
    return error_response(413, kBodyTooLarge);
}

KernelResponse json_response(unsigned status, std::string body) {
    return KernelResponse{status, "application/json", std::move(body), {}};
}

KernelResponse error_response(unsigned status, std::string_view message) {
    // The cut counts bytes and may split a character; utf8_lossy below repairs the broken end, and
    // the ellipsis shows that text was dropped.
    const std::string_view head = message.substr(0, kMaxErrorMessageBytes);
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("message");
    // Request bytes need not be UTF-8; the body must be.
    w.string(utf8_lossy(head) + (head.size() < message.size() ? "\u2026" : ""));
    w.end_object();
    w.end_object();
    return json_response(status, w.take());
}

}  // namespace vestral::kernel
