#pragma once
// The FireRed AED owners: what the actor of each pool holds (an encoder owner's conformer encoder,
// a decoder owner's decoder with the pack's tokens), and the checkouts that quote a new owner in
// host memory, spawn its actor and build it there under one host-memory admission of that quote,
// whose claim the owner holds for its life.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "actors/pinned_runtime_actor.h"
#include "host_memory/host_state_admission.h"
#include "models/firered_aed/decoder/decoder_runtime.h"
#include "models/firered_aed/encoder/encoder_runtime.h"
#include "models/firered_aed/executor/owner_quotes.h"
#include "models/firered_aed/executor/request_features.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"
#include "registry/admitted_runtime_owner.h"
#include "registry/pack_handle.h"

namespace vestral::models::firered_aed {

using FireRedAedEncoderOwner = registry::AdmittedRuntimeOwner<FireRedConformerEncoderRuntime>;

struct FireRedAedDecoderOwner {
    host_memory::AdmittedHostReservation admission;
    std::unique_ptr<FireRedAedDecoderRuntime> runtime;
    std::vector<std::string> tokens;
    std::uint64_t retained_host_bytes = 0;
};

// What a new owner is built from, with the quote its build is admitted under.
struct FireRedAedOwnerQuote {
    host_memory::HostStateQuote host_state;
    std::uint64_t retained_bytes = 0;  // what the pool frees room for among idle owners
    registry::PackHandle pack;
    std::shared_ptr<const FireRedAedPackModel> model;
};

// The decoder's build settings beside its quote: the plan it is sized for and the decode options.
struct FireRedAedDecoderBuild {
    FireRedAedKvPlan plan;
    FireRedAedDecodeOptions options;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
};

// The runtimes a new owner holds with the runner options given, the decoder with the build's
// decode choices; a failure is the executor's encoder or decoder error.
std::expected<std::unique_ptr<FireRedConformerEncoderRuntime>, FireRedAedExecutorError> build_firered_aed_owner_encoder(
    const FireRedAedOwnerQuote& quote, const ggml_runtime::GraphRunnerOptions& options);
std::expected<std::unique_ptr<FireRedAedDecoderRuntime>, FireRedAedExecutorError> build_firered_aed_owner_decoder(
    const FireRedAedOwnerQuote& quote, const FireRedAedDecoderBuild& build, const ggml_runtime::GraphRunnerOptions& options);

std::expected<FireRedAedDecoderOwner, FireRedAedExecutorError> build_firered_aed_decoder_owner(
    FireRedAedOwnerQuote quote, const FireRedAedDecoderBuild& build,
    const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

// Encoder keys are the head alone; decoder keys add the planned self and cross capacities and the
// two decode options.
using FireRedAedEncoderKey = pools::RuntimeOwnerKeyA;
using FireRedAedDecoderKey = pools::RuntimeOwnerKeyD;
pools::TwoValuesTwoChoices firered_aed_decoder_key_fields(const FireRedAedDecoderBuild& build);

template <class Key, class State>
using FireRedAedOwnerPool = pools::OwnerPoolHandle<Key, actors::PinnedActorOwner<State>>;
template <class Key, class State>
using FireRedAedOwnerCheckout = pools::ExclusiveOwnerCheckout<Key, actors::PinnedActorOwner<State>>;

// An idle owner of the key, or a new one quoted and built on its own actor.
std::expected<FireRedAedOwnerCheckout<FireRedAedEncoderKey, FireRedAedEncoderOwner>, FireRedAedExecutorError> checkout_exclusive_owner_firered_aed_encoder(
    const FireRedAedOwnerPool<FireRedAedEncoderKey, FireRedAedEncoderOwner>& pool, FireRedAedEncoderKey key, const registry::PackHandle& pack,
    std::shared_ptr<const FireRedAedPackModel> model, ggml_runtime::GraphBackendKind placement);
std::expected<FireRedAedOwnerCheckout<FireRedAedDecoderKey, FireRedAedDecoderOwner>, FireRedAedExecutorError> checkout_exclusive_owner_firered_aed_decoder(
    const FireRedAedOwnerPool<FireRedAedDecoderKey, FireRedAedDecoderOwner>& pool, FireRedAedDecoderKey key, const registry::PackHandle& pack,
    std::shared_ptr<const FireRedAedPackModel> model, const FireRedAedDecoderBuild& build);

}  // namespace vestral::models::firered_aed
