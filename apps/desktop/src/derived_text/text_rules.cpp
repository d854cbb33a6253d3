#include "derived_text/text_rules.h"

#include <algorithm>
#include <chrono>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "common/sha256.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "records/text_sanitizers.h"

namespace vestral::derived_text {

namespace {

std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string bytes;
    out.toUTF8String(bytes);
    return bytes;
}

void append_u64_be(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

std::string canonicalize_derived_text(std::string_view text) {
    const std::string normal = nfc(desktop::strip_control_keep_breaks(text));
    std::string out;
    out.reserve(normal.size());
    for (std::size_t i = 0; i < normal.size(); ++i) {
        char c = normal[i];
        if (c == '\r') {
            if (i + 1 < normal.size() && normal[i + 1] == '\n') ++i;
            c = '\n';
        }
        if (c == '\t') c = ' ';
        if ((c == '\n' || c == ' ') && !out.empty() && out.back() == c) continue;
        out.push_back(c);
    }
    return std::string(trim_unicode_whitespace(out));
}

std::expected<void, std::string> check_derived_text(std::string_view text) {
    if (text.empty() || text.size() > kMaxDerivedTextBytes || text.find('\0') != std::string_view::npos ||
        canonicalize_derived_text(text) != text) {
        return std::unexpected(std::string("The derived text is empty, non-canonical, or too large."));
    }
    return {};
}

bool is_identifier(std::string_view value) {
    return !value.empty() && value.size() <= 160 && std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

std::expected<void, std::string> check_identifier(std::string_view value, std::string_view label) {
    if (!is_identifier(value)) return std::unexpected("The " + std::string(label) + " is invalid.");
    return {};
}

bool is_lower_hex(std::string_view value, std::size_t digits) {
    return value.size() == digits &&
           std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string derived_text_record_id_preimage(std::string_view scope_id, std::string_view track_id, std::uint64_t version) {
    std::string bytes = "vestral.derived_text.record.v1";
    append_u64_be(bytes, scope_id.size());
    bytes.append(scope_id);
    append_u64_be(bytes, track_id.size());
    bytes.append(track_id);
    append_u64_be(bytes, version);
    return bytes;
}

std::string derived_text_record_id(std::string_view scope_id, std::string_view track_id, std::uint64_t version) {
    Sha256 sha;
    sha.update(derived_text_record_id_preimage(scope_id, track_id, version));
    const Sha256Digest digest = sha.finish();
    return "record-v1-" + hex_lower(digest);
}

std::expected<std::uint64_t, std::string> derived_text_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::unexpected(std::string("The system clock is invalid."));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace vestral::derived_text
