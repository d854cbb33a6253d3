#include "media_forms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>

#include "ascii_words.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "hotword_limits.h"
#include "http_exchange.h"
#include "json/reader.h"
#include "json/record.h"
#include "request_text_bounds.h"
#include "voice_id/records.h"

namespace vestral::kernel {
namespace {

enum class Field { Text, Repeated, File };

struct FieldSpec {
    std::string_view name;
    Field kind;
    bool required = false;
};

struct IntervalRecord {
    double start = 0;
    double end = 0;
    static constexpr auto json_record = json::record("interval", json::strict, json::field("start", &IntervalRecord::start),
                                                     json::field("end", &IntervalRecord::end));
};

// Each stretch of an enrolment is cut and heard on its own: millions of tiny ones, within the
// minutes it hears, would keep it busy for hours. A speaker's rows of the longest file fit.
constexpr std::size_t kMaxEnrolmentIntervals = 100'000;

// NTFS allows 255 UTF-16 units, up to 765 bytes of UTF-8; other systems fewer.
constexpr std::size_t kMaxFileNameBytes = 1024;

// A client may send a path ("../../x.wav", "C:\\Users\\me\\x.wav"): only its last component
// names the file.
std::string_view last_path_component(std::string_view name) {
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name == "." || name == ".." ? std::string_view() : name;
}

std::unexpected<std::string> refuse(std::string_view field, std::string_view why) {
    return std::unexpected("the form field " + std::string(field) + " " + std::string(why));
}

// The parts sorted by field name, after the checks every form shares.
class FormFields {
public:
    static std::expected<FormFields, std::string> read(const std::vector<FormPart>& parts,
                                                       std::initializer_list<FieldSpec> specs) {
        FormFields form;
        for (const auto& part : parts) {
            auto spec = std::find_if(specs.begin(), specs.end(), [&](const FieldSpec& s) { return s.name == part.name; });
            if (spec == specs.end()) return std::unexpected("unknown form field " + part.name);
            auto& values = form.values_[part.name];
            if (spec->kind != Field::Repeated && !values.empty()) return refuse(part.name, "was given more than once");
            if (spec->kind == Field::File) {
                // A file name is optional (RFC 7578); a part with neither it nor a content type
                // is a text field, as `curl -F file=talk.wav` sends one.
                if (!part.file_name && !part.content_type) return refuse(part.name, "must be a file upload");
                if (part.data.empty()) return refuse(part.name, "holds an empty file");
                // Kept in history and listed with it: a name longer than any file system gives is refused.
                const std::string sent = part.file_name.value_or("");
                const std::string_view name = last_path_component(sent);
                if (name.size() > kMaxFileNameBytes) {
                    return refuse(part.name, "has a file name longer than " + std::to_string(kMaxFileNameBytes) + " bytes");
                }
                // Echoed in replies and kept in history: only valid UTF-8 is stored.
                form.file_name_ = utf8_lossy(name);
            } else if (!is_valid_utf8(part.data)) {
                return refuse(part.name, "is not valid UTF-8");
            }
            values.push_back(part.data);
        }
        for (const auto& spec : specs) {
            if (spec.required && !form.values_.contains(std::string(spec.name))) return refuse(spec.name, "is required");
        }
        return form;
    }

    MediaFile file(std::string_view name) const { return MediaFile{file_name_, all(name).front()}; }
    std::vector<std::string_view> all(std::string_view name) const {
        auto it = values_.find(std::string(name));
        return it == values_.end() ? std::vector<std::string_view>{} : it->second;
    }
    // The value where it lies in the upload: a field may be as large as the upload, so it is
    // checked here and copied only once it is known to be short.
    std::optional<std::string_view> view(std::string_view name) const {
        auto values = all(name);
        if (values.empty()) return std::nullopt;
        return values.front();
    }
    std::optional<std::string> text(std::string_view name) const {
        auto value = view(name);
        if (!value) return std::nullopt;
        return std::string(*value);
    }
    std::expected<std::optional<std::string>, std::string> choice(std::string_view name,
                                                                  std::initializer_list<std::string_view> allowed) const {
        auto value = view(name);
        if (!value) return std::nullopt;
        if (std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
            std::string list;
            for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
            return refuse(name, "must be one of " + list);
        }
        return std::string(*value);
    }
    std::expected<std::optional<bool>, std::string> boolean(std::string_view name) const {
        auto value = choice(name, {"true", "false"});
        if (!value) return std::unexpected(value.error());
        if (!*value) return std::nullopt;
        return **value == "true";
    }

private:
    std::map<std::string, std::vector<std::string_view>> values_;
    std::string file_name_;
};

std::optional<float> finite_decimal(std::string_view text) {
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::expected<std::optional<std::string>, std::string> language_field(const FormFields& form) {
    auto language = form.view("language");
    // An empty field names no language, as a missing one does: the language is detected.
    if (!language || language->empty()) return std::nullopt;
    if (auto why = language_refusal(*language)) return refuse("language", *why);
    return std::string(*language);
}

// Checked where it is parsed, whose refusal quotes it: a target or a device id is short.
std::expected<std::optional<std::string>, std::string> execution_target_field(const FormFields& form) {
    auto values = form.all("execution_target");
    if (!values.empty()) {
        if (auto why = execution_target_refusal(values.front())) return refuse("execution_target", *why);
    }
    return form.text("execution_target");
}

// A sample's label and capture texts are stored with it: each is bounded, and the free ones are
// one line of visible text as stored. The consent notice is one of a fixed set, checked later.
std::expected<void, std::string> check_sample_texts(const FormFields& form) {
    for (std::string_view name : {"sample_label", "notice_version", "capture_method", "device_class", "input_route", "environment_hint"}) {
        // The label and the hint are kept trimmed, the others as sent.
        const bool kept_trimmed = name == "sample_label" || name == "environment_hint";
        for (std::string_view text : form.all(name)) {
            auto why = name == "notice_version" ? voice_id::sample_text_refusal(text)
                                                : voice_id::one_line_text_refusal(text, kept_trimmed ? voice_id::trimmed_text(text) : text);
            if (why) return refuse(name, *why);
        }
    }
    return {};
}

}  // namespace

bool is_valid_transcription_id(std::string_view id) { return is_ascii_word(id, 128); }

std::expected<TranscriptionForm, std::string> read_transcription_form(const std::vector<FormPart>& parts) {
    auto form = FormFields::read(parts, {{"file", Field::File, true},
                                         {"model", Field::Text, true},
                                         {"response_format", Field::Text},
                                         {"inference_threads", Field::Text},
                                         {"execution_target", Field::Text},
                                         {"language", Field::Text},
                                         {"diarize", Field::Text},
                                         {"timestamp_granularities[]", Field::Repeated},
                                         {"timeline_precision", Field::Text},
                                         {"hotword", Field::Repeated},
                                         {"hotword_boost", Field::Text},
                                         {"transcription_id", Field::Text},
                                         // OpenAI request fields with no equivalent here: taken and ignored.
                                         {"prompt", Field::Text},
                                         {"temperature", Field::Text},  // 0 to 1 only
                                         {"stream", Field::Text},  // false only
                                         {"include[]", Field::Repeated},
                                         {"chunking_strategy", Field::Text}});
    if (!form) return std::unexpected(form.error());
    // A client that asks for a stream reads only stream events, and would find none in a reply.
    if (auto stream = form->view("stream"); stream && equals_ignore_ascii_case(*stream, "true")) {
        return refuse("stream", "must be false: this kernel sends the transcript whole, not as a stream");
    }
    TranscriptionForm out;
    out.file = form->file("file");
    if (auto why = model_refusal(*form->view("model"))) return refuse("model", *why);
    out.model = *form->text("model");
    auto format = config::parse_response_format(quotable(form->view("response_format").value_or("json")));
    if (!format) return std::unexpected(format.error());
    out.response_format = *format;
    if (auto threads = form->view("inference_threads")) {
        uint16_t value = 0;
        auto [end, ec] = std::from_chars(threads->data(), threads->data() + threads->size(), value);
        if (ec != std::errc() || end != threads->data() + threads->size()) {
            return refuse("inference_threads", "must be a whole number from 0 to 65535");
        }
        // Zero asks for no count of its own, as in the preferences; the desktop may send it.
        if (value != 0) out.inference_threads = value;
    }
    // A device id from GET /v1/devices is a target too.
    auto target = execution_target_field(*form);
    if (!target) return std::unexpected(target.error());
    out.execution_target = std::move(*target);
    auto language = language_field(*form);
    if (!language) return std::unexpected(language.error());
    out.language = *language;
    auto diarize = form->boolean("diarize");
    if (!diarize) return std::unexpected(diarize.error());
    out.diarize = *diarize;
    for (auto granularity : form->all("timestamp_granularities[]")) {
        if (granularity != "word" && granularity != "segment") {
            return std::unexpected("unsupported timestamp granularity: " + std::string(quotable(granularity)));
        }
        out.timestamp_granularities.emplace_back(granularity);
    }
    auto precision = form->choice("timeline_precision", {"auto", "always", "off"});
    if (!precision) return std::unexpected(precision.error());
    out.timeline_precision = *precision;
    // A blank hot word names nothing: tokenizers would refuse the whole list or favour a lone space.
    std::vector<std::string_view> hotwords;
    std::size_t longest = 0;
    for (auto hotword : form->all("hotword")) {
        if (trim_unicode_whitespace(hotword).empty()) continue;
        hotwords.push_back(hotword);
        longest = std::max(longest, hotword.size());
    }
    // Bounded before any is copied: one may be as large as the upload.
    if (auto why = hotwords_refusal(hotwords.size(), longest)) return refuse("hotword", *why);
    out.hotwords.assign(hotwords.begin(), hotwords.end());
    if (auto boost = form->view("hotword_boost")) {
        auto value = finite_decimal(*boost);
        if (!value) return refuse("hotword_boost", "must be a finite decimal number");
        if (auto why = hotword_boost_refusal(*value)) return refuse("hotword_boost", *why);
        out.hotword_boost = value;
    }
    // Unused here, but checked: a client's mistake should not pass unseen.
    if (auto temperature = form->view("temperature")) {
        auto value = finite_decimal(*temperature);
        if (!value || *value < 0 || *value > 1) return refuse("temperature", "must be a number from 0 to 1");
    }
    if (auto id = form->view("transcription_id"); id && !is_valid_transcription_id(*id)) {
        return refuse("transcription_id", "must be 1 to 128 ASCII letters, digits, '-' or '_'");
    }
    out.transcription_id = form->text("transcription_id");
    return out;
}

std::expected<PreciseTimelineForm, std::string> read_precise_timeline_form(const std::vector<FormPart>& parts) {
    auto form = FormFields::read(parts, {{"file", Field::File, true},
                                         {"transcript_json", Field::Text, true},
                                         {"language", Field::Text},
                                         {"execution_target", Field::Text},
                                         {"word_timestamps", Field::Text},
                                         {"response_format", Field::Text}});
    if (!form) return std::unexpected(form.error());
    if (auto format = form->choice("response_format", {"verbose_json"}); !format) return std::unexpected(format.error());
    PreciseTimelineForm out;
    out.file = form->file("file");
    out.transcript_json = form->all("transcript_json").front();
    // The field may be as large as the upload: checked without a value tree of it.
    if (auto checked = json::check(out.transcript_json); !checked) {
        return refuse("transcript_json", "is not JSON: " + checked.error().to_string());
    }
    auto language = language_field(*form);
    if (!language) return std::unexpected(language.error());
    out.language = *language;
    auto target = execution_target_field(*form);
    if (!target) return std::unexpected(target.error());
    out.execution_target = std::move(*target);
    auto words = form->boolean("word_timestamps");
    if (!words) return std::unexpected(words.error());
    out.word_timestamps = *words;
    return out;
}

std::expected<VoiceIdSampleForm, std::string> read_voice_id_sample_form(const std::vector<FormPart>& parts) {
    auto form = FormFields::read(parts, {{"source_audio", Field::File, true},
                                         {"intervals", Field::Text, true},
                                         {"sample_label", Field::Text, true},
                                         {"notice_version", Field::Text, true},
                                         {"capture_method", Field::Text, true},
                                         {"device_class", Field::Text, true},
                                         {"input_route", Field::Text, true},
                                         {"display_name", Field::Text},
                                         {"color_preference", Field::Text},
                                         {"environment_hint", Field::Text}});
    if (!form) return std::unexpected(form.error());
    if (auto texts = check_sample_texts(*form); !texts) return std::unexpected(texts.error());
    VoiceIdSampleForm out;
    out.source_audio = form->file("source_audio");
    const std::string_view listed = form->all("intervals").front();
    // Counted before any is held: a field as large as the upload would take gigabytes as ranges.
    if (json::Reader ahead(listed); ahead.peek_token() == '[') {
        if (auto count = ahead.count_elements(); count && *count > kMaxEnrolmentIntervals) {
            return refuse("intervals", "holds more than " + std::to_string(kMaxEnrolmentIntervals) + " ranges");
        }
    }
    auto intervals = json::from_text<std::vector<IntervalRecord>>(listed);
    if (!intervals) return refuse("intervals", "is not a list of {start, end} intervals: " + intervals.error().to_string());
    for (const auto& interval : *intervals) {
        if (!(interval.start >= 0) || !(interval.start < interval.end) || !std::isfinite(interval.end)) {
            return refuse("intervals", "must hold positive, ordered ranges");
        }
        out.intervals.push_back(VoiceInterval{interval.start, interval.end});
    }
    out.sample_label = *form->text("sample_label");
    out.notice_version = *form->text("notice_version");
    if (out.notice_version.empty()) return refuse("notice_version", "must name the accepted consent notice");
    out.capture_method = *form->text("capture_method");
    out.device_class = *form->text("device_class");
    out.input_route = *form->text("input_route");
    out.display_name = form->view("display_name");
    out.color_preference = form->view("color_preference");
    out.environment_hint = form->text("environment_hint");
    return out;
}

std::expected<VoiceIdSampleForm, std::string> read_voice_id_wav_form(const std::vector<FormPart>& parts) {
    auto form = FormFields::read(parts, {{"display_name", Field::Text},
                                         {"notice_version", Field::Text, true},
                                         {"capture_method", Field::Text},
                                         {"device_class", Field::Text},
                                         {"input_route", Field::Text},
                                         {"color_preference", Field::Text},
                                         {"environment_hint", Field::Text},
                                         {"sample_label", Field::Text},
                                         {"wav", Field::File, true}});
    if (!form) return std::unexpected(form.error());
    if (auto texts = check_sample_texts(*form); !texts) return std::unexpected(texts.error());
    VoiceIdSampleForm out;
    out.source_audio = form->file("wav");
    out.sample_label = form->text("sample_label").value_or("");
    out.notice_version = *form->text("notice_version");
    out.capture_method = form->text("capture_method").value_or("microphone");
    out.device_class = form->text("device_class").value_or("desktop");
    out.input_route = form->text("input_route").value_or("microphone");
    out.display_name = form->view("display_name");
    out.color_preference = form->view("color_preference");
    out.environment_hint = form->text("environment_hint");
    return out;
}

}  // namespace vestral::kernel
