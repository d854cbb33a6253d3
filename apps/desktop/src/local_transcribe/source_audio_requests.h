#pragma once
// `precise_timeline_local` and `voice_id_from_source_audio`: a granted recording sent to the
// supervised kernel for a refined timeline or a Voice ID enrollment, the reply passed back.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_activity/engine_activity.h"
#include "local_transcribe/media_kernel.h"
#include "records/file_transcription_options.h"
#include "records/voice_id_request.h"

namespace vestral::local_transcribe {

struct VoiceIdSourceReply {
    uint16_t status = 0;
    std::string body;
    std::optional<std::string> etag;

    using T = VoiceIdSourceReply;
    static constexpr auto json_record = json::record("VoiceIdSourceReply", json::strict, json::field("status", &T::status),
                                                     json::field("body", &T::body), json::field("etag", &T::etag));
};

// Compact JSON: [{"start":1.0,"end":2.5}].
std::string encode_voice_id_intervals(const std::vector<desktop::SourceAudioInterval>& intervals);
// "person_" and one or more hexadecimal digits of either case.
bool validate_voice_id_person_id(std::string_view id);
// A revision as an entity tag: trimmed, outer double quotes removed, quoted again; none when blank.
std::optional<std::string> if_match_value(const std::optional<std::string>& revision);

// The text fields after the file part, in order.
std::vector<std::pair<std::string, std::string>> precise_timeline_form_fields(
    const desktop::PreciseTimelineLocalOptions& options, const std::optional<std::string>& execution_target);
std::vector<std::pair<std::string, std::string>> voice_id_form_fields(const desktop::SourceAudioVoiceIdRequest& request);

std::expected<LocalTranscriptionReply, std::string> precise_timeline_local(
    const MediaKernel& kernel, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::PreciseTimelineLocalOptions& options);
std::expected<LocalTranscriptionReply, std::string> precise_timeline_local(
    sidecar::DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::PreciseTimelineLocalOptions& options);

std::expected<VoiceIdSourceReply, std::string> voice_id_from_source_audio(
    const MediaKernel& kernel, media_grants::MediaGrantRegistry& grants,
    const desktop::SourceAudioVoiceIdRequest& request);
std::expected<VoiceIdSourceReply, std::string> voice_id_from_source_audio(
    sidecar::DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants,
    const desktop::SourceAudioVoiceIdRequest& request);

}  // namespace vestral::local_transcribe
