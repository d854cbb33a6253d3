#pragma once
// The Voice ID library's records as the store keeps them and the kernel shows them (PersonView,
// SampleView), and the rules their fields follow: ids, display names, the colour palette and the
// consent notices this kernel knows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace vestral::voice_id {

inline constexpr std::string_view kConsentNotice = "voice-id-notice-v1";
inline constexpr std::string_view kPalette[] = {"red", "orange", "yellow", "green", "blue", "purple", "gray"};
inline constexpr std::size_t kMaxDisplayNameCharacters = 80;
// A sample's label and capture texts: the desktop labels a sample with its source file's name by
// default, so any file name fits.
inline constexpr std::size_t kMaxSampleTextCharacters = 255;
// The speech an enrolment needs, as /health reports it.
inline constexpr double kMinEnrollmentSpeechSeconds = 10.0;

struct SampleQuality {
    double speech_seconds = 0;
    double snr_estimate = 0;
    double clipping_ratio = 0;
    double vad_coverage = 0;
    std::string accepted_reason;
};

struct CaptureContext {
    std::string notice_version;
    std::string capture_method;
    std::string device_class;
    std::string input_route;
    std::optional<std::string> environment_hint;
};

struct SampleRecord {
    std::string sample_id;
    std::string created_at;
    std::optional<std::string> sample_label;
    CaptureContext capture;
    SampleQuality quality;
    std::vector<std::string> spaces;  // the embedding spaces it has a signature in
};

struct PersonRecord {
    std::string person_id;
    std::string display_name;
    std::optional<std::string> color_preference;
    std::string status;  // "active" (a deleted person is no longer shown)
    std::string created_at;
    std::string updated_at;
    std::uint64_t revision = 0;
    std::vector<SampleRecord> samples;
};

// Trimmed of white space and of byte order marks (U+FEFF), as the desktop trims the names and
// labels it reads back, which refuses or drops one that is then blank.
std::string_view trimmed_text(std::string_view text);

// "person_" or "sample_" and 1 to 64 hexadecimal digits; minted with 32, in lower case.
bool is_person_id(std::string_view id);
bool is_sample_id(std::string_view id);

// The trimmed name, or the refusal.
std::expected<std::string, std::string> checked_display_name(std::string_view name);
// A palette colour (none for an empty or blank value), or the refusal.
std::expected<std::optional<std::string>, std::string> checked_color(std::string_view color);
// A stored consent notice version as it is read: trimmed of white space, so one an earlier
// version stored untrimmed reads as the notice it names.
std::string_view trimmed_notice_version(std::string_view notice);
// None when the notice is, byte for byte, one this kernel knows, else the refusal.
std::optional<std::string> consent_notice_refusal(std::string_view notice);
// A value the user sent as a refusal quotes it: in single quotes, its head only (an upload's field
// may be as large as the upload), control characters and the quote itself escaped.
std::string quoted_value(std::string_view text);
// None when a sample's label or capture text fits its bound, else why it is refused.
std::optional<std::string> sample_text_refusal(std::string_view text);
// As `sample_text_refusal`, and `stored`, the form of `text` that is kept (trimmed or as sent),
// holds no control characters. Checked as a label or capture text is written; texts stored
// before are read as they stand.
std::optional<std::string> one_line_text_refusal(std::string_view text, std::string_view stored);
// A value that is blank after `trimmed_text` is absent.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

// `active_space`: the embedding space of the embedder in use; none when no embedder is installed,
// which leaves every sample incompatible.
void write_person_view(json::Writer& w, const PersonRecord& person, const std::optional<std::string>& active_space);

}  // namespace vestral::voice_id
