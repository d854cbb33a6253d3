// The desktop side of the page arguments fuzz target, built with g++ and instrumented: the input
// is the argument object of one invoke. Every command-argument record and enumeration is decoded
// from its `request` entry as the dispatcher decodes it, and the transcript text under
// `transcriptJson` is read as its command reads it. What must hold of each:
//   - a refusal has a text;
//   - every number a record holds is finite: JSON has no other, and one would be written as null;
//   - a decoded record's written form reads back, from text and from its parsed value, to the
//     same written form: the page gets back what it can send again;
//   - the entry written out and read straight from text gives the same outcome, and when both
//     decode, the same record: a value and its text are one argument.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "records/derived_text_requests.h"
#include "records/desktop_enums.h"
#include "records/dictation_records.h"
#include "records/file_transcription_options.h"
#include "records/history_delete_request.h"
#include "records/history_records.h"
#include "records/platform_speech_requests.h"
#include "records/remote_history_requests.h"
#include "records/text_provider_requests.h"
#include "records/text_transform_request.h"
#include "records/transcript_body_records.h"
#include "records/voice_id_request.h"

namespace {

using namespace vestral;
using namespace vestral::desktop;

[[noreturn]] void broken() { __builtin_trap(); }

template <class T>
bool finite(const T& value);

template <class T>
bool finite_items(const T& items) {
    for (const auto& item : items) {
        if (!finite(item)) return false;
    }
    return true;
}

template <class T>
bool finite(const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(value);
    } else if constexpr (requires { value.has_value(); *value; }) {
        return !value || finite(*value);
    } else if constexpr (requires { value.begin(); value.end(); } && !std::is_same_v<T, std::string>) {
        return finite_items(value);
    } else if constexpr (std::is_same_v<T, DerivedTextContent>) {
        return finite(derived_text_content_wire(value));
    } else if constexpr (json::RecordType<T>) {
        return std::apply([&](const auto&... field) { return (finite(value.*field.member) && ...); }, T::json_record.fields);
    } else {
        return true;
    }
}

template <class T>
void check_written(const T& record) {
    if (!finite(record)) broken();
    const std::string written = json::to_text(record);
    auto from_text = json::from_text<T>(written);
    if (!from_text || json::to_text(*from_text) != written) broken();
    auto parsed = json::parse(written);
    if (!parsed) broken();
    auto from_value = json::from_value<T>(*parsed);
    if (!from_value || json::to_text(*from_value) != written) broken();
}

template <class T>
void check_argument(const json::Value& args) {
    auto decoded = json::command_arg<T>(&args, "fuzz", "request");
    if (!decoded) {
        if (decoded.error().empty()) broken();
    } else {
        check_written(*decoded);
    }
    const json::Value* entry = args.find("request");
    if (entry == nullptr) return;
    auto from_text = json::from_text<T>(json::write(*entry));
    if (!from_text && from_text.error().message.empty()) broken();
    if (from_text.has_value() != decoded.has_value()) broken();
    if (from_text && json::to_text(*from_text) != json::to_text(*decoded)) broken();
}

template <class... T>
void check_arguments(const json::Value& args) {
    (check_argument<T>(args), ...);
}

void check_transcript(const json::Value& args) {
    const json::Value* request = args.find("request");
    const json::Value* text = request ? request->find("transcriptJson") : nullptr;
    if (text == nullptr || !text->as_string()) return;
    auto body = transcript_body_from_bytes(*text->as_string());
    if (!body) {
        if (body.error().message.empty()) broken();
        return;
    }
    check_written(*body);
}

}  // namespace

extern "C" void vestral_page_arguments_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto args = json::parse(text);
    if (!args) {
        if (args.error().message.empty()) broken();
        return;
    }
    check_arguments<LocalTranscribeFileOptions, PreciseTimelineLocalOptions, RemoteTranscribeFileOptions, HistoryDerivedTextSelection,
                    HistoryDeleteRequest, RemoteHistoryRequest, RemoteHistoryReplaceRequest, CreateSystemTextHistoryRequest,
                    RemotePreciseTimelineOptions, TimedStorePreflightRequest, TimedReservationRenewRequest,
                    HistoryDerivedTextGrantRequest, GetDerivedTextContentRequest, AppendDerivedTextRequest,
                    DeleteDerivedTextVersionRequest, TimedReservationReleaseRequest, SetTextProviderCredentialRequest,
                    DeleteTextProviderCredentialRequest, CancelTextTransformRequest, ListSystemTextHistoryRequest,
                    TextTransformRequest, SourceAudioVoiceIdRequest, AppleSystemServicesRequest,
                    AppleTranslationCapabilitiesRequest, AppleSpeechPcmRequest, CueTranslationRequest, AppleSpeechStartRequest,
                    AppleSpeechFileRequest, AppleTranslationRequest, CueTranslationCancelRequest, RemoteComputeRole,
                    DictationAutoSendMode, DictationPasteMode, DictationClipboardMode, std::optional<std::vector<std::uint8_t>>,
                    std::uint32_t, double, std::optional<double>>(*args);
    check_transcript(*args);
}
