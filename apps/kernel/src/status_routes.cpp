// /health, /v1/devices and /v1/capabilities.
#include <chrono>

#include "native_speakers.h"
#include "json/writer.h"
#include "live_engine.h"
#include "registry/backend_placement.h"
#include "registry/pack_capabilities.h"
#include "router.h"
#include "voice_id/records.h"

namespace vestral::kernel {
namespace {

// Media containers the kernel's decoder accepts for transcription.
constexpr std::string_view kRecognizedAudioExtensions[] = {"wav",  "mp3",  "mp4", "m4a",  "m4b",  "mov",
                                                           "webm", "flac", "ogg", "opus", "qta",  "aac",
                                                           "aiff", "aif",  "aifc", "caf", "wma", "amr"};

// A pack refused at binding (damaged, failed its check, no engine for it) is one the kernel cannot
// run: it is not reported installed, so the desktop tells that apart from a missing model.
bool model_pack_present(const KernelState& state) {
    std::error_code ec;
    auto pack = state.model->current();
    return pack && !pack->refusal && std::filesystem::is_regular_file(pack->path, ec);
}

bool model_resident(const KernelState& state) {
    auto pack = state.model->current();
    return pack && pack->model;
}

KernelResponse health(const KernelState& state, const KernelRequest& request) {
    // A server-mode caller without a token learns only that the kernel is up: the process, version
    // and model state are for its operator and its paired clients.
    if (!request.authenticated && !request.paired_device) return json_response(200, R"({"status":"ok"})");
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started);
    json::Writer w;
    w.begin_object();
    w.key("status");
    w.string("ok");
    w.key("pid");
    w.u64(state.pid);
    w.key("instance_token");
    // It tells the desktop its own kernel apart: never handed to an unauthenticated remote caller.
    if (state.instance_token && request.authenticated) {
        w.string(*state.instance_token);
    } else {
        w.null();
    }
    w.key("server_version");
    w.string(VESTRAL_SERVER_VERSION);
    w.key("model_installed");
    w.boolean(model_pack_present(state));
    w.key("model_resident");
    w.boolean(model_resident(state));
    w.key("native_active_count");
    w.u64(static_cast<uint64_t>(state.model->active_uses()));
    w.key("idle_seconds");
    w.u64(static_cast<uint64_t>(idle.count()));
    w.key("abandoned_worker_count");
    w.u64(0);
    w.key("catalog_degraded");
    w.null();
    w.key("voice_id_min_enrollment_speech_seconds");
    w.u64(static_cast<uint64_t>(voice_id::kMinEnrollmentSpeechSeconds));
    w.key("recognized_audio_extensions");
    w.begin_array();
    for (auto ext : kRecognizedAudioExtensions) w.string(ext);
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

void device(json::Writer& w, std::string_view id, std::string_view name, std::string_view meta, std::string_view target) {
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(name);
    w.key("meta");
    w.string(meta);
    w.key("kind");
    w.string(target);
    w.key("target");
    w.string(target);
    w.key("effective_target");
    w.string("cpu");
    w.key("provider");
    w.string("cpu");
    // No device of its own memory: the processor computes in system memory.
    w.key("memory");
    w.null();
    w.end_object();
}

// A device of the booted accelerator pack, addressed by its physical key where it has one.
void accelerated_device(json::Writer& w, const ggml_runtime::DeviceDescription& d) {
    const std::string& id = d.exactly_addressable ? d.physical_key : d.stable_id;
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(d.stable_id);
    w.key("meta");
    w.string(d.description);
    w.key("kind");
    w.string("gpu");
    // The target class a request names for it; the device itself is addressed by its id.
    w.key("target");
    w.string("accelerated");
    w.key("effective_target");
    w.string("accelerated");
    w.key("provider");
    w.string(ggml_runtime::backend_provider_label(d.provider));
    w.key("memory");
    w.null();
    w.end_object();
}

// The booted accelerator's devices a request pinning none may run on come first, in preference
// order; "auto" resolves to the CPU, which is the reply that proves the CPU provider to the
// supervisor.
KernelResponse devices() {
    json::Writer w;
    w.begin_object();
    w.key("default_execution_target");
    w.string("cpu");
    w.key("devices");
    w.begin_array();
    for (const auto& d : registry::unpinned_devices(registry::list_execution_inventory())) {
        if (d.gpu_class) accelerated_device(w, d);
    }
    device(w, "auto", "Auto", "best available backend", "auto");
    device(w, "cpu", "CPU", "local CPU backend", "cpu");
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

void supported(json::Writer& w, std::string_view key, bool yes) {
    w.key(key);
    w.begin_object();
    w.key("supported");
    w.boolean(yes);
    w.end_object();
}
void unsupported(json::Writer& w, std::string_view key) { supported(w, key, false); }

// The bound model gives word timestamps, takes phrase bias (hotwords) when its family does and runs
// with the request's or the preferences' thread count; files are diarized once a segmenter and an
// embedder are installed, or by the bound model when it labels speakers itself.
KernelResponse capabilities(const KernelState& state) {
    const bool resident = model_resident(state);
    const auto bound = state.model->current();
    json::Writer w;
    w.begin_object();
    w.key("transcription");
    w.begin_object();
    supported(w, "phrase_bias", bound && bound->model && registry::loaded_pack_takes_phrase_bias(*bound->model));
    supported(w, "diarization", diarization_supported(state));
    supported(w, "word_timestamps", resident);
    w.key("inference_threads");
    w.begin_object();
    w.key("supported");
    w.boolean(resident);
    w.key("behavior");
    w.string(resident ? "supported" : "metadata_only");
    if (!resident) {
        w.key("reason");
        w.string("no recognition runtime is loaded");
    }
    w.end_object();
    w.end_object();
    w.key("realtime");
    w.begin_object();
    // As a live session's own capabilities say: the desktop sends live hot words only when told so.
    supported(w, "phrase_bias", bound_model_live_engine(state)->capabilities().phrase_bias);
    unsupported(w, "diarization");
    w.key("frame_sync_partials");
    w.boolean(false);
    w.end_object();
    w.end_object();
    return json_response(200, w.take());
}

}  // namespace

std::optional<KernelResponse> route_status(const KernelState& state, const KernelRequest& request) {
    if (request.path == "/health") return request.method == "GET" ? health(state, request) : method_not_allowed(request);
    if (request.path == "/v1/devices") return request.method == "GET" ? devices() : method_not_allowed(request);
    if (request.path == "/v1/capabilities") {
        return request.method == "GET" ? capabilities(state) : method_not_allowed(request);
    }
    return std::nullopt;
}

}  // namespace vestral::kernel
