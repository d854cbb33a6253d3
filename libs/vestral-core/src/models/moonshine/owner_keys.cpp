/*
 * Builds the pool keys of the encoder, decoder and unified owners from one request's lane inputs.
 * A key function picks the stage's execution target and copies the fields its owner is built with;
 * the matching feed_extras writes those fields into a key stream. A field added to a key struct
 * has to be fed here as well, or keys that compare unequal would feed the same stream.
 */
#include "models/moonshine/owner_keys.h"

#include "execution/execution_device.h"

namespace vestral::models::moonshine {

namespace {

// One byte for each flag in a fixed order: a request with only device_top1 and word_timestamps set
// feeds 1 0 0 1 0 0.
void feed_flags(execution::KeyStream& s, const MoonshineRequestFlags& f) {
    for (bool flag : {f.device_top1, f.adapter, f.phrase_bias, f.word_timestamps, f.snapshot, f.serve_batch}) s.byte(flag ? 1 : 0);
}

// A device stage runs on the lane's device; a CPU stage on the CPU target, whatever the lane.
execution::ExecutionLaneKey moonshine_stage_target(const execution::ExecutionLaneKey& lane, ggml_runtime::GraphBackendKind stage) {
    const bool cpu = stage == ggml_runtime::GraphBackendKind::Cpu;
    const auto placement = cpu ? execution::LanePlacement::CpuOnly : static_cast<execution::LanePlacement>(lane.placement);
    return execution::coarse_cpu_execution_target(lane, stage, placement);
}

}  // namespace

void feed_extras(execution::KeyStream& s, const MoonshineEncoderKeyFields& e) {
    pools::feed_runner_options(s, e.encoder);
    s.text(e.adapter);
}

void feed_extras(execution::KeyStream& s, const MoonshineDecoderKeyFields& e) {
    pools::feed_runner_options(s, e.decoder);
    s.text(e.adapter);
    s.u64(e.self_resident);
    s.u64(e.cross_resident);
    feed_flags(s, e.flags);
}

void feed_extras(execution::KeyStream& s, const MoonshineUnifiedKeyFields& e) {
    pools::feed_runner_options(s, e.encoder);
    pools::feed_runner_options(s, e.decoder);
    s.u64(e.self_resident);
    s.u64(e.cross_resident);
    feed_flags(s, e.flags);
}

MoonshineEncoderOwnerKey moonshine_encoder_owner_key(const ggml_runtime::RuntimeSource& source, const MoonshineLaneInputs& in) {
    return pools::runtime_owner_key(source, moonshine_stage_target(in.lane, in.encoder.backend_kind), MoonshineEncoderKeyFields{in.encoder, in.adapter});
}

MoonshineDecoderOwnerKey moonshine_decoder_owner_key(const ggml_runtime::RuntimeSource& source, const MoonshineLaneInputs& in) {
    return pools::runtime_owner_key(source, moonshine_stage_target(in.lane, in.decoder.backend_kind),
                                    MoonshineDecoderKeyFields{in.decoder, in.adapter, in.plan.self.resident, in.plan.cross.resident, in.flags});
}

MoonshineUnifiedOwnerKey moonshine_unified_owner_key(const ggml_runtime::RuntimeSource& source, const MoonshineLaneInputs& in) {
    // The encoder's backend alone picks the target for both stages; the decoder's options still
    // tell keys apart through the fields.
    return pools::runtime_owner_key(source, moonshine_stage_target(in.lane, in.encoder.backend_kind),
                                    MoonshineUnifiedKeyFields{in.encoder, in.decoder, in.plan.self.resident, in.plan.cross.resident, in.flags});
}

}  // namespace vestral::models::moonshine
