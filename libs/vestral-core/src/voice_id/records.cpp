/*
 * Decides which ids, names, colours, notices and labels a Voice ID record accepts, and writes a
 * person with their samples as JSON. The checked_ functions return the cleaned text or the reason
 * it was refused, while the _refusal functions return nothing when the text is accepted. Limits
 * count code points, and control characters are found by their UTF-8 bytes. Values echoed in a
 * refusal pass through quoted_value, which keeps the message on one line. The functions hold no
 * state between calls.
 */
#include "voice_id/records.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::voice_id {
namespace {

// The ids this kernel mints have 32 digits; the desktop passes any number of them on.
bool is_id(std::string_view id, std::string_view prefix) {
    // Needs 1 to 64 hex digits of either case after the prefix, so "person_" alone fails and
    // "person_1aF" passes. The size tests come first, which keeps the iterator offset inside the
    // text. isxdigit is given an unsigned char because a negative value would be undefined.
    return id.size() > prefix.size() && id.size() <= prefix.size() + 64 && id.starts_with(prefix) &&
           std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::size_t code_points(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" as C3 A9 is one
    // character. A letter followed by a separate combining accent counts as two.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// The bytes of the control character at `i`, 0 when there is none: C0, DEL and C1 (U+0080 to
// U+009F, UTF-8 C2 80 to C2 9F), and the line and paragraph separators (U+2028 and U+2029, E2 80
// A8 and A9), where exports and editors break a line too.
std::size_t control_character_bytes(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    // The mask accepts 80 to 9F only, so C2 A0, the no-break space, is not taken for a control
    // character.
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return 2;
    // substr shortens itself at the end of the text, so a sequence cut off there simply compares
    // unequal.
    if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") return 3;
    return 0;
}

bool has_control_character(std::string_view text) {
    // Moving one byte at a time finds no false match in valid UTF-8: the values tested for are
    // ASCII or lead bytes, which do not occur inside another character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (control_character_bytes(text, i) > 0) return true;
    }
    return false;
}

// The code point of a control character, whose bytes control_character_bytes counted.
unsigned control_code_point(std::string_view c) {
    // Drops the UTF-8 marker bits and joins the rest: C2 85 gives 0x85, and E2 80 A8 gives 0x2028.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(c[k])); };
    if (c.size() == 1) return byte(0);
    if (c.size() == 2) return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
}

// Has no subject, so that the display name check can put its own in front and
// one_line_text_refusal can leave it to the caller.
constexpr std::string_view kOneLine = "cannot hold control characters such as line breaks or tabs";

// Without a current space no sample is compatible, so the view then marks all of them for
// re-enrolment.
bool compatible(const SampleRecord& sample, const std::optional<std::string>& space) {
    return space && std::ranges::find(sample.spaces, *space) != sample.spaces.end();
}

}  // namespace

// Repeats until a pass removes nothing, because whitespace and byte order marks can alternate: for
// space, mark, space, name, the first pass takes the space and the mark, the second the inner
// space. The result is a view into the caller's text and lives only as long as that does.
std::string_view trimmed_text(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    for (;;) {
        const std::size_t before = text.size();
        text = trim_unicode_whitespace(text);
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        if (text.ends_with(kByteOrderMark)) text.remove_suffix(kByteOrderMark.size());
        if (text.size() == before) return text;
    }
}

bool is_person_id(std::string_view id) { return is_id(id, "person_"); }
bool is_sample_id(std::string_view id) { return is_id(id, "sample_"); }

// Trimming comes first, so a line break after the name is dropped while one inside it is refused,
// and the length limit applies to what is stored.
std::expected<std::string, std::string> checked_display_name(std::string_view name) {
    const std::string_view trimmed = trimmed_text(name);
    if (trimmed.empty()) return std::unexpected(std::string("Voice ID display name is required"));
    // A name is one line of visible text, the speaker's label in transcripts and their exports.
    if (has_control_character(trimmed)) {
        return std::unexpected("Voice ID display names " + std::string(kOneLine));
    }
    if (const std::size_t n = code_points(trimmed); n > kMaxDisplayNameCharacters) {
        // The 80 is written out here while the test uses kMaxDisplayNameCharacters, so the two
        // must change together.
        return std::unexpected("Voice ID display names are limited to 80 characters; got " + std::to_string(n));
    }
    return std::string(trimmed);
}

std::expected<std::optional<std::string>, std::string> checked_color(std::string_view color) {
    const std::string_view trimmed = trim_unicode_whitespace(color);
    // A blank colour is a success that holds no value, meaning no preference, and not an error.
    if (trimmed.empty()) return std::nullopt;
    // The match is exact, with no folding of case. The refusal lists the colours by hand and must
    // be kept in step with kPalette.
    if (std::ranges::find(kPalette, trimmed) == std::end(kPalette)) {
        return std::unexpected("Voice ID colour " + quoted_value(trimmed) + " is not one of red, orange, yellow, green, blue, purple, gray");
    }
    return std::string(trimmed);
}

std::string_view trimmed_notice_version(std::string_view notice) { return trim_unicode_whitespace(notice); }

std::optional<std::string> consent_notice_refusal(std::string_view notice) {
    // The consent given is to the notice's exact text: a version sent with a line break after it
    // is not taken for the notice it resembles.
    if (notice == kConsentNotice) return std::nullopt;
    return "consent notice " + quoted_value(notice) + " is not one this kernel knows (" + std::string(kConsentNotice) + ")";
}

std::string quoted_value(std::string_view text) {
    constexpr std::size_t kQuotedBytes = 64;
    // Only this head is shown, so a long value cannot fill the message; an ellipsis before the
    // closing quote marks the cut.
    const std::string_view head = utf8_head(text, kQuotedBytes);
    std::string out = "'";
    for (std::size_t i = 0; i < head.size();) {
        if (const std::size_t n = control_character_bytes(head, i); n > 0) {
            const unsigned c = control_code_point(head.substr(i, n));
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : fmt::format("\\u{{{:x}}}", c);
            // Skips the whole sequence, so the later bytes of a two or three byte control
            // character are not copied out on their own.
            i += n;
            continue;
        }
        if (head[i] == '\'' || head[i] == '\\') out += '\\';
        out += head[i++];
    }
    if (head.size() < text.size()) out += "\u2026";
    return out + "'";
}

// The reason comes without a subject, like kOneLine, for the caller to name the field.
std::optional<std::string> sample_text_refusal(std::string_view text) {
    const std::size_t n = code_points(text);
    if (n <= kMaxSampleTextCharacters) return std::nullopt;
    return "is limited to " + std::to_string(kMaxSampleTextCharacters) + " characters; got " + std::to_string(n);
}

// Control characters are looked for in `stored` and the length is counted in `text`; if both fail,
// the control characters are the reason given.
std::optional<std::string> one_line_text_refusal(std::string_view text, std::string_view stored) {
    // One line of visible text, as a display name is: it is shown and exported as a line.
    if (has_control_character(stored)) return std::string(kOneLine);
    return sample_text_refusal(text);
}

// Blank text and absent text both come back as nullopt; other text is returned as a trimmed copy.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text || trimmed_text(*text).empty()) return std::nullopt;
    return std::string(trimmed_text(*text));
}

void write_person_view(json::Writer& w, const PersonRecord& p, const std::optional<std::string>& space) {
    // One compatible sample is enough for the person. With no samples any_of is false, so
    // needs_reenrollment is written as true.
    const bool any_compatible = std::ranges::any_of(p.samples, [&](const SampleRecord& s) { return compatible(s, space); });
    w.begin_object();
    w.key("person_id");
    w.string(p.person_id);
    w.key("display_name");
    w.string(p.display_name);
    w.key("status");
    w.string(p.status);
    w.key("created_at");
    w.string(p.created_at);
    w.key("updated_at");
    w.string(p.updated_at);
    w.key("revision");
    w.u64(p.revision);
    w.key("sample_count");
    w.u64(p.samples.size());
    w.key("needs_reenrollment");
    w.boolean(!any_compatible);
    // An optional value that is not set leaves its key out; it is not written as null. The labels
    // and the environment hint below follow the same rule.
    if (p.color_preference) {
        w.key("color_preference");
        w.string(*p.color_preference);
    }
    w.key("samples");
    w.begin_array();
    for (const SampleRecord& s : p.samples) {
        w.begin_object();
        w.key("sample_id");
        w.string(s.sample_id);
        w.key("created_at");
        w.string(s.created_at);
        if (s.sample_label) {
            w.key("sample_label");
            w.string(*s.sample_label);
        }
        w.key("space_compatible");
        w.boolean(compatible(s, space));
        w.key("needs_reenrollment");
        w.boolean(!compatible(s, space));
        w.key("quality");
        w.begin_object();
        w.key("speech_seconds");
        w.f64(s.quality.speech_seconds);
        w.key("snr_estimate");
        w.f64(s.quality.snr_estimate);
        w.key("clipping_ratio");
        w.f64(s.quality.clipping_ratio);
        w.key("vad_coverage");
        w.f64(s.quality.vad_coverage);
        w.key("accepted_reason");
        w.string(s.quality.accepted_reason);
        w.end_object();
        w.key("capture_context");
        w.begin_object();
        w.key("device_class");
        w.string(s.capture.device_class);
        w.key("input_route");
        w.string(s.capture.input_route);
        if (s.capture.environment_hint) {
            w.key("environment_hint");
            w.string(*s.capture.environment_hint);
        }
        // The label is written a second time here, inside capture_context, from the same field as
        // the one on the sample itself.
        if (s.sample_label) {
            w.key("sample_label");
            w.string(*s.sample_label);
        }
        w.end_object();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace vestral::voice_id
