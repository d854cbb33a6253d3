// Server mode: a paired device asks the operator for speaker separation or a speech model (POST
// /v1/capabilities/requests); the operator lists what waits (GET) and approves the oldest it can
// act on (POST .../approve), which starts the pulls of the speaker packs this server lacks. A
// speech model is the operator's choice: approval only confirms one is served. The guard admits a device to the
// POST alone; listing and approving are the operator's.
#include <algorithm>
#include <expected>
#include <span>
#include <vector>

#include "catalog/catalog_pull_plan.h"
#include "json/record.h"
#include "json/writer.h"
#include "kernel_catalog.h"
#include "kernel_limits.h"
#include "native_speakers.h"
#include "router.h"
#include "speaker_models.h"

namespace vestral::kernel {
namespace {

constexpr std::string_view kCapabilityRequestsPath = "/v1/capabilities/requests";
constexpr std::string_view kApproveRequestPath = "/v1/capabilities/requests/approve";
// A request names a feature or two: its decoded values never need more.
constexpr std::uint64_t kCapabilityAskHeapCap = 64 * 1024;

struct CapabilityAskBody {
    std::vector<std::string> features;
    static constexpr auto json_record = json::record("CapabilityRequest", json::lenient, json::field("features", &CapabilityAskBody::features));
};

// The members of a request: the device that asked and what for.
void write_capability_request(json::Writer& w, const CapabilityRequest& request) {
    w.key("device_id");
    w.string(request.device_id);
    w.key("features");
    w.begin_array();
    if (request.features.speakers) w.string(kSpeakersFeature);
    if (request.features.asr) w.string(kAsrFeature);
    w.end_array();
}

// The request and what became of it; `pulls`: the installs its approval started.
std::string capability_answer_json(const CapabilityRequest& request, std::string_view status, std::span<const PullSnapshot> pulls = {}) {
    json::Writer w;
    w.begin_object();
    write_capability_request(w, request);
    w.key("status");
    w.string(status);
    if (!pulls.empty()) {
        w.key("pulls");
        w.begin_array();
        for (const PullSnapshot& s : pulls) {
            w.begin_object();
            w.key("job_id");
            w.string(s.job_id);
            w.key("model_id");
            w.string(s.model_id);
            w.key("pull");
            w.string(s.pull);
            w.key("state");
            w.string(s.state);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
    return w.take();
}

std::string capability_features_hint() {
    return "a device can ask for speaker separation, a speech model or both: {\"features\":[\"speakers\",\"asr\"]}";
}

// What of `features` this server does not offer yet.
CapabilityFeatures not_yet_available(const KernelState& state, CapabilityFeatures features) {
    if (features.speakers && diarization_supported(state)) features.speakers = false;
    if (features.asr && serves_speech_model(state)) features.asr = false;
    return features;
}

KernelResponse ask_for_capability(const KernelState& state, const KernelRequest& request) {
    // The device is the one the guard found by its token: a body cannot ask for another.
    if (!request.paired_device) {
        return error_response(403, "only a paired device asks for capabilities; the operator installs packs on the Models page");
    }
    if (auto refused = json_tree_body_refusal(request)) return std::move(*refused);
    auto body = json::from_text<CapabilityAskBody>(request.body_bytes(), kCapabilityAskHeapCap);
    if (!body) {
        return error_response(400, "this capability request could not be read (" + body.error().to_string() + "); " + capability_features_hint());
    }
    if (body->features.empty()) return error_response(400, "this capability request names no feature; " + capability_features_hint());
    CapabilityRequest asked{*request.paired_device, {}};
    for (const std::string& feature : body->features) {
        if (feature == kSpeakersFeature) {
            asked.features.speakers = true;
        } else if (feature == kAsrFeature) {
            asked.features.asr = true;
        } else {
            return error_response(400, "this server cannot be asked for \"" + std::string(quotable_utf8(feature)) + "\"; " +
                                           capability_features_hint());
        }
    }
    const CapabilityFeatures missing = not_yet_available(state, asked.features);
    if (!missing.any()) return json_response(200, capability_answer_json(asked, "available"));
    return json_response(202, capability_answer_json(state.capability_requests->ask(asked.device_id, missing), "pending"));
}

std::vector<CapabilityRequest> waiting_requests(const KernelState& state) {
    PairingBook& book = *state.pairing;
    return state.capability_requests->pending([&](std::string_view device) { return book.paired(device); });
}

KernelResponse list_capability_requests(const KernelState& state) {
    json::Writer w;
    w.begin_object();
    w.key("data");
    w.begin_array();
    for (const CapabilityRequest& waiting : waiting_requests(state)) {
        w.begin_object();
        write_capability_request(w, waiting);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

KernelResponse speakers_cannot_install(unsigned status, std::string_view why) {
    return error_response(status, "Speaker separation can't be installed: " + std::string(why) + ". The request stays in the list.");
}

// The standard packs of the kinds this server has none of.
std::vector<std::string_view> missing_speaker_packs(const KernelState& state) {
    std::vector<std::string_view> ids;
    if (installed_segmenters(*state.home, preferred_voice_id_segmenter(state.home)).empty()) ids.push_back(kStandardSegmenterPack);
    if (installed_embedders(*state.home, preferred_voice_id_embedder(state.home)).empty()) ids.push_back(kStandardEmbedderPack);
    return ids;
}

// Every missing pack planned before any starts: one the catalog cannot give starts none.
std::expected<std::vector<PullSnapshot>, KernelResponse> pull_missing_speaker_packs(const KernelState& state) {
    auto loaded = load_kernel_catalog(state.catalog_trust, *state.home);
    if (!loaded) {
        return std::unexpected(speakers_cannot_install(503, "no model catalog is available (" + catalog::fmt_catalog_error(loaded.error()) + ")"));
    }
    std::vector<catalog::CatalogPullPlan> plans;
    for (std::string_view id : missing_speaker_packs(state)) {
        auto plan = catalog::plan_catalog_pull(loaded->catalog, {std::string(id), std::nullopt, std::nullopt}, state.pull_memory_budget);
        if (!plan) {
            return std::unexpected(
                speakers_cannot_install(409, "the model catalog does not give " + std::string(id) + " (" + catalog::fmt_catalog_error(plan.error()) + ")"));
        }
        // Approving a device's request is not accepting a license on the operator's behalf.
        if (plan->license_class == catalog::CatalogLicenseClass::Gated) {
            return std::unexpected(speakers_cannot_install(409, plan->model_id + " needs its license accepted first (" + plan->license_url +
                                                           "); install it on the Models page, then approve again"));
        }
        plans.push_back(std::move(*plan));
    }
    std::vector<PullSnapshot> started;
    for (catalog::CatalogPullPlan& plan : plans) started.push_back(state.pulls->start(*state.home, std::move(plan), loaded->catalog));
    return started;
}

KernelResponse approve_next_request(const KernelState& state) {
    const std::vector<CapabilityRequest> waiting = waiting_requests(state);
    if (waiting.empty()) return error_response(404, "No install request is waiting for approval.");
    // Which speech model a server runs is its operator's choice, never a device's: a request for one
    // waits whole until a model is served, but holds up none of the requests behind it.
    const bool speech_served = serves_speech_model(state);
    const auto next = std::ranges::find_if(waiting, [&](const CapabilityRequest& r) { return speech_served || !r.features.asr; });
    if (next == waiting.end()) {
        return error_response(409, "This request asks for a speech model, and the server has none to offer devices. Install a speech model "
                                   "on the Models page and make it the default on this computer, then approve again. The request stays in "
                                   "the list.");
    }
    if (!next->features.speakers || diarization_supported(state)) {
        state.capability_requests->settle(next->device_id);
        return json_response(200, capability_answer_json(*next, "available"));
    }
    if (!state.home) return home_unresolved_response();
    auto pulls = pull_missing_speaker_packs(state);
    if (!pulls) return std::move(pulls.error());
    state.capability_requests->settle(next->device_id);
    return json_response(202, capability_answer_json(*next, "installing", *pulls));
}

}  // namespace

std::optional<KernelResponse> route_capability_requests(const KernelState& state, const KernelRequest& request) {
    if (!state.options.tls || !state.pairing) return std::nullopt;
    if (request.path == kCapabilityRequestsPath) {
        if (request.method == "POST") return ask_for_capability(state, request);
        return request.method == "GET" ? list_capability_requests(state) : method_not_allowed(request);
    }
    if (request.path == kApproveRequestPath) return request.method == "POST" ? approve_next_request(state) : method_not_allowed(request);
    return std::nullopt;
}

}  // namespace vestral::kernel
