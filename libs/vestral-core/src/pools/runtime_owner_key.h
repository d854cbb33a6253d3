#pragma once
// The keys of the owner pools: which runtime an owner was built for. Every key starts with the
// calling thread's execution-services value, the runtime source's content id and the execution
// device; a role may add extras after that head. Owners built under different keys are never
// shared. The hash feed is the one the resource identity of the owner's actor is derived from.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "execution/content_id.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/cpu_graph.h"
#include "memory_admission/execution_lane_key.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::pools {

// Extras after the head, one record per key layout (the families give the fields their meaning).
struct NoExtras {  // layout A
    bool operator==(const NoExtras&) const = default;
};
struct TwoChoices {  // layout B
    std::uint8_t first = 0, second = 0;
    bool operator==(const TwoChoices&) const = default;
};
struct OneFlag {  // layout C
    std::uint8_t value = 0;
    bool operator==(const OneFlag&) const = default;
};
struct TwoValuesTwoChoices {  // layouts D and E
    std::uint64_t first = 0, second = 0;
    std::uint8_t first_choice = 0, second_choice = 0;
    bool operator==(const TwoValuesTwoChoices&) const = default;
};
struct TwoValuesOneChoice {  // layout F
    std::uint64_t first = 0, second = 0;
    std::uint8_t choice = 0;
    bool operator==(const TwoValuesOneChoice&) const = default;
};
struct ThreeOptionBytes {  // layout G
    std::uint8_t first = 0, second = 0, third = 0;
    bool operator==(const ThreeOptionBytes&) const = default;
};

struct AdapterFingerprint {  // layout H: the adapter an owner's weights carry; empty for none
    std::string text;
    bool operator==(const AdapterFingerprint&) const = default;
};

// Bytes enter the hash as one byte, choices as 8-byte ordinals, 64-bit values as 8 bytes.
inline void feed_extras(execution::KeyStream&, const NoExtras&) {}
inline void feed_extras(execution::KeyStream& s, const TwoChoices& e) {
    s.choice(e.first);
    s.choice(e.second);
}
inline void feed_extras(execution::KeyStream& s, const OneFlag& e) { s.byte(e.value); }
inline void feed_extras(execution::KeyStream& s, const AdapterFingerprint& e) { s.text(e.text); }
inline void feed_extras(execution::KeyStream& s, const TwoValuesTwoChoices& e) {
    s.u64(e.first);
    s.u64(e.second);
    s.choice(e.first_choice);
    s.choice(e.second_choice);
}
inline void feed_extras(execution::KeyStream& s, const TwoValuesOneChoice& e) {
    s.u64(e.first);
    s.u64(e.second);
    s.choice(e.choice);
}
// The three option bytes are choices: each enters as an 8-byte ordinal.
inline void feed_extras(execution::KeyStream& s, const ThreeOptionBytes& e) {
    s.choice(e.first);
    s.choice(e.second);
    s.choice(e.third);
}

// A stage's runner options, for the keys of owners built with them.
inline void feed_runner_options(execution::KeyStream& s, const ggml_runtime::GraphRunnerOptions& o) {
    s.optional_u64(o.cpu_threads);
    s.u64(o.context_bytes);
    s.u64(o.node_capacity);
    s.byte(o.use_scheduler ? 1 : 0);
    s.choice(static_cast<std::uint64_t>(o.backend_kind));
}

// A role's extras and the runner options its owner's stages were built with: the request's scope
// chose them on its thread, and an owner serves only the options it was built with.
template <class Extras, std::size_t Stages>
struct WithStageRunners {
    Extras extras{};
    std::array<ggml_runtime::GraphRunnerOptions, Stages> runners{};
    bool operator==(const WithStageRunners&) const = default;
};
template <class Extras, std::size_t Stages>
void feed_extras(execution::KeyStream& s, const WithStageRunners<Extras, Stages>& e) {
    feed_extras(s, e.extras);
    for (const auto& runner : e.runners) feed_runner_options(s, runner);
}

template <class Extras>
struct RuntimeOwnerKey {
    std::optional<std::uint64_t> execution_services;
    std::string content_id;
    execution::ExecutionLaneKey device;
    Extras extras{};
    bool operator==(const RuntimeOwnerKey&) const = default;
};

template <class Extras>
void feed_key(execution::KeyStream& stream, const RuntimeOwnerKey<Extras>& key) {
    stream.optional_u64(key.execution_services);
    stream.text(key.content_id);
    execution::hash_resource_key(key.device, stream);
    feed_extras(stream, key.extras);
}

template <class Extras>
std::string_view key_content_id(const RuntimeOwnerKey<Extras>& key) {
    return key.content_id;
}

// `key` extended by the runner options its owner's stages are built with.
template <class Extras, class... Runners>
RuntimeOwnerKey<WithStageRunners<Extras, sizeof...(Runners)>> with_stage_runners(RuntimeOwnerKey<Extras> key, const Runners&... runners) {
    return {key.execution_services, std::move(key.content_id), std::move(key.device), {std::move(key.extras), {runners...}}};
}

// The key of the calling thread for a source on a device: its execution-services value, the
// source's content id (computed now when it was not yet) and the device, then the role's extras.
template <class Extras>
RuntimeOwnerKey<Extras> runtime_owner_key(const ggml_runtime::RuntimeSource& source, execution::ExecutionLaneKey device,
                                          Extras extras = {}) {
    const execution::ExecutionSlot services = execution::current_services_slot();
    return {services.set() ? std::optional<std::uint64_t>(services.number) : std::nullopt,
            ggml_runtime::runtime_source_content_id(source), std::move(device), std::move(extras)};
}

using RuntimeOwnerKeyA = RuntimeOwnerKey<NoExtras>;
using RuntimeOwnerKeyB = RuntimeOwnerKey<TwoChoices>;
using RuntimeOwnerKeyC = RuntimeOwnerKey<OneFlag>;
using RuntimeOwnerKeyD = RuntimeOwnerKey<TwoValuesTwoChoices>;
using RuntimeOwnerKeyE = RuntimeOwnerKey<TwoValuesTwoChoices>;
using RuntimeOwnerKeyF = RuntimeOwnerKey<TwoValuesOneChoice>;
using RuntimeOwnerKeyG = RuntimeOwnerKey<ThreeOptionBytes>;
using RuntimeOwnerKeyH = RuntimeOwnerKey<AdapterFingerprint>;

// What a build needs when a new owner must be made: the bound pack and the resolved placement.
struct RuntimeOwnerBuildInput {
    ggml_runtime::RuntimeSource source;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> tensor_index;
    std::shared_ptr<const ggml_runtime::MappedRegion> mapping;
    std::string content_id;
    std::uint8_t placement = 0;
};

// The labels a role's actor failures carry.
inline constexpr std::string_view kEncoderStage = "encoder";
inline constexpr std::string_view kDecoderStage = "decoder";
inline constexpr std::string_view kUnifiedEncoderStage = "unified-encoder";
inline constexpr std::string_view kUnifiedDecoderStage = "unified-decoder";
inline constexpr std::string_view kEncoderAdapterStage = "encoder-adapter";
inline constexpr std::string_view kUnifiedEncoderAdapterStage = "unified-encoder-adapter";

}  // namespace vestral::pools
