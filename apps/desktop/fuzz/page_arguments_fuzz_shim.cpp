// The desktop side of the page arguments fuzz target, built with g++ and instrumented: the input
// is the argument object of one invoke. Every command-argument record and enumeration is decoded
// from its `request` entry as the dispatcher decodes it, and the transcript text under
// `transcriptJson` is read as its command reads it. What must hold of each:
//   - a refusal has a text;
//   - a decoded record holds what record_checks.h asks: the page gets back what it can send again;
//   - the entry written out and read straight from text gives the same outcome, and when both
//     decode, the same record: a value and its text are one argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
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

#include "record_checks.h"

namespace {

using namespace vestral;
using namespace vestral::desktop;

using fuzz::broken;
using fuzz::check_written;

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
    if (from_text && !fuzz::same(*from_text, *decoded)) broken();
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
