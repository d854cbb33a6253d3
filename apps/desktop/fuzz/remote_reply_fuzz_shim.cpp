// The desktop side of the remote reply fuzz target, built with g++ and instrumented: the bytes a
// paired server answers a request with, read as one reply. What must hold: a refusal is one of
// the reader's fixed texts; an accepted reply has the status its status line names (the line
// after at most eight interim heads), headers trimmed and free of line breaks and NUL, and the
// body its framing states, read one way only (the announced length, the chunks within what
// arrived, or all that follows the head); the text handed to the page is UTF-8 with the reply's
// content type; the pairing answers read from the body are UTF-8, and the server text a refused
// pairing shows is short UTF-8 without control characters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "records/pairing_records.h"
#include "remote_compute/pinned_exchange.h"
#include "remote_compute/refusal_text.h"

namespace {

using namespace vestral;
using namespace vestral::remote_compute;

[[noreturn]] void broken() { __builtin_trap(); }

constexpr std::string_view kRefusals[] = {
    "Vestral remote response was not valid HTTP.", "Vestral remote response body was incomplete.",
    "Vestral remote response header was not UTF-8.", "Vestral remote response did not include a status."};

// The second blank-separated word of the first line, as a number up to 65535 with an optional '+'.
std::optional<std::uint32_t> named_status(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) return std::nullopt;
    line.remove_prefix(gap);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    line = line.substr(0, line.find_first_of(" \t"));
    if (line.starts_with('+')) line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    line.remove_prefix(std::min(line.size() - 1, line.find_first_not_of('0')));
    if (line.size() > 5 || line.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(std::string(line)));
    return value > 65535 ? std::nullopt : std::optional(value);
}

const std::string* header(const RemoteHttpResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (equals_ignore_ascii_case(n, name)) return &v;
    }
    return nullptr;
}

bool trimmed_field(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    return text == trim_ascii(text);
}

// UTF-8 of at most the bound's characters, none of them a control character.
void check_refusal_text(const std::string& text) {
    if (!is_valid_utf8(text)) broken();
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) ++characters;
        if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) broken();
    }
    if (characters > kRefusalTextCharacters) broken();
}

std::uint32_t check_accepted(std::string_view raw, const RemoteHttpResponse& r) {
    // The answer's head comes after at most eight interim heads (1xx but a protocol switch).
    std::string_view head;
    std::string_view rest = raw;
    for (int interim = 0;; ++interim) {
        const std::size_t split = rest.find("\r\n\r\n");
        if (split == std::string_view::npos) broken();
        head = rest.substr(0, split);
        rest.remove_prefix(split + 4);
        const std::optional<std::uint32_t> status = named_status(head);
        if (!status || *status < 100 || *status > 199 || *status == 101) break;
        if (interim == 8) broken();
    }
    if (!is_valid_utf8(head) || named_status(head) != r.status) broken();
    for (const auto& [name, value] : r.headers) {
        if (!trimmed_field(name) || !trimmed_field(value) || name.find(':') != std::string::npos) broken();
    }
    std::uint32_t framing = 0;
    // Accepted framing reads one way: a coding field holds "chunked" alone and comes without a
    // length; lengths all agree.
    bool coded = false;
    std::vector<std::string> codings;
    for (const auto& [name, value] : r.headers) {
        if (!equals_ignore_ascii_case(name, "transfer-encoding")) continue;
        coded = true;
        for (std::size_t from = 0; from <= value.size();) {
            const std::size_t comma = std::min(value.find(',', from), value.size());
            const std::string coding = trim_ascii(std::string_view(value).substr(from, comma - from));
            if (!coding.empty()) codings.push_back(to_ascii_lower(coding));
            from = comma + 1;
        }
    }
    const std::string* length = header(r, "content-length");
    if (coded) {
        if (codings != std::vector<std::string>{"chunked"} || length != nullptr) broken();
        // At least the last chunk's "0\r\n" beside the data.
        if (r.body.size() + 3 > rest.size()) broken();
        framing = 1;
    } else if (length != nullptr) {
        for (const auto& [name, value] : r.headers) {
            if (!equals_ignore_ascii_case(name, "content-length")) continue;
            const std::string announced = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
            if (std::to_string(r.body.size()) != announced) broken();
        }
        if (!rest.starts_with(r.body)) broken();
        framing = 2;
    } else if (r.body != rest) {
        broken();
    }
    auto text = decode_remote_response_text(r);
    if (text.has_value() != is_valid_utf8(r.body)) broken();
    if (text) {
        const std::string* type = header(r, "content-type");
        if (text->status != r.status || text->body != r.body || text->content_type != (type != nullptr ? *type : std::string())) broken();
    } else if (!text.error().starts_with("Vestral remote response was not UTF-8: ")) {
        broken();
    }
    check_refusal_text(refusal_text(r.body));
    if (auto pairing = desktop::pairing_request_response_from_bytes(r.body)) {
        if (!is_valid_utf8(pairing->request_id) || !is_valid_utf8(pairing->status)) broken();
        framing |= 4;
    }
    if (auto credential = desktop::pairing_credential_response_from_bytes(r.body)) {
        if (!is_valid_utf8(credential->device_id) || !is_valid_utf8(credential->bearer_token)) broken();
        framing |= 8;
    }
    return 16 + framing;
}

}  // namespace

extern "C" void vestral_remote_reply_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto reply = parse_remote_http_response(raw);
    if (reply) {
        outcomes[0] = check_accepted(raw, *reply);
        return;
    }
    for (std::size_t i = 0; i < std::size(kRefusals); ++i) {
        if (reply.error() == kRefusals[i]) {
            outcomes[0] = static_cast<std::uint32_t>(i + 1);
            return;
        }
    }
    broken();
}
