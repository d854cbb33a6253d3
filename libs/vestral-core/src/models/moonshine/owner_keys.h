#pragma once
// The keys of Moonshine's three owner pools. Each starts with the head every owner key has (the
// calling thread's services, the pack's content id and the stage's execution target), then what
// the owner was built with and for. Owners are shared only under equal keys.
#include <cstdint>
#include <string>

#include "ggml_runtime/cpu_graph.h"
#include "models/moonshine/decoder_state_plan.h"
#include "packs/runtime_source.h"
#include "pools/runtime_owner_key.h"

namespace vestral::models::moonshine {

// What a request asks of its decode beyond the pack and the device.
struct MoonshineRequestFlags {
    bool device_top1 = false;  // the decoder's steps end in an argmax on the device
    bool adapter = false;
    bool phrase_bias = false;
    bool word_timestamps = false;
    bool snapshot = false;
    bool serve_batch = false;  // always clear on the owner routes
    bool operator==(const MoonshineRequestFlags&) const = default;
};

struct MoonshineEncoderKeyFields {
    ggml_runtime::GraphRunnerOptions encoder;
    std::string adapter;  // the adapter's identity text; empty for none
    bool operator==(const MoonshineEncoderKeyFields&) const = default;
};

// Only the plan's resident spans: requests whose logical spans alone differ share a decoder, whose
// reuse check adopts each request's plan.
struct MoonshineDecoderKeyFields {
    ggml_runtime::GraphRunnerOptions decoder;
    std::string adapter;
    std::uint64_t self_resident = 0, cross_resident = 0;
    MoonshineRequestFlags flags;
    bool operator==(const MoonshineDecoderKeyFields&) const = default;
};

// No adapter field: a request with an adapter never takes the unified owner.
struct MoonshineUnifiedKeyFields {
    ggml_runtime::GraphRunnerOptions encoder, decoder;
    std::uint64_t self_resident = 0, cross_resident = 0;
    MoonshineRequestFlags flags;
    bool operator==(const MoonshineUnifiedKeyFields&) const = default;
};

void feed_extras(execution::KeyStream& s, const MoonshineEncoderKeyFields& e);
void feed_extras(execution::KeyStream& s, const MoonshineDecoderKeyFields& e);
void feed_extras(execution::KeyStream& s, const MoonshineUnifiedKeyFields& e);

using MoonshineEncoderOwnerKey = pools::RuntimeOwnerKey<MoonshineEncoderKeyFields>;
using MoonshineDecoderOwnerKey = pools::RuntimeOwnerKey<MoonshineDecoderKeyFields>;
using MoonshineUnifiedOwnerKey = pools::RuntimeOwnerKey<MoonshineUnifiedKeyFields>;

// What a request's owners are built with and keyed by.
struct MoonshineLaneInputs {
    execution::ExecutionLaneKey lane;  // the request's; each stage's target comes from it
    ggml_runtime::GraphRunnerOptions encoder, decoder;
    std::string adapter;
    MoonshineKvPlan plan;
    MoonshineRequestFlags flags;
};

MoonshineEncoderOwnerKey moonshine_encoder_owner_key(const ggml_runtime::RuntimeSource& source, const MoonshineLaneInputs& in);
MoonshineDecoderOwnerKey moonshine_decoder_owner_key(const ggml_runtime::RuntimeSource& source, const MoonshineLaneInputs& in);
MoonshineUnifiedOwnerKey moonshine_unified_owner_key(const ggml_runtime::RuntimeSource& source, const MoonshineLaneInputs& in);

}  // namespace vestral::models::moonshine
