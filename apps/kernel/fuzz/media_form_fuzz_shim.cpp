// The kernel side of the media form fuzz target, built with g++ and instrumented: an upload as the
// media routes read it, its Content-Type value on the first line and the body after it. The
// boundary and the parts are read, then every form of the media routes. What must hold: a refusal
// has a text; each part's bytes lie inside the body, in order, end where the next delimiter
// begins and hold none; a form that reads keeps the bounds its fields promise. The shim's edges
// tell the refusals apart; the outcome handed to the libFuzzer entry adds how many parts were read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "media_forms.h"
#include "multipart_reader.h"

namespace {

using namespace vestral::kernel;

[[noreturn]] void broken() { __builtin_trap(); }

void check_refusal(std::string_view refusal) {
    if (refusal.empty()) broken();
}

template <class Form, class Check>
void read_form(std::expected<Form, std::string> (*read)(const std::vector<FormPart>&), const std::vector<FormPart>& parts,
               Check check) {
    auto form = read(parts);
    if (!form) return check_refusal(form.error());
    check(*form);
}

void check_file(const MediaFile& file, std::string_view body) {
    if (file.bytes.empty() || file.bytes.data() < body.data() || file.bytes.data() + file.bytes.size() > body.data() + body.size()) broken();
    if (!vestral::is_valid_utf8(file.name) || file.name.find_first_of("/\\") != std::string::npos) broken();
}

void check_parts(const std::vector<FormPart>& parts, std::string_view body, std::string_view boundary) {
    const std::string separator = "\r\n--" + std::string(boundary);
    const char* done = body.data();
    for (const FormPart& part : parts) {
        if (part.name.empty()) broken();
        const char* begin = part.data.data();
        const char* end = begin + part.data.size();
        if (begin < done || end > body.data() + body.size()) broken();
        if (body.substr(static_cast<std::size_t>(end - body.data()), separator.size()) != separator) broken();
        if (part.data.find(separator) != std::string_view::npos) broken();
        done = end + separator.size();
    }
}

}  // namespace

extern "C" void vestral_media_form_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view content_type = input.substr(0, line_end);
    const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    auto boundary = multipart_boundary(content_type);
    if (!boundary) {
        return check_refusal(boundary.error());
    }
    if (boundary->empty() || boundary->size() > 70) broken();
    auto parts = read_multipart_form(body, *boundary);
    if (!parts) {
        return check_refusal(parts.error());
    }
    check_parts(*parts, body, *boundary);
    outcomes[0] = 1 + static_cast<std::uint32_t>(parts->size());
    read_form(read_transcription_form, *parts, [&](const TranscriptionForm& form) {
        check_file(form.file, body);
        if (form.model.empty() || form.model.size() > 512) broken();
        if (form.inference_threads == 0) broken();
        if (form.hotword_boost && !std::isfinite(*form.hotword_boost)) broken();
        if (form.transcription_id && !is_valid_transcription_id(*form.transcription_id)) broken();
    });
    read_form(read_precise_timeline_form, *parts, [&](const PreciseTimelineForm& form) {
        check_file(form.file, body);
        if (!vestral::is_valid_utf8(form.transcript_json)) broken();
    });
    const auto check_voice = [&](const VoiceIdSampleForm& form) {
        check_file(form.source_audio, body);
        for (const VoiceInterval& interval : form.intervals) {
            if (!(interval.start >= 0 && interval.start < interval.end && std::isfinite(interval.end))) broken();
        }
    };
    read_form(read_voice_id_sample_form, *parts, [&](const VoiceIdSampleForm& form) {
        check_voice(form);
        if (form.notice_version.empty()) broken();
    });
    // The recorded-sample form takes any notice text: the route's consent check refuses an
    // unknown one, an empty one included, with 422.
    read_form(read_voice_id_wav_form, *parts, check_voice);
}
