// The media endpoints of a kernel without a recognition engine: uploads are read and checked
// whole (chunked or with a length), the attempt identity is echoed, and the request is refused
// instead of answered with a transcript; progress and control of transcriptions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "config/paths.h"
#include "execution/native_execution_scope.h"
#include "history/sqlite_db.h"
#include "heap_meter.h"
#include "json/writer.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "made_media.h"
#include "media_forms.h"
#include "multipart_reader.h"
#include "pack_import/local_path_import.h"
#include "registry/speaker_embedder.h"
#include "router.h"
#include "speaker_fixtures.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"
#include "tiny_whisper.h"
#include "transcription_jobs.h"
#include "voice_id/store.h"
#include "voice_id_enrolment.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;

constexpr std::string_view kAttempt = "0123456789abcdef0123456789abcdef";

struct Field {
    std::string name;
    std::string value;
    bool file = false;
};

std::string form_body(const std::vector<Field>& fields, std::string_view boundary) {
    std::string body;
    for (const auto& f : fields) {
        body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
        if (f.file) body += "; filename=\"a b.wav\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + f.value + "\r\n";
    }
    return body + "--" + std::string(boundary) + "--\r\n";
}

std::string chunked(const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 7) {
        std::string piece = body.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

RawReply post(uint16_t port, const std::string& path, const std::string& body, const std::string& extra_headers,
           bool use_chunks, std::string_view boundary = "b0und4ry") {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: multipart/form-data; boundary=" + std::string(boundary) + "\r\n" +
                          extra_headers;
    request += use_chunks ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body)
                          : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return send_raw(port, request);
}

RawReply get(uint16_t port, const std::string& method, const std::string& path) {
    return send_raw(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 0\r\n\r\n");
}

std::vector<Field> transcription_fields() {
    return {{"file", std::string("RIFF\0\0\0\0WAVEdata", 16), true},
            {"model", "whisper-small"},
            {"response_format", "verbose_json"},
            {"execution_target", "cpu"},
            {"timestamp_granularities[]", "word"},
            {"timestamp_granularities[]", "segment"},
            {"hotword", " a"},
            {"hotword", ""},
            {"hotword_boost", "2"},
            {"transcription_id", "5f0c6a1e-0000-4000-8000-000000000001"}};
}

class MediaRoutesTest : public ::testing::Test {
protected:
    KernelState no_model() {
        KernelState state;
        state.options.backend = "native";
        return state;
    }
    RunningKernel kernel{no_model()};
};

TEST_F(MediaRoutesTest, TranscriptionIsReadEchoedAndRefusedWithoutAnEngine) {
    for (bool use_chunks : {true, false}) {
        for (std::string_view boundary : {"b0und4ry", "------------------------d74496d66958873e"}) {
            RawReply reply = post(kernel.port(), "/v1/audio/transcriptions", form_body(transcription_fields(), boundary),
                               "x-vestral-request-attempt: " + std::string(kAttempt) + "\r\n", use_chunks, boundary);
            EXPECT_EQ(reply.status, 503u) << reply.body;
            EXPECT_NE(reply.head.find("x-vestral-request-attempt: " + std::string(kAttempt)), std::string::npos);
            EXPECT_EQ(reply.body,
                      R"({"error":{"message":"No recognition engine is loaded: the kernel was started with --no-model."}})");
        }
    }
}

TEST_F(MediaRoutesTest, MalformedUploadsAreRefusedWithTheirReason) {
    auto with = [](std::vector<Field> fields, Field extra) {
        fields.push_back(std::move(extra));
        return fields;
    };
    auto without = [](std::vector<Field> fields, std::string_view name) {
        std::erase_if(fields, [&](const Field& f) { return f.name == name; });
        return fields;
    };
    struct Case {
        std::string path;
        std::vector<Field> fields;
        std::string message;
    };
    // One range past the most an enrolment takes, each a tenth of a second long.
    std::string many = "[";
    for (int i = 0; i <= 100'000; ++i) many += fmt::format("{}{{\"start\":{},\"end\":{}.1}}", i ? "," : "", i, i);
    many += "]";
    // As many elements that are no ranges at all: refused for their count before any is read.
    std::string numbers = "[0";
    for (int i = 0; i < 100'000; ++i) numbers += ",0";
    numbers += "]";
    const std::vector<Field> enrolment = {{"source_audio", "x", true}, {"sample_label", "s"}, {"notice_version", "1"},
                                          {"capture_method", "source_audio"}, {"device_class", "unknown"}, {"input_route", "source_audio"}};
    const std::vector<Case> cases = {
        {"/v1/audio/transcriptions", without(transcription_fields(), "model"), "the form field model is required"},
        {"/v1/audio/transcriptions", with(transcription_fields(), {"model", "again"}),
         "the form field model was given more than once"},
        {"/v1/audio/transcriptions", with(transcription_fields(), {"colour", "0"}), "unknown form field colour"},
        {"/v1/audio/transcriptions", with(without(transcription_fields(), "response_format"), {"response_format", "docx"}),
         "Unsupported response format 'docx'. Use one of: text, json, srt, vtt, verbose_json, markdown."},
        {"/v1/audio/transcriptions", with(transcription_fields(), {"timestamp_granularities[]", "char"}),
         "unsupported timestamp granularity: char"},
        {"/v1/audio/transcriptions", with(transcription_fields(), {"stream", "true"}),
         "the form field stream must be false: this kernel sends the transcript whole, not as a stream"},
        {"/v1/audio/transcriptions", with(transcription_fields(), {"inference_threads", "65536"}),
         "the form field inference_threads must be a whole number from 0 to 65535"},
        {"/v1/audio/transcriptions", with(transcription_fields(), {"temperature", "banana"}),
         "the form field temperature must be a number from 0 to 1"},
        {"/v1/audio/transcriptions", with(without(transcription_fields(), "transcription_id"), {"transcription_id", "../x"}),
         "the form field transcription_id must be 1 to 128 ASCII letters, digits, '-' or '_'"},
        {"/v1/audio/precise-timeline", {{"file", "x", true}, {"transcript_json", "{nope"}}, ""},
        {"/v1/audio/precise-timeline", {{"file", "x", true}, {"transcript_json", "{}"}, {"response_format", "srt"}},
         "the form field response_format must be one of verbose_json"},
        {"/v1/voice-id/persons/from-audio", with(enrolment, {"intervals", R"([{"start":1.0,"end":1.0}])"}),
         "the form field intervals must hold positive, ordered ranges"},
        {"/v1/voice-id/persons/from-audio", with(enrolment, {"intervals", many}), "the form field intervals holds more than 100000 ranges"},
        {"/v1/voice-id/persons/from-audio", with(enrolment, {"intervals", numbers}), "the form field intervals holds more than 100000 ranges"},
    };
    for (const auto& c : cases) {
        RawReply reply = post(kernel.port(), c.path, form_body(c.fields, "b0und4ry"), "Idempotency-Key: k\r\n", true);
        EXPECT_EQ(reply.status, 400u) << c.message << " " << reply.body;
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
    RawReply bad_attempt = post(kernel.port(), "/v1/audio/transcriptions", form_body(transcription_fields(), "b0und4ry"),
                             "x-vestral-request-attempt: 0123456789ABCDEF0123456789ABCDEF\r\n", false);
    EXPECT_EQ(bad_attempt.status, 400u);
    EXPECT_EQ(bad_attempt.head.find("x-vestral-request-attempt"), std::string::npos);
}

// A request's target reads as the preference does: a device id from GET /v1/devices gets past the
// form (here only the missing engine refuses it), an id no device could have is refused as such.
TEST_F(MediaRoutesTest, ARequestsExecutionTargetMayNameADevice) {
    const struct {
        std::string target;
        unsigned status;
        std::string message;
    } rows[] = {
        {std::string(513, 'x'), 400, "the form field execution_target must name a target or a device"},
        {"Vulkan0", 503, "No recognition engine is loaded: the kernel was started with --no-model."},
        {"accelerated", 503, "No recognition engine is loaded: the kernel was started with --no-model."},
        {"gpu/0", 400, "Unsupported execution_target 'gpu/0'. Use auto, cpu, accelerated, or a physical GPU id from GET /v1/devices."},
        {" ", 400, "execution_target must not be empty"},
    };
    for (const auto& row : rows) {
        auto fields = transcription_fields();
        std::erase_if(fields, [](const Field& f) { return f.name == "execution_target"; });
        fields.push_back({"execution_target", row.target});
        RawReply reply = post(kernel.port(), "/v1/audio/transcriptions", form_body(fields, "b0und4ry"), "", false);
        EXPECT_EQ(reply.status, row.status) << row.target << " " << reply.body;
        EXPECT_EQ(reply.body, R"({"error":{"message":")" + row.message + R"("}})") << row.target;
    }
    const std::vector<FormPart> timeline{{"file", std::string("a.wav"), std::nullopt, "RIFF"},
                                         {"transcript_json", std::nullopt, std::nullopt, R"({"text":"a","segments":[]})"},
                                         {"execution_target", std::nullopt, std::nullopt, "Vulkan0"}};
    auto form = read_precise_timeline_form(timeline);
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(form->execution_target, "Vulkan0");
}

// A refusal that quotes a field as large as the upload sends only the head of its message.
TEST_F(MediaRoutesTest, ARefusalQuotesOnlyTheHeadOfAHugeField) {
    auto fields = transcription_fields();
    std::erase_if(fields, [](const Field& f) { return f.name == "response_format"; });
    fields.push_back({"response_format", "x" + std::string(1 << 20, '\x01')});
    RawReply reply = post(kernel.port(), "/v1/audio/transcriptions", form_body(fields, "b0und4ry"), "", false);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_LT(reply.body.size(), 128u * 1024) << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.body.starts_with(R"({"error":{"message":"Unsupported response format 'x\u0001\u0001)")) << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.body.ends_with("\\u0001\u2026\"}}")) << reply.body.substr(reply.body.size() - std::min<std::size_t>(reply.body.size(), 200));
}

// The transcript field may be as large as the upload: it is checked without a value tree, which
// would hold some thirty times the text.
TEST_F(MediaRoutesTest, ALargeTranscriptFieldIsCheckedWithoutAValueTree) {
    std::string transcript = R"({"text":"a","segments":[],"kept_aside":[0)";
    while (transcript.size() < (std::size_t{8} << 20)) transcript += ",0";
    transcript += "]}";
    const std::size_t before = vestral::testing::live_heap_bytes;
    vestral::testing::peak_heap_bytes = before;
    auto form = read_precise_timeline_form({{"file", std::string("a.wav"), std::nullopt, "RIFF"},
                                            {"transcript_json", std::nullopt, std::nullopt, transcript}});
    ASSERT_TRUE(form) << form.error();
    // A tree would have peaked at about 240 MB.
    EXPECT_LT(vestral::testing::peak_heap_bytes - before, 3 * transcript.size());
    auto broken = read_precise_timeline_form({{"file", std::string("a.wav"), std::nullopt, "RIFF"},
                                              {"transcript_json", std::nullopt, std::nullopt, transcript + "]"}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "the form field transcript_json is not JSON: trailing characters at line 1 column " +
                                  std::to_string(transcript.size() + 1));
}

// The upload lies in a mapped file: the form reads the transcript where it lies, as it does the
// media, rather than take a heap copy as large as the field.
TEST(PreciseTimelineForm, TheTranscriptIsReadWhereItLies) {
    std::string transcript = R"({"text":"a","segments":[{"text":"a"})";
    while (transcript.size() < (std::size_t{8} << 20)) transcript += R"(,{"text":"a"})";
    transcript += "]}";
    const std::size_t before = vestral::testing::live_heap_bytes;
    vestral::testing::peak_heap_bytes = before;
    auto form = read_precise_timeline_form({{"file", std::string("a.wav"), std::nullopt, "RIFF"},
                                            {"transcript_json", std::nullopt, std::nullopt, transcript}});
    ASSERT_TRUE(form) << form.error();
    EXPECT_LT(vestral::testing::peak_heap_bytes - before, transcript.size() / 8);
    EXPECT_EQ(form->transcript_json.data(), transcript.data());
}

// An empty language field asks for detection, as leaving it out does; a word that is no code is
// still refused. Both forms that take a language read it alike.
TEST_F(MediaRoutesTest, AnEmptyLanguageIsReadAsNoLanguage) {
    const struct {
        std::string sent;
        std::optional<std::string> read;  // none when the field reads as no language
        bool refused;
    } rows[] = {{"", std::nullopt, false}, {"de", "de", false}, {"auto", "auto", false}, {"d e", std::nullopt, true}};
    for (const auto& row : rows) {
        auto fields = transcription_fields();
        fields.push_back({"language", row.sent});
        // Past the form, only the missing engine refuses it.
        RawReply reply = post(kernel.port(), "/v1/audio/transcriptions", form_body(fields, "b0und4ry"), "", false);
        EXPECT_EQ(reply.status, row.refused ? 400u : 503u) << "'" << row.sent << "' " << reply.body;
        const FormPart language{"language", std::nullopt, std::nullopt, row.sent};
        auto transcription = read_transcription_form({{"file", std::string("a.wav"), std::nullopt, "RIFF"},
                                                      {"model", std::nullopt, std::nullopt, "m"}, language});
        auto timeline = read_precise_timeline_form({{"file", std::string("a.wav"), std::nullopt, "RIFF"},
                                                    {"transcript_json", std::nullopt, std::nullopt, R"({"text":"a"})"}, language});
        ASSERT_EQ(transcription.has_value(), !row.refused) << "'" << row.sent << "'";
        ASSERT_EQ(timeline.has_value(), !row.refused) << "'" << row.sent << "'";
        if (row.refused) {
            EXPECT_EQ(transcription.error(), "the form field language is not a language code");
            EXPECT_EQ(timeline.error(), "the form field language is not a language code");
            continue;
        }
        EXPECT_EQ(transcription->language, row.read) << "'" << row.sent << "'";
        EXPECT_EQ(timeline->language, row.read) << "'" << row.sent << "'";
    }
}

TEST_F(MediaRoutesTest, AnOpenAiRequestIsTakenWithItsOptionalFieldsAndWithoutAFormat) {
    auto fields = transcription_fields();
    std::erase_if(fields, [](const Field& f) { return f.name == "response_format"; });
    for (Field extra : std::vector<Field>{{"temperature", "0.2"}, {"prompt", "a talk"}, {"stream", "false"},
                                          {"include[]", "logprobs"}, {"chunking_strategy", "auto"}}) {
        fields.push_back(std::move(extra));
    }
    // Past the form: only the missing engine refuses it.
    RawReply reply = post(kernel.port(), "/v1/audio/transcriptions", form_body(fields, "b0und4ry"), "", false);
    EXPECT_EQ(reply.status, 503u) << reply.body;

    const std::string body = "RIFF";
    std::vector<FormPart> parts{{"file", std::string("talk\xff\xfe.wav"), std::nullopt, body}, {"model", std::nullopt, std::nullopt, "m"},
                                {"response_format", std::nullopt, std::nullopt, "srt"}};
    // The file name is echoed and kept in history: it arrives as valid UTF-8 whatever was sent.
    auto form = read_transcription_form(parts);
    ASSERT_TRUE(form) << form.error();
    EXPECT_TRUE(is_valid_utf8(form->file.name)) << form->file.name;
    EXPECT_TRUE(form->file.name.starts_with("talk")) << form->file.name;
    parts.pop_back();
    form = read_transcription_form(parts);
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(form->response_format, config::ResponseFormat::Json);

    // A path sent as the file name names the file by its last component; none is left of a folder.
    for (const auto& [sent, kept] : std::vector<std::pair<std::string, std::string>>{{"../../etc/talk.wav", "talk.wav"},
                                                                                    {"C:\\Users\\me\\talk.wav", "talk.wav"},
                                                                                    {"..\\..", ""},
                                                                                    {"recordings/", ""},
                                                                                    {"talk.wav", "talk.wav"}}) {
        parts[0].file_name = sent;
        form = read_transcription_form(parts);
        ASSERT_TRUE(form) << form.error();
        EXPECT_EQ(form->file.name, kept) << sent;
    }
    // The kept name is bounded, whatever the path before it.
    const std::string longest(1024, 'a');
    for (const auto& [sent, kept] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {longest, longest}, {std::string(2000, '/') + "talk.wav", "talk.wav"}, {longest + "b", std::nullopt}}) {
        parts[0].file_name = sent;
        form = read_transcription_form(parts);
        if (kept) {
            ASSERT_TRUE(form) << form.error();
            EXPECT_EQ(form->file.name, *kept);
        } else {
            ASSERT_FALSE(form);
            EXPECT_EQ(form.error(), "the form field file has a file name longer than 1024 bytes");
        }
    }
}

// Numeric fields read as an OpenAI client and the desktop application send them: a temperature
// within the hosted API's range, a thread count where zero leaves the count to the preferences.
TEST(TranscriptionFormTest, NumericFieldsAreCheckedAsTheirClientsSendThem) {
    const struct {
        std::string field;
        std::string sent;
        std::optional<uint16_t> threads;  // as read, for inference_threads
        std::string refusal;              // empty when taken
    } rows[] = {
        {"temperature", "0", {}, ""},
        {"temperature", "0.2", {}, ""},
        {"temperature", "1", {}, ""},
        {"temperature", "banana", {}, "the form field temperature must be a number from 0 to 1"},
        {"temperature", "nan", {}, "the form field temperature must be a number from 0 to 1"},
        {"temperature", "-1", {}, "the form field temperature must be a number from 0 to 1"},
        {"temperature", "5", {}, "the form field temperature must be a number from 0 to 1"},
        {"temperature", "", {}, "the form field temperature must be a number from 0 to 1"},
        {"hotword_boost", "-2.5", {}, ""},
        {"hotword_boost", "inf", {}, "the form field hotword_boost must be a finite decimal number"},
        {"hotword_boost", "2x", {}, "the form field hotword_boost must be a finite decimal number"},
        {"hotword_boost", "-1000", {}, ""},
        {"hotword_boost", "1000.5", {}, "the form field hotword_boost must be a number from -1000 to 1000"},
        {"hotword_boost", "1e37", {}, "the form field hotword_boost must be a number from -1000 to 1000"},
        {"inference_threads", "0", std::nullopt, ""},
        {"inference_threads", "4", 4, ""},
        {"inference_threads", "65535", 65535, ""},
        {"inference_threads", "-1", {}, "the form field inference_threads must be a whole number from 0 to 65535"},
        {"inference_threads", "2.5", {}, "the form field inference_threads must be a whole number from 0 to 65535"},
    };
    for (const auto& row : rows) {
        auto form = read_transcription_form({{"file", std::string("a.wav"), std::nullopt, "RIFF"},
                                             {"model", std::nullopt, std::nullopt, "m"},
                                             {row.field, std::nullopt, std::nullopt, row.sent}});
        if (!row.refusal.empty()) {
            ASSERT_FALSE(form) << row.field << "=" << row.sent;
            EXPECT_EQ(form.error(), row.refusal);
            continue;
        }
        ASSERT_TRUE(form) << row.field << "=" << row.sent << ": " << form.error();
        if (row.field == "inference_threads") {
            EXPECT_EQ(form->inference_threads, row.threads) << row.sent;
        }
    }
}

// A field as large as the upload is checked where it lies, and refused or taken without a heap
// copy of it: the upload sits in a mapped spool file, a copy would not.
TEST(TranscriptionFormTest, AHugeFieldIsCheckedWithoutACopy) {
    const std::string huge(std::size_t{8} << 20, 'x');
    const struct {
        std::string field;
        std::string refusal;  // the refusal's start; empty when the form is taken
    } rows[] = {
        {"model", "the form field model must name a model"},
        {"response_format", "Unsupported response format 'xxx"},
        {"timestamp_granularities[]", "unsupported timestamp granularity: xxx"},
        {"language", "the form field language is not a language code"},
        {"diarize", "the form field diarize must be one of true, false"},
        {"timeline_precision", "the form field timeline_precision must be one of auto, always, off"},
        {"inference_threads", "the form field inference_threads must be a whole number from 0 to 65535"},
        {"hotword_boost", "the form field hotword_boost must be a finite decimal number"},
        {"temperature", "the form field temperature must be a number from 0 to 1"},
        {"transcription_id", "the form field transcription_id must be 1 to 128 ASCII letters, digits, '-' or '_'"},
        {"hotword", "the form field hotword holds a hot word longer than 1024 bytes"},
        {"stream", ""},
        {"prompt", ""},
    };
    for (const auto& row : rows) {
        std::vector<FormPart> parts{{"file", std::string("a.wav"), std::nullopt, "RIFF"}, {row.field, std::nullopt, std::nullopt, huge}};
        if (row.field != "model") parts.push_back({"model", std::nullopt, std::nullopt, "m"});
        const std::size_t before = vestral::testing::live_heap_bytes;
        vestral::testing::peak_heap_bytes = before;
        auto form = read_transcription_form(parts);
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, std::size_t{1} << 20) << row.field;
        if (row.refusal.empty()) {
            EXPECT_TRUE(form) << row.field << ": " << form.error();
        } else {
            ASSERT_FALSE(form) << row.field;
            EXPECT_TRUE(form.error().starts_with(row.refusal)) << row.field << ": " << form.error().substr(0, 200);
            EXPECT_LE(form.error().size(), 2 * kMaxErrorMessageBytes) << row.field;
        }
    }
}

TEST_F(MediaRoutesTest, VoiceIdUploadsNeedAKeyAndAWellFormedPerson) {
    std::vector<Field> fields = {{"source_audio", "x", true}, {"intervals", "[]"}, {"sample_label", "s"},
                                 {"notice_version", "voice-id-notice-v1"}, {"capture_method", "source_audio"},
                                 {"device_class", "unknown"}, {"input_route", "source_audio"}};
    std::string body = form_body(fields, "b0und4ry");
    EXPECT_EQ(post(kernel.port(), "/v1/voice-id/persons/person_0aF9/samples/from-audio", body, "Idempotency-Key: k\r\n", true).status,
              503u);
    EXPECT_EQ(post(kernel.port(), "/v1/voice-id/persons/person_/samples/from-audio", body, "Idempotency-Key: k\r\n", true).status,
              400u);
    EXPECT_EQ(post(kernel.port(), "/v1/voice-id/persons/from-audio", body, "", true).status, 400u);
}

// The library's listing, as the Voice ID page asks for it.
KernelRequest persons_listing() {
    KernelRequest list;
    list.method = "GET";
    list.path = "/v1/voice-id/persons";
    return list;
}

KernelRequest enrolment_request(const std::string& path, const std::string& key, const std::vector<Field>& fields) {
    KernelRequest request;
    request.method = "POST";
    request.path = path;
    request.headers = {{"Idempotency-Key", key}, {"Content-Type", "multipart/form-data; boundary=b0und4ry"}};
    request.body = form_body(fields, "b0und4ry");
    return request;
}

// A new person's enrolment from `audio`'s `intervals` (a JSON array).
std::vector<Field> from_audio_fields(const std::string& audio, const std::string& intervals) {
    return {{"source_audio", audio, true}, {"intervals", intervals}, {"sample_label", "s"}, {"notice_version", "voice-id-notice-v1"},
            {"capture_method", "source_audio"}, {"device_class", "unknown"}, {"input_route", "source_audio"}, {"display_name", "Ann"}};
}

// A kernel home with no embedder and a two-second recording to enrol.
struct EnrolmentHome {
    vestral::testing::TempDir home;
    std::string wav;
    KernelState state;
    EnrolmentHome() {
        testing::write_wav_pcm16(home / "voice.wav", std::string(2 * 16000, '\x01'));
        wav = vestral::testing::read_bytes(home / "voice.wav");
        state.home = home.path();
        state.services = std::make_shared<const execution::NativeExecutionServices>();
    }
};

// A sample as the library stores it once enrolled: heard on a desktop microphone, long and clear
// enough, and embedded.
voice_id::NewSample stored_sample() {
    voice_id::NewSample sample;
    sample.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
    sample.quality = {12.0, 30.0, 0.0, 0.9, "speech 12.0 s >= 10 s"};
    sample.signatures.push_back({"wespeaker-resnet:abc", {0.6f, 0.8f}});
    return sample;
}

// An enrolment's work carries a cancel token, as a transcription's does: once its client is gone
// (or the kernel shuts down) it answers at once instead of decoding and embedding, and stores nothing.
TEST(VoiceIdEnrolmentWork, ACanceledEnrolmentAnswersAtOnceAndStoresNothing) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    struct Case {
        std::string path;
        std::vector<Field> fields;
    } cases[] = {
        {"/v1/voice-id/persons", {{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}}},
        {"/v1/voice-id/persons/from-audio",
         from_audio_fields(wav, "[]")},
    };
    for (const Case& c : cases) {
        const KernelRequest request = enrolment_request(c.path, "k-1", c.fields);
        auto reply = route_voice_id(state, request);
        ASSERT_TRUE(reply) << c.path;
        ASSERT_TRUE(reply->deferred) << c.path << ": " << reply->status << " " << reply->body;
        ASSERT_TRUE(reply->deferred->cancel) << c.path;
        ggml_runtime::request_cancel(reply->deferred->cancel);
        const KernelResponse answer = reply->deferred->run();
        EXPECT_EQ(answer.status, 409u) << c.path << ": " << answer.body;
        EXPECT_NE(answer.body.find("canceled"), std::string::npos) << answer.body;
    }
    auto persons = voice_id::VoiceIdStore(home.path()).list();
    ASSERT_TRUE(persons);
    EXPECT_TRUE(persons->persons.empty());
}

constexpr std::string_view kKeyInProgress = R"({"error":{"message":"a request with this Idempotency-Key is in progress"}})";

// An enrolment holds its Idempotency-Key from the moment it queues until its run ends: meanwhile
// a request under the key on any of the creating routes is refused at once, before it queues.
// One that fails (here for want of an embedder) or is dropped unrun lets the key go.
TEST(VoiceIdEnrolmentWork, AKeyIsHeldUntilItsEnrolmentEnds) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    const std::string nobody = "/v1/voice-id/persons/person_" + std::string(32, 'f');
    const std::vector<Field> recorded = {{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}};
    const std::vector<Field> file = from_audio_fields(wav, "[]");
    // A request's work reads the request it came from, which lives as long as it.
    const KernelRequest cases[] = {
        enrolment_request("/v1/voice-id/persons", "k-1", recorded),
        enrolment_request("/v1/voice-id/persons/from-audio", "k-1", file),
        enrolment_request(nobody + "/samples", "k-1", recorded),
        enrolment_request(nobody + "/samples/from-audio", "k-1", file),
    };
    auto route = [&](const KernelRequest& request) { return route_voice_id(state, request).value(); };
    for (const KernelRequest& c : cases) {
        SCOPED_TRACE(c.path);
        const KernelResponse first = route(c);
        ASSERT_TRUE(first.deferred) << first.status << " " << first.body;
        for (const KernelRequest& other : cases) {
            const KernelResponse second = route(other);
            EXPECT_FALSE(second.deferred) << other.path;
            EXPECT_EQ(second.status, 409u) << other.path;
            EXPECT_EQ(second.body, kKeyInProgress) << other.path;
        }
        EXPECT_EQ(first.deferred->run().status, 503u);
        KernelResponse after_failure = route(c);
        ASSERT_TRUE(after_failure.deferred) << after_failure.status << " " << after_failure.body;
        after_failure.deferred.reset();
        EXPECT_TRUE(route(c).deferred);
    }
}

// An embedder whose first embedding waits until the test lets it go.
class HeldEmbedder final : public registry::SpeakerEmbedder {
public:
    std::expected<std::vector<float>, speaker_packs::SpeakerEmbeddingError> embed(std::span<const float>, std::uint32_t) override {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
        return std::vector<float>{0.6f, 0.8f};
    }
    void release() override {}
    std::uint64_t kept_runtimes() const override { return 0; }
    // False when the run ended without embedding.
    bool wait_until_holding() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_ || ended_; });
        return holding_;
    }
    void let_go() { set(let_go_); }
    void run_ended() { set(ended_); }

private:
    void set(bool& flag) {
        std::lock_guard lock(mutex_);
        flag = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false, let_go_ = false, ended_ = false;
};

// While an enrolment embeds, a second request under its key is refused; once it has stored its
// person, the same request is answered with that person as a replay, and only one is stored.
TEST(VoiceIdEnrolmentWork, ARequestUnderAKeyBeingEmbeddedIsRefusedThenReplayed) {
    if (!testing::speaker_fixtures().ready) GTEST_SKIP() << "the modules of " << testing::speaker_fixtures().command << " are not installed";
    ASSERT_FALSE(testing::speaker_fixtures().path.empty());
    vestral::testing::TempDir home, scratch;
    auto embedder = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home.path()),
                                                              testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch.path(), testing::kTinyWespeaker));
    ASSERT_TRUE(embedder) << embedder.error().message;
    const auto held = std::make_shared<HeldEmbedder>();
    KernelState state;
    state.home = home.path();
    state.services = std::make_shared<const execution::NativeExecutionServices>();
    state.speaker_models = std::make_shared<SpeakerModels>([] { return std::chrono::steady_clock::now(); },
                                                           [held](std::string_view, const ggml_runtime::RuntimeSource&) {
                                                               return std::expected<std::shared_ptr<registry::SpeakerEmbedder>,
                                                                                    speaker_packs::SpeakerEmbeddingError>(held);
                                                           });
    const std::vector<Field> fields = {{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"},
                                       {"wav", vestral::testing::read_bytes(testing::speaker_fixture("enrol_a.wav")), true}};
    const KernelRequest request = enrolment_request("/v1/voice-id/persons", "k-1", fields);
    const KernelResponse first = route_voice_id(state, request).value();
    ASSERT_TRUE(first.deferred) << first.status << " " << first.body;
    KernelResponse answer;
    std::thread job([&] {
        answer = first.deferred->run();
        held->run_ended();
    });
    if (!held->wait_until_holding()) {
        job.join();
        FAIL() << "the enrolment ended before it embedded: " << answer.status << " " << answer.body;
    }
    const KernelResponse second = route_voice_id(state, request).value();
    EXPECT_FALSE(second.deferred);
    EXPECT_EQ(second.status, 409u);
    EXPECT_EQ(second.body, kKeyInProgress);
    held->let_go();
    job.join();
    ASSERT_EQ(answer.status, 201u) << answer.body;
    const KernelResponse again = route_voice_id(state, request).value();
    ASSERT_TRUE(again.deferred) << again.status << " " << again.body;
    const KernelResponse replay = again.deferred->run();
    EXPECT_EQ(replay.status, 201u) << replay.body;
    EXPECT_EQ(replay.body, answer.body);
    EXPECT_NE(std::ranges::find(replay.headers, std::pair<std::string, std::string>{"Idempotent-Replay", "true"}), replay.headers.end());
    EXPECT_EQ(voice_id::VoiceIdStore(home.path()).list().value().persons.size(), 1u);
}

// The digest an Idempotency-Key is matched on reads the whole upload, up to 1 GiB: the enrolment's
// job takes it, not the server thread that read the request, which every connection shares. Seen
// by changing the upload after the request queued: the job matches the bytes it reads.
TEST(VoiceIdEnrolmentWork, TheUploadIsDigestedByTheJobThatReadsIt) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    const voice_id::NewSample sample = stored_sample();
    struct Case {
        std::string path;
        bool recorded_wav;
        std::vector<Field> fields;
    } cases[] = {
        {"/v1/voice-id/persons", true, {{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}}},
        {"/v1/voice-id/persons/from-audio", false,
         from_audio_fields(wav, "[]")},
    };
    for (const Case& c : cases) {
        KernelRequest request = enrolment_request(c.path, c.path, c.fields);
        auto reply = route_voice_id(state, request);
        ASSERT_TRUE(reply) << c.path;
        ASSERT_TRUE(reply->deferred) << c.path << ": " << reply->status << " " << reply->body;
        request.body[request.body.find(wav) + wav.size() - 1] ^= 1;
        // An earlier request under the key, with the upload as it is now.
        const auto parts = read_multipart_form(request.body, "b0und4ry").value();
        const auto form = (c.recorded_wav ? read_voice_id_wav_form(parts) : read_voice_id_sample_form(parts)).value();
        const voice_id::Idempotency earlier{c.path, enrolment_fingerprint(c.recorded_wav, std::nullopt, form), std::string(enrolment_route(c.recorded_wav, false))};
        ASSERT_TRUE(voice_id::VoiceIdStore(home.path()).create_person("Ann", std::nullopt, sample, earlier)) << c.path;
        const KernelResponse answer = reply->deferred->run();
        EXPECT_EQ(answer.status, 201u) << c.path << ": " << answer.body;
        const auto replay = std::ranges::find(answer.headers, "Idempotent-Replay", &std::pair<std::string, std::string>::first);
        EXPECT_TRUE(replay != answer.headers.end() && replay->second == "true") << c.path;
    }
}

// An Idempotency-Key is kept per creating route: a key that enrolled a person by a recorded WAV
// is a new request on another route, not one refused as the first request's changed form. The
// enrolment then runs (and is refused here for want of an embedder).
TEST(VoiceIdEnrolmentWork, AKeyUsedOnAnotherRouteIsANewRequest) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    const voice_id::NewSample sample = stored_sample();
    const voice_id::VoiceIdStore store(home.path());
    const std::string ana = store.create_person("Ana", std::nullopt, sample, {"k-1", "f", std::string(enrolment_route(true, false))}).value().person.person_id;
    const std::vector<Field> recorded = {{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}};
    for (const KernelRequest& request : {enrolment_request("/v1/voice-id/persons/from-audio", "k-1", from_audio_fields(wav, "[]")),
                                         enrolment_request("/v1/voice-id/persons/" + ana + "/samples", "k-1", recorded),
                                         enrolment_request("/v1/voice-id/persons/" + ana + "/samples/from-audio", "k-1", from_audio_fields(wav, "[]"))}) {
        SCOPED_TRACE(request.path);
        auto reply = route_voice_id(state, request);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->deferred) << reply->status << " " << reply->body;
        const KernelResponse answer = reply->deferred->run();
        EXPECT_EQ(answer.status, 503u) << answer.body;
        EXPECT_NE(answer.body.find("needs a speaker-embedding pack"), std::string::npos) << answer.body;
    }
    // On its own route the key is still the first request's.
    auto again = route_voice_id(state, enrolment_request("/v1/voice-id/persons", "k-1", recorded));
    ASSERT_TRUE(again && again->deferred);
    EXPECT_EQ(again->deferred->run().status, 422u);
}

// The consent notice is the known one byte for byte: one with white space or a line break about it
// is refused before the enrolment queues, the value quoted with its control characters shown.
TEST(VoiceIdEnrolmentWork, ANoticeNotTheKnownOneByteForByteIsRefused) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    const std::pair<std::string, std::string> notices[] = {
        {"voice-id-notice-v1\n", R"('voice-id-notice-v1\\n')"},
        {"voice-id-notice-v1\r\n", R"('voice-id-notice-v1\\r\\n')"},
        {" voice-id-notice-v1", "' voice-id-notice-v1'"},
        {"voice-id-notice-v1\u00a0", "'voice-id-notice-v1\u00a0'"},
        {"Voice-ID-notice-v1", "'Voice-ID-notice-v1'"},
    };
    const std::vector<Field> recorded = {{"display_name", "Ann"}, {"wav", wav, true}};
    for (const std::string path : {"/v1/voice-id/persons", "/v1/voice-id/persons/from-audio"}) {
        for (const auto& [notice, quoted] : notices) {
            SCOPED_TRACE(path + " " + quoted);
            std::vector<Field> fields = path.ends_with("from-audio") ? from_audio_fields(wav, "[]") : recorded;
            std::erase_if(fields, [](const Field& f) { return f.name == "notice_version"; });
            fields.push_back({"notice_version", notice});
            const auto reply = route_voice_id(state, enrolment_request(path, "k", fields));
            ASSERT_TRUE(reply);
            EXPECT_FALSE(reply->deferred);
            EXPECT_EQ(reply->status, 422u);
            EXPECT_EQ(reply->body, R"({"error":{"message":"consent notice )" + quoted + R"j( is not one this kernel knows (voice-id-notice-v1)"}})j");
        }
    }
}

// A sample the library would refuse (its person gone, changed since the revision it names or
// full of samples; a new person in a full library) is refused before its audio is decoded and
// heard: a recording too short to enrol gets that refusal, not the audio's.
TEST(VoiceIdEnrolmentWork, ASampleTheLibraryWouldRefuseIsRefusedBeforeItsAudio) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    vestral::testing::TempDir scratch;
    auto embedder = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home.path()),
                                                              testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch.path(), testing::kTinyWespeaker));
    ASSERT_TRUE(embedder) << embedder.error().message;
    const voice_id::VoiceIdStore store(home.path());
    voice_id::NewSample sample;
    sample.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
    sample.signatures.push_back({"wespeaker-resnet:abc", {0.6f, 0.8f}});
    const std::string ana = store.create_person("Ana", std::nullopt, sample, {"ana", "f", "/v1/voice-id/persons"}).value().person.person_id;
    const std::string bo = store.create_person("Bo", std::nullopt, sample, {"bo", "f", "/v1/voice-id/persons"}).value().person.person_id;
    for (std::size_t n = 1; n < voice_id::kMaxSamplesPerPerson; ++n) {
        ASSERT_TRUE(store.add_sample(bo, std::nullopt, sample, {"bo" + std::to_string(n), "f", "/v1/voice-id/persons"}));
    }
    {
        auto db = history::SqliteDb::open(store.file().string(), SQLITE_OPEN_READWRITE).value();
        const std::string sql = fmt::format(
            "INSERT INTO persons SELECT printf('person_%032x', n), 'P', NULL, 'active', 't', 't', 1 FROM "
            "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < {}) SELECT n FROM c)",
            voice_id::kMaxPersons - 2);
        ASSERT_TRUE(db.exec(sql.c_str()));
    }
    const std::string nobody = "person_" + std::string(32, 'f');
    const std::string persons = "/v1/voice-id/persons";
    const std::vector<Field> recorded = {{"display_name", "Cy"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}};
    const std::vector<Field> file = from_audio_fields(wav, "[]");
    const std::string stale = "Voice ID person " + ana + " changed: If-Match revision 0, current revision 1";
    const std::string full = "Voice ID person " + bo + " already has 100 samples, the most one keeps: delete one before adding another";
    const std::string crowded = "the Voice ID library already holds 1000 persons, the most it keeps: delete one before enrolling another";
    struct Case {
        std::string path;
        const std::vector<Field>& fields;
        std::string if_match;
        unsigned status;
        std::string text;
    };
    const Case cases[] = {
        {persons + "/" + nobody + "/samples", recorded, "", 404, "Voice ID person " + nobody + " was not found"},
        {persons + "/" + nobody + "/samples/from-audio", file, "", 404, "Voice ID person " + nobody + " was not found"},
        {persons + "/" + ana + "/samples", recorded, "\"0\"", 409, stale},
        {persons + "/" + ana + "/samples/from-audio", file, "\"0\"", 409, stale},
        {persons + "/" + bo + "/samples", recorded, "", 422, full},
        {persons + "/" + bo + "/samples/from-audio", file, "", 422, full},
        {persons, recorded, "", 422, crowded},
        {persons + "/from-audio", file, "", 422, crowded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.if_match);
        KernelRequest request = enrolment_request(c.path, "k-" + c.path, c.fields);
        if (!c.if_match.empty()) request.headers.emplace_back("If-Match", c.if_match);
        auto reply = route_voice_id(state, request);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->deferred) << reply->status << " " << reply->body;
        const KernelResponse answer = reply->deferred->run();
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.body, R"({"error":{"message":")" + c.text + R"("}})");
    }
}

// A 16 kHz mono PCM16 WAV of `samples` samples, each telling its place: a stretch read from
// elsewhere in the file differs from the one asked.
std::string placed_samples_wav(const fs::path& dir, std::size_t samples) {
    std::string pcm;
    pcm.reserve(2 * samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::uint16_t>(i % 20000 + i / 20000);
        pcm += static_cast<char>(v & 0xff);
        pcm += static_cast<char>(v >> 8);
    }
    testing::write_wav_pcm16(dir / "placed.wav", pcm);
    return vestral::testing::read_bytes(dir / "placed.wav");
}

// Of a media file an enrolment keeps only the asked stretches, merged and cut to the audio as the
// whole decoded audio would give them; a stretch after the audio is refused once its end is known.
TEST(VoiceIdEnrolmentWork, OnlyTheAskedStretchesOfAMediaFileAreKept) {
    constexpr std::size_t kSamples = 100 * 16000;
    vestral::testing::TempDir dir;
    const std::string bytes = placed_samples_wav(dir.path(), kSamples);
    const auto whole = decode_media_to_mono_16k(bytes, 600).value();
    struct Case {
        std::vector<voice_id::Interval> asked;
        std::vector<std::size_t> sizes;  // of the kept stretches; none: refused with 422
    } cases[] = {
        {{{50, 50.5}, {10, 12}, {11, 13.00003}}, {48001, 8000}},
        {{{99.5, 200}}, {8000}},
        {{}, {kSamples}},
        {{{1, 2}, {100, 101}}, {}},
    };
    for (const Case& c : cases) {
        auto decoder = MediaDecoder::open(bytes, 600).value();
        auto kept = read_enrolment_stretches(decoder, c.asked, ggml_runtime::new_job_cancel_token());
        if (c.sizes.empty()) {
            ASSERT_FALSE(kept);
            EXPECT_EQ(kept.error().status, 422u) << kept.error().text;
            continue;
        }
        ASSERT_TRUE(kept) << kept.error().text;
        const auto stretches = voice_id::enrolment_intervals(c.asked, static_cast<double>(kSamples) / 16000).value();
        const auto expected = stretch_audio(whole, stretches);
        ASSERT_EQ(kept->size(), c.sizes.size());
        ASSERT_EQ(expected.size(), c.sizes.size());
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            EXPECT_EQ((*kept)[k].size(), c.sizes[k]) << k;
            EXPECT_TRUE(std::ranges::equal((*kept)[k], expected[k])) << k;
        }
    }
    auto decoder = MediaDecoder::open(bytes, 600).value();
    const auto cancel = ggml_runtime::new_job_cancel_token();
    ggml_runtime::request_cancel(cancel);
    auto canceled = read_enrolment_stretches(decoder, {}, cancel);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().status, 409u);
}

// An enrolment decodes a media file only up to the end of its last stretch and just past its
// latest asked start (which tells whether one starts after the audio): the hours after them are
// never decoded. What it keeps is, byte for byte, what the whole decoded audio gives, so its speech
// detector and embedders hear the same; a stretch after the audio is refused as before. Counted by
// the samples the decoder still holds once the stretches are read.
TEST(VoiceIdEnrolmentWork, AMediaFileIsDecodedOnlyAsFarAsItsStretchesNeed) {
    constexpr std::size_t kSecond = 16000;
    vestral::testing::TempDir dir;
    const std::string wav = placed_samples_wav(dir.path(), 700 * kSecond);
    const fs::path made = testing::media_made_once(
        "vestral-enrol-sine", "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=437:sample_rate=22050 -t 40 -ac 2 -c:a flac sine.flac");
    ASSERT_FALSE(made.empty()) << "ffmpeg could not write a FLAC";
    const std::string flac = vestral::testing::read_bytes(made / "sine.flac");
    struct Case {
        const char* what;
        const std::string& media;
        std::vector<voice_id::Interval> asked;
        std::optional<std::size_t> decoded;  // samples; none: all of them
    };
    const Case cases[] = {
        {"one stretch", wav, {{10, 12}}, 12 * kSecond},
        {"unsorted and overlapping", wav, {{50, 50.5}, {10, 12}, {11, 13.00003}}, 808'000},
        {"none asked: ten minutes heard", wav, {}, 600 * kSecond},
        {"ten minutes from the first start", wav, {{5, 6}, {5.5, 700}}, 605 * kSecond},
        {"a start past the ten minutes heard", wav, {{0, 600}, {650, 651}}, 650 * kSecond + 1},
        {"a start after the audio", wav, {{0, 600}, {750, 751}}, std::nullopt},
        {"a stretch cut at the end", wav, {{699.5, 800}}, std::nullopt},
        {"a stretch of a FLAC", flac, {{2, 3.5}}, 56'000},
        {"a FLAC's stretch cut at the end", flac, {{39.5, 41}}, std::nullopt},
    };
    // Each case on its own: a failed assertion ends only its case.
    const auto check = [](const Case& c) {
        const auto whole = decode_media_to_mono_16k(c.media, 3600).value();
        const auto expected = voice_id::enrolment_intervals(c.asked, static_cast<double>(whole.size()) / kSecond);
        auto decoder = MediaDecoder::open(c.media, 3600).value();
        auto kept = read_enrolment_stretches(decoder, c.asked, ggml_runtime::new_job_cancel_token());
        std::size_t left = 0;
        for (auto more = decoder.read(kSecond * 60).value(); !more.empty(); more = decoder.read(kSecond * 60).value()) left += more.size();
        EXPECT_EQ(whole.size() - left, c.decoded.value_or(whole.size())) << "samples decoded";
        if (!expected) {
            ASSERT_FALSE(kept);
            EXPECT_EQ(kept.error().status, 422u);
            EXPECT_EQ(kept.error().text, expected.error());
            return;
        }
        ASSERT_TRUE(kept) << kept.error().text;
        const auto stretches = stretch_audio(whole, *expected);
        ASSERT_EQ(kept->size(), stretches.size());
        for (std::size_t k = 0; k < stretches.size(); ++k) {
            ASSERT_EQ((*kept)[k].size(), stretches[k].size()) << k;
            EXPECT_EQ(std::memcmp((*kept)[k].data(), stretches[k].data(), stretches[k].size_bytes()), 0) << k;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

// A sample for a known person takes its name and colour fields unchecked: however large, they are
// neither copied as the form is read nor as the request's fingerprint is taken, and the
// fingerprint of a form is the one it always was (a retried enrolment is matched by it).
TEST(VoiceIdEnrolmentWork, AHugeNameOrColourFieldIsNotCopied) {
    const std::string huge(std::size_t{8} << 20, 'x');
    const std::vector<FormPart> sent{{"source_audio", std::string("a.wav"), std::nullopt, "RIFF"},
                                     {"intervals", std::nullopt, std::nullopt, R"([{"start":0,"end":1}])"},
                                     {"sample_label", std::nullopt, std::nullopt, "s"},
                                     {"notice_version", std::nullopt, std::nullopt, "n"},
                                     {"capture_method", std::nullopt, std::nullopt, "source_audio"},
                                     {"device_class", std::nullopt, std::nullopt, "unknown"},
                                     {"input_route", std::nullopt, std::nullopt, "source_audio"},
                                     {"environment_hint", std::nullopt, std::nullopt, "quiet"}};
    for (std::string field : {"display_name", "color_preference"}) {
        auto parts = sent;
        parts.push_back({field, std::nullopt, std::nullopt, huge});
        const std::size_t before = vestral::testing::live_heap_bytes;
        vestral::testing::peak_heap_bytes = before;
        auto form = read_voice_id_sample_form(parts);
        ASSERT_TRUE(form) << form.error();
        enrolment_fingerprint(false, std::string("person_1"), *form);
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, std::size_t{1} << 20) << field;
    }
    auto parts = sent;
    parts.push_back({"display_name", std::nullopt, std::nullopt, "Ada"});
    auto form = read_voice_id_sample_form(parts);
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(enrolment_fingerprint(false, std::nullopt, *form), "f7d988b8928dc4051b1844b4b0cb2a4533ed8465065e26d408ddecf9239cff3b");
}

// A sample's label and capture texts are stored with it, so each is bounded, counted in
// characters: 255, which any file name (the desktop's default label) fits. Past the bound an
// enrolment or a rename is refused before it queues or writes.
TEST(VoiceIdEnrolmentWork, ASamplesLabelAndCaptureTextsAreBounded) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    const auto padded = [](std::string text, std::size_t characters) {
        text.resize(characters, ' ');
        return text;
    };
    const auto repeated = [](std::string_view text, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += text;
        return out;
    };
    const std::string too_long = " is limited to 255 characters; got 256";
    struct Case {
        std::string field;
        std::string value;
        unsigned status;  // 0: the enrolment queued
        std::string message;
    };
    std::vector<Case> cases = {{"sample_label", repeated("名", 255), 0, ""},
                               {"sample_label", repeated("名", 256), 400, "the form field sample_label" + too_long}};
    for (std::string name : {"sample_label", "notice_version", "capture_method", "device_class", "input_route", "environment_hint"}) {
        const bool notice = name == "notice_version";
        const std::string sent = notice ? "voice-id-notice-v1" : "x";
        // A notice of 255 bytes fits the bound, and is then refused for not being the known one.
        cases.push_back({name, padded(sent, 255), notice ? 422u : 0u, notice ? "consent notice 'voice-id-notice-v1 " : ""});
        cases.push_back({name, padded(sent, 256), 400, "the form field " + name + too_long});
    }
    const std::vector<Field> recorded = {{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}};
    for (const std::string path : {"/v1/voice-id/persons", "/v1/voice-id/persons/from-audio"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(path + " " + c.field + " of " + std::to_string(c.value.size()) + " bytes");
            std::vector<Field> fields = path.ends_with("from-audio") ? from_audio_fields(wav, "[]") : recorded;
            std::erase_if(fields, [&](const Field& f) { return f.name == c.field; });
            fields.push_back({c.field, c.value});
            const auto reply = route_voice_id(state, enrolment_request(path, "k", fields));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->deferred ? 0u : reply->status, c.status) << reply->body;
            EXPECT_NE(reply->body.find(c.message), std::string::npos) << reply->body;
        }
    }
    const Case renames[] = {{"sample_label", repeated("名", 255), 404, "was not found"},
                            {"sample_label", repeated("名", 256), 400, "sample_label" + too_long}};
    for (const Case& c : renames) {
        KernelRequest rename;
        rename.method = "PATCH";
        rename.path = "/v1/voice-id/samples/sample_" + std::string(32, 'a');
        rename.headers = {{"Content-Type", "application/json"}};
        rename.body = R"({"sample_label":")" + c.value + R"("})";
        const auto reply = route_voice_id(state, rename);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        EXPECT_NE(reply->body.find(c.message), std::string::npos) << reply->body;
    }
}

// A sample's label is one line of visible text, as a display name is, when it is written: an
// enrolment or a rename with a line break or a tab inside it is refused. A label an earlier
// version stored with one is still listed, and the sample can be renamed.
TEST(VoiceIdEnrolmentWork, ASamplesLabelIsOneLineWhenWritten) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    const voice_id::VoiceIdStore store(home.path());
    voice_id::NewSample stored;
    stored.sample_label = "desk\tmic";
    stored.capture = {"voice-id-notice-v1", "microphone", "desktop", "microphone", std::nullopt};
    stored.signatures.push_back({"wespeaker-resnet:abc", {0.6f, 0.8f}});
    const auto ana = store.create_person("Ana", std::nullopt, stored, {"ana", "f", "/v1/voice-id/persons"}).value().person;
    const auto listed = route_voice_id(state, persons_listing());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200u) << listed->body;
    EXPECT_NE(listed->body.find(R"("sample_label":"desk\tmic")"), std::string::npos) << listed->body;

    const std::string refusal = "sample_label cannot hold control characters such as line breaks or tabs";
    struct Case {
        std::string label;
        bool refused;
    } cases[] = {{"desk\nmic", true}, {"desk\tmic", true}, {"desk\x1b[31mmic", true}, {"desk\u2028mic", true}, {"desk\xC2\x85mic", true},
                 {" desk mic\n", false}, {"desk\xC2\xA0mic", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string path : {"/v1/voice-id/persons", "/v1/voice-id/persons/from-audio"}) {
            std::vector<Field> fields = path.ends_with("from-audio") ? from_audio_fields(wav, "[]")
                                                                     : std::vector<Field>{{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}};
            std::erase_if(fields, [](const Field& f) { return f.name == "sample_label"; });
            fields.push_back({"sample_label", c.label});
            const auto reply = route_voice_id(state, enrolment_request(path, "k", fields));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->deferred ? 0u : reply->status, c.refused ? 400u : 0u) << path << ": " << reply->body;
            if (c.refused) {
                EXPECT_NE(reply->body.find("the form field " + refusal), std::string::npos) << reply->body;
            }
        }
        json::Writer body;
        body.begin_object();
        body.key("sample_label");
        body.string(c.label);
        body.end_object();
        KernelRequest rename;
        rename.method = "PATCH";
        rename.path = "/v1/voice-id/samples/" + ana.samples.at(0).sample_id;
        rename.headers = {{"Content-Type", "application/json"}};
        rename.body = body.take();
        const auto reply = route_voice_id(state, rename);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.refused ? 400u : 200u) << reply->body;
        if (c.refused) {
            EXPECT_NE(reply->body.find(refusal), std::string::npos) << reply->body;
        }
    }
    // Only the labels that are one line were stored, trimmed.
    const auto after = store.list().value().persons.at(0).samples.at(0).sample_label;
    EXPECT_EQ(after, "desk\xC2\xA0mic");
}

// A sample's free capture texts are one line of visible text too when written, in the form they
// are kept: the hint trimmed, the others as sent. Ones an earlier version stored are still listed.
TEST(VoiceIdEnrolmentWork, ASamplesCaptureTextsAreOneLineWhenWritten) {
    EnrolmentHome setup;
    const auto& [home, wav, state] = setup;
    const voice_id::VoiceIdStore store(home.path());
    voice_id::NewSample stored;
    stored.capture = {"voice-id-notice-v1", "micro\nphone", "usb\tmic", "line\nin", "quiet\troom"};
    stored.signatures.push_back({"wespeaker-resnet:abc", {0.6f, 0.8f}});
    ASSERT_TRUE(store.create_person("Ana", std::nullopt, stored, {"ana", "f", "/v1/voice-id/persons"}));
    const auto listed = route_voice_id(state, persons_listing());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200u) << listed->body;
    EXPECT_NE(listed->body.find(R"("capture_context":{"device_class":"usb\tmic","input_route":"line\nin","environment_hint":"quiet\troom"})"),
              std::string::npos)
        << listed->body;

    struct Case {
        std::string field;
        std::string value;
        bool refused;
    } cases[] = {{"capture_method", "micro\nphone", true},    {"device_class", "desk\ttop", true},
                 {"device_class", "desktop\n", true},         {"input_route", "micro\x1bphone", true},
                 {"input_route", "line\xC2\x85in", true},      {"environment_hint", "quiet\u2028room", true},
                 {"environment_hint", " quiet room\n", false}, {"device_class", "desk\xC2\xA0top", false}};
    const std::vector<Field> recorded = {{"display_name", "Ann"}, {"notice_version", "voice-id-notice-v1"}, {"wav", wav, true}};
    for (const Case& c : cases) {
        for (const std::string path : {"/v1/voice-id/persons", "/v1/voice-id/persons/from-audio"}) {
            SCOPED_TRACE(path + " " + c.field + " " + c.value);
            std::vector<Field> fields = path.ends_with("from-audio") ? from_audio_fields(wav, "[]") : recorded;
            std::erase_if(fields, [&](const Field& f) { return f.name == c.field; });
            fields.push_back({c.field, c.value});
            const auto reply = route_voice_id(state, enrolment_request(path, "k", fields));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->deferred ? 0u : reply->status, c.refused ? 400u : 0u) << reply->body;
            if (c.refused) {
                EXPECT_NE(reply->body.find("the form field " + c.field + " cannot hold control characters such as line breaks or tabs"),
                          std::string::npos)
                    << reply->body;
            }
        }
    }
}

// Through the route, an enrolment from a long media file holds its asked stretch and a window
// of decoding, not the whole file decoded: four hours of silence would take 920 MB as 16 kHz
// floats. Weighed by the heap its job allocates.
TEST(VoiceIdEnrolmentWork, ALongMediaFileIsNotHeldWhole) {
    const fs::path flac = testing::four_hours_of_silence();
    ASSERT_FALSE(flac.empty()) << "ffmpeg could not write four hours of silence";
    vestral::testing::TempDir home, scratch;
    auto embedder = pack_import::import_local_path_into_store(
        config::resolve_models_dir_for_home(home.path()), testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, scratch.path(), testing::kTinyWespeaker));
    ASSERT_TRUE(embedder) << embedder.error().message;
    KernelState state;
    state.home = home.path();
    state.services = std::make_shared<const execution::NativeExecutionServices>();
    constexpr std::size_t kTenMinutes = 600 * 16000 * sizeof(float);
    struct Case {
        const char* intervals;
        std::size_t most_held;  // bytes above the heap before the job
    };
    // Ten seconds of it; all of it, of which an enrolment keeps ten minutes (held a few times over
    // while the stretch grows and is heard).
    for (const Case& c : {Case{R"([{"start":7200,"end":7210}])", std::size_t{32} << 20}, Case{"[]", 3 * kTenMinutes}}) {
        SCOPED_TRACE(c.intervals);
        const KernelRequest request = enrolment_request("/v1/voice-id/persons/from-audio", std::string("k-") + c.intervals,
                                                        from_audio_fields(vestral::testing::read_bytes(flac), c.intervals));
        auto reply = route_voice_id(state, request);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->deferred) << reply->status << " " << reply->body;
        const std::size_t before = vestral::testing::live_heap_bytes;
        vestral::testing::peak_heap_bytes = before;
        const KernelResponse answer = reply->deferred->run();
        // Silence holds no speech: refused once the stretches decoded are heard.
        ASSERT_EQ(answer.status, 422u) << answer.body;
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, c.most_held) << "bytes above the heap before the job";
    }
}

TEST_F(MediaRoutesTest, ProgressAndControlOfTranscriptions) {
    const std::string idle = R"({"phase":null,"fraction":0.0,"done":0,"total":0})";
    const std::string unknown = R"({"error":{"message":"no transcription unknown-id is running"}})";
    // An id that does not run is unknown to progress and control alike; the latest job's progress
    // is the idle record when none runs.
    RawReply progress = get(kernel.port(), "GET", "/v1/audio/transcriptions/unknown-id/progress");
    EXPECT_EQ(progress.status, 404u);
    EXPECT_EQ(progress.body, unknown);
    EXPECT_EQ(get(kernel.port(), "GET", "/v1/audio/transcriptions/progress").body, idle);
    RawReply pause = get(kernel.port(), "POST", "/v1/audio/transcriptions/unknown-id/pause");
    EXPECT_EQ(pause.status, 404u);
    EXPECT_EQ(pause.body, unknown);
    EXPECT_EQ(get(kernel.port(), "GET", "/v1/audio/transcriptions/unknown-id/cancel").status, 405u);

    ASSERT_TRUE(transcription_jobs().begin("job-1"));
    EXPECT_FALSE(transcription_jobs().begin("job-1"));
    transcription_jobs().report("job-1", "decode", 1, 4);
    EXPECT_EQ(get(kernel.port(), "GET", "/v1/audio/transcriptions/job-1/progress").body,
              R"({"phase":"decode","fraction":0.25,"done":1,"total":4,"state":"running"})");
    EXPECT_EQ(get(kernel.port(), "POST", "/v1/audio/transcriptions/job-1/pause").body, R"({"id":"job-1","state":"paused"})");
    EXPECT_EQ(get(kernel.port(), "POST", "/v1/audio/transcriptions/job-1/resume").body, R"({"id":"job-1","state":"running"})");
    EXPECT_EQ(get(kernel.port(), "POST", "/v1/audio/transcriptions/job-1/cancel").body, R"({"id":"job-1","state":"canceled"})");
    EXPECT_EQ(get(kernel.port(), "POST", "/v1/audio/transcriptions/job-1/resume").body, R"({"id":"job-1","state":"canceled"})");
    // A second upload under a running id is refused before the engine is looked at.
    RawReply again = post(kernel.port(), "/v1/audio/transcriptions",
                       form_body(std::vector<Field>{{"file", "x", true}, {"model", "m"}, {"response_format", "json"},
                                                    {"transcription_id", "job-1"}}, "b0und4ry"), "", true);
    EXPECT_EQ(again.status, 409u);
    transcription_jobs().finish("job-1");
    EXPECT_EQ(get(kernel.port(), "GET", "/v1/audio/transcriptions/job-1/progress").status, 404u);
    EXPECT_EQ(get(kernel.port(), "POST", "/v1/audio/transcriptions/job-1/cancel").status, 404u);
    EXPECT_EQ(get(kernel.port(), "GET", "/v1/audio/transcriptions/progress").body, idle);
}

// Server mode: a paired device reaches only the jobs it filed, as if no other ran; the operator
// (no device) reaches every job.
TEST(TranscriptionJobsOfDevices, ADeviceReachesOnlyItsOwnJobs) {
    const KernelState state;
    auto route = [&](const std::string& method, const std::string& path, std::optional<std::string> device) {
        KernelRequest request;
        request.method = method;
        request.path = path;
        request.paired_device = std::move(device);
        return route_request(state, request);
    };
    const std::optional<std::string> owner = "device-a";
    const std::optional<std::string> other = "device-b";
    const std::optional<std::string> the_operator = std::nullopt;
    struct Ask {
        std::string method;
        std::string path;
    };
    const Ask asks[] = {{"GET", "/v1/audio/transcriptions/owned-job/progress"},
                        {"POST", "/v1/audio/transcriptions/owned-job/pause"},
                        {"POST", "/v1/audio/transcriptions/owned-job/resume"},
                        {"POST", "/v1/audio/transcriptions/owned-job/cancel"},
                        {"GET", "/v1/audio/transcriptions/progress"}};
    std::vector<KernelResponse> not_filed;
    for (const Ask& ask : asks) not_filed.push_back(route(ask.method, ask.path, other));

    ASSERT_TRUE(transcription_jobs().begin("owned-job", nullptr, owner));
    const std::string owned_key = TranscriptionJobs::key(owner, "owned-job");  // what its run reports under
    transcription_jobs().report(owned_key, "decode", 1, 4);
    ASSERT_TRUE(transcription_jobs().begin("operator-job"));  // newer: the operator's latest
    transcription_jobs().report("operator-job", "decode", 3, 4);
    for (std::size_t i = 0; i < std::size(asks); ++i) {
        const KernelResponse reply = route(asks[i].method, asks[i].path, other);
        EXPECT_EQ(reply.status, not_filed[i].status) << asks[i].path;
        EXPECT_EQ(reply.body, not_filed[i].body) << asks[i].path;
    }
    EXPECT_EQ(route("GET", "/v1/audio/transcriptions/operator-job/progress", owner).status, 404u);
    const std::string owned = R"({"phase":"decode","fraction":0.25,"done":1,"total":4,"state":"running"})";
    EXPECT_EQ(route("GET", "/v1/audio/transcriptions/progress", owner).body, owned);
    EXPECT_EQ(route("GET", "/v1/audio/transcriptions/progress", the_operator).body,
              R"({"phase":"decode","fraction":0.75,"done":3,"total":4,"state":"running"})");
    EXPECT_EQ(route("GET", "/v1/audio/transcriptions/owned-job/progress", the_operator).body, owned);
    EXPECT_EQ(route("POST", "/v1/audio/transcriptions/owned-job/pause", owner).body, R"({"id":"owned-job","state":"paused"})");
    EXPECT_EQ(route("POST", "/v1/audio/transcriptions/owned-job/cancel", the_operator).body, R"({"id":"owned-job","state":"canceled"})");
    transcription_jobs().finish(owned_key);
    transcription_jobs().finish("operator-job");
}

TEST(MultipartReaderTest, ReadsPartsAndRefusesBrokenBodies) {
    auto boundary = multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"");
    ASSERT_TRUE(boundary);
    EXPECT_EQ(*boundary, "a b");
    EXPECT_FALSE(multipart_boundary("application/json"));
    EXPECT_FALSE(multipart_boundary("multipart/form-data"));

    std::string body = "preamble\r\n--a b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x;y.wav\"\r\n"
                       "Content-Type: audio/wav\r\n\r\nline1\r\n\r\n--a\r\n--a b\r\nContent-Disposition: form-data; "
                       "name=\"model\"\r\n\r\nm\r\n--a b--\r\n";
    auto parts = read_multipart_form(body, "a b");
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].file_name, "x;y.wav");
    EXPECT_EQ((*parts)[0].content_type, "audio/wav");
    EXPECT_EQ((*parts)[0].data, "line1\r\n\r\n--a");
    EXPECT_EQ((*parts)[1].name, "model");
    EXPECT_EQ((*parts)[1].data, "m");

    // A part without headers has no name, whatever follows it.
    auto headerless = read_multipart_form("--a b\r\n\r\nx: y\r\n--a b\r\nContent-Disposition: form-data; name=\"model\""
                                          "\r\n\r\nm\r\n--a b--\r\n", "a b");
    ASSERT_FALSE(headerless);
    EXPECT_EQ(headerless.error(), "malformed multipart body: a part has no form-data name");

    for (std::string broken : {std::string("--a b\r\nContent-Disposition: form-data; name=\"m\"\r\n\r\nm"),
                               std::string("--a b\r\nContent-Type: text/plain\r\n\r\nm\r\n--a b--"),
                               std::string("no boundary at all")}) {
        EXPECT_FALSE(read_multipart_form(broken, "a b")) << broken;
    }
}

// A part's row outweighs its bytes several times over: a body of tiny parts, as large as an upload
// may be, would take gigabytes to list. Past the cap it is refused.
TEST(MultipartReaderTest, ABodyOfMorePartsThanTheCapIsRefused) {
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"hotword\"\r\n\r\nw\r\n";
    for (const std::size_t count : {kMaxFormParts, kMaxFormParts + 1}) {
        std::string body;
        for (std::size_t i = 0; i < count; ++i) body += part;
        auto parts = read_multipart_form(body + "--b--\r\n", "b");
        if (count <= kMaxFormParts) {
            ASSERT_TRUE(parts) << parts.error();
            EXPECT_EQ(parts->size(), count);
        } else {
            ASSERT_FALSE(parts);
            EXPECT_EQ(parts.error(), "malformed multipart body: more than 100000 parts");
        }
    }
}

// A part's headers take a few hundred bytes; one as large as the upload would be copied several
// times over as it is read. Past the cap it is refused before any of it is copied.
TEST(MultipartReaderTest, APartHeadPastTheCapIsRefusedUncopied) {
    const std::string opening = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
    const std::string closing = "\"\r\nContent-Type: audio/wav";
    const std::size_t around = opening.size() - 5 + closing.size();  // the head less the file name
    for (const std::size_t head : {kMaxPartHeadBytes, kMaxPartHeadBytes + 1, std::size_t{64} << 20}) {
        SCOPED_TRACE(head);
        const std::string body = opening + std::string(head - around, 'a') + closing + "\r\n\r\nRIFF\r\n--b--\r\n";
        const std::size_t before = vestral::testing::live_heap_bytes;
        vestral::testing::peak_heap_bytes = before;
        auto parts = read_multipart_form(body, "b");
        if (head <= kMaxPartHeadBytes) {
            ASSERT_TRUE(parts) << parts.error();
            EXPECT_EQ(parts->front().file_name->size(), head - around);
            continue;
        }
        ASSERT_FALSE(parts);
        EXPECT_EQ(parts.error(), "malformed multipart body: a part's headers are longer than 16384 bytes");
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, std::size_t{1} << 20);
    }
}

// A name that is not ASCII may come as an RFC 5987 `filename*`, alone (older Python clients) or
// beside a `filename` fallback (.NET's, as a MIME encoded word): the extended one names the file.
TEST(MultipartReaderTest, AnExtendedFileNameNamesTheFile) {
    const struct {
        std::string parameters;
        std::optional<std::string> file_name;
    } rows[] = {
        {"; filename*=UTF-8''na%C3%AFve%20talk.wav", "na\u00efve talk.wav"},
        {"; filename=\"=?utf-8?B?bmHDr3ZlLndhdg==?=\"; filename*=utf-8''na%C3%AFve.wav", "na\u00efve.wav"},
        {"; filename*=iso-8859-1'fr'%E9t%E9.wav; filename=\"ete.wav\"", "\u00e9t\u00e9.wav"},
        {"; filename=\"plain.wav\"; filename*=UTF-8''%zz.wav", "plain.wav"},  // a broken escape
        {"; filename=\"plain.wav\"; filename*=koi8-r''%C1.wav", "plain.wav"},  // a charset it does not name
        {"; filename=\"plain.wav\"; filename*=UTF-8%C3%AF.wav", "plain.wav"},  // no language part
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"" + row.parameters +
                                 "\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n--b--\r\n";
        auto parts = read_multipart_form(body, "b");
        ASSERT_TRUE(parts) << row.parameters << ": " << parts.error();
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ(parts->front().file_name, row.file_name) << row.parameters;
    }
}

// Browsers and curl send a file name's backslashes as they stand (a Windows path from older
// browsers), while a quoted-string escapes them: a backslash escapes only a quote or a backslash.
TEST(MultipartReaderTest, AFileNamesBackslashesAreKeptUnlessTheyEscape) {
    const struct {
        std::string sent;  // between the quotes
        std::string file_name;
        std::string kept;  // the transcription's file name
    } rows[] = {
        {R"(C:\Users\a.wav)", R"(C:\Users\a.wav)", "a.wav"},
        {R"(C:\new\tab.wav)", R"(C:\new\tab.wav)", "tab.wav"},
        {R"(say \"hi\".wav)", R"(say "hi".wav)", R"(say "hi".wav)"},
        {R"(a\\b.wav)", R"(a\b.wav)", "b.wav"},
        {"plain.wav", "plain.wav", "plain.wav"},
    };
    for (const auto& row : rows) {
        const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + row.sent +
                                 "\"\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n"
                                 "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--b--\r\n";
        auto parts = read_multipart_form(body, "b");
        ASSERT_TRUE(parts) << row.sent << ": " << parts.error();
        ASSERT_EQ(parts->size(), 2u);
        EXPECT_EQ(parts->front().file_name, row.file_name) << row.sent;
        auto form = read_transcription_form(*parts);
        ASSERT_TRUE(form) << row.sent << ": " << form.error();
        EXPECT_EQ(form->file.name, row.kept) << row.sent;
    }
}

// Hot words reach the engine as sent, less the blank ones, which name nothing.
TEST(TranscriptionForm, BlankHotwordsAreDropped) {
    std::vector<FormPart> parts{{"file", std::string("a.wav"), std::nullopt, "RIFF"}, {"model", std::nullopt, std::nullopt, "m"}};
    for (const char* hotword : {" a", "", " \t ", "\u3000", "b "}) parts.push_back({"hotword", std::nullopt, std::nullopt, hotword});
    auto form = read_transcription_form(parts);
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(form->hotwords, (std::vector<std::string>{" a", "b "}));
}

// The engine's work grows with the hot words' count and length: both are bounded far above a
// list a user keeps, and blank ones, which never reach the engine, do not count.
TEST(TranscriptionForm, HotwordsAreBoundedInCountAndLength) {
    const struct {
        std::size_t count;
        std::size_t bytes;
        std::string refusal;  // empty when taken
    } rows[] = {
        {1024, 1, ""},
        {1, 1024, ""},
        {1025, 1, "the form field hotword holds more than 1024 hot words"},
        {1, 1025, "the form field hotword holds a hot word longer than 1024 bytes"},
    };
    for (const auto& row : rows) {
        std::vector<FormPart> parts{{"file", std::string("a.wav"), std::nullopt, "RIFF"}, {"model", std::nullopt, std::nullopt, "m"},
                                    {"hotword", std::nullopt, std::nullopt, " "}};
        const std::string word(row.bytes, 'w');
        for (std::size_t i = 0; i < row.count; ++i) parts.push_back({"hotword", std::nullopt, std::nullopt, word});
        auto form = read_transcription_form(parts);
        if (!row.refusal.empty()) {
            ASSERT_FALSE(form) << row.count << " x " << row.bytes;
            EXPECT_EQ(form.error(), row.refusal);
            continue;
        }
        ASSERT_TRUE(form) << form.error();
        EXPECT_EQ(form->hotwords.size(), row.count);
    }
}

// A file part needs no file name (RFC 7578): clients that upload bytes without one send a content
// type. A part with neither is a text field, as `curl -F file=talk.wav` sends one by mistake.
TEST_F(MediaRoutesTest, AFilePartWithoutAFileNameIsTheFile) {
    const std::string head = "--b0und4ry\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
                             "--b0und4ry\r\nContent-Disposition: form-data; name=\"file\"\r\n";
    const std::string rest = "\r\nRIFF....WAVE\r\n--b0und4ry--\r\n";
    // Past the form, only the missing engine refuses it.
    RawReply typed = post(kernel.port(), "/v1/audio/transcriptions", head + "Content-Type: application/octet-stream\r\n" + rest, "", false);
    EXPECT_EQ(typed.status, 503u) << typed.body;
    RawReply text = post(kernel.port(), "/v1/audio/transcriptions", head + rest, "", false);
    EXPECT_EQ(text.status, 400u);
    EXPECT_EQ(text.body, R"({"error":{"message":"the form field file must be a file upload"}})");

    auto form = read_transcription_form({{"file", std::nullopt, std::string("audio/wav"), "RIFF"}, {"model", std::nullopt, std::nullopt, "m"}});
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(form->file.name, "");
    EXPECT_EQ(form->file.bytes, "RIFF");
}

}  // namespace
}  // namespace vestral::kernel
