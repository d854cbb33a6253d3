#pragma once
// A whole request's road from the kernel to its family executor: the verified pack's route picks
// the executor in the services' offline table, which runs the request plan.
#include <cstdint>
#include <expected>
#include <optional>

#include "audio/audio_buffer.h"
#include "registry/executor_interface.h"
#include "registry/native_execution_services.h"
#include "registry/route_table.h"
#include "registry/verified_pack.h"

namespace vestral::registry {

// Every family times its output at 16 kHz mono: any other window is refused, never relabelled.
std::optional<DecoderStatePlanningError> window_format_error(const audio::AudioBuffer& window);

// The executor registered under the plan route's adapter id, else under its capability key; a
// window that is not 16 kHz mono, and hot words for a family without a hot-word path, fail
// before the executor runs.
std::expected<TranscriptionResult, ExecutorBindingError> execute_request(const RouteTable& offline,
                                                                         const RequestExecutionPlan& plan);

// The one entry the kernel calls: runs the request under the services' scope on this thread; a
// thread without a lane or a device of its own runs it on the CPU lane. `placement` is the one the
// request's lane was resolved for.
std::expected<TranscriptionResult, ExecutorBindingError> transcribe_verified_pack(const SharedExecutionServices& services,
                                                                                  const VerifiedPack& pack,
                                                                                  TranscriptionOptions options,
                                                                                  audio::AudioBuffer audio,
                                                                                  ServeBatchSwitch serve_batch = {},
                                                                                  ExecutionPlacement placement = {});

// One of the two: a worker, or the stream of a transducer family.
struct StartedStreamingSession {
    std::string_view executor_id;  // the streaming executor's
    std::unique_ptr<StreamingSession> worker;
    std::unique_ptr<streaming::TransducerStream> transducer;
};

// A live session of the pack, started by the streaming executor its route finds; the request's
// route, architecture, pack and services are the pack's and the given services, its lane the
// caller's, else the CPU's. Hot words for a family without a hot-word path are refused first.
std::expected<StartedStreamingSession, ExecutorBindingError> start_verified_pack_session(const SharedExecutionServices& services,
                                                                                        const VerifiedPack& pack,
                                                                                        StreamingSessionRequest request);

// Loads what the pack's executor keeps for it (its decoder-state planning builds the prepared
// runtime) so the first request finds it ready; under the services' scope on this thread.
std::expected<void, ExecutorBindingError> prepare_verified_pack(const SharedExecutionServices& services, const VerifiedPack& pack);

// Plans the decoder state of one 16 kHz window of `samples` as its request would, without running
// the model: what a family cannot hear at that length (too short a window) is refused here.
std::expected<void, ExecutorBindingError> plan_verified_pack_window(const SharedExecutionServices& services, const VerifiedPack& pack,
                                                                    std::uint64_t samples);

// The fewest 16 kHz samples a window of the pack can be given (its family's front end needs them
// for its first frame); the text of what kept the pack from telling otherwise.
std::expected<std::uint64_t, std::string> minimum_window_samples(std::string_view architecture, const ggml_runtime::RuntimeSource& pack);
std::expected<std::uint64_t, std::string> minimum_window_samples(const VerifiedPack& pack);

// Whether the pack's executor places given words on audio; false for an auxiliary pack.
bool verified_pack_aligns(const SharedExecutionServices& services, const VerifiedPack& pack);

// Drops what the pack's executor keeps for it: its owners and its prepared runtime.
void release_verified_pack(const SharedExecutionServices& services, const VerifiedPack& pack);

}  // namespace vestral::registry
