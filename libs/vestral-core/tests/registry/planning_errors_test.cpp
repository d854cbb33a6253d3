/*
 * Checks how decoder state is planned within a session envelope, and the exact text and
 * classification of the errors that planning, executor binding and registry building report. The
 * planning tests feed small allocations through the footprint functions and compare positions,
 * byte sums and the first error found. The text tests are tables of an error value beside its
 * expected string, several of them tied to the size of the error's variant so that a new
 * alternative cannot go untested unnoticed. Errors nest: a state error is carried by a planning
 * error, which is carried by an executor binding error, and the tables pin what each layer adds to
 * the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/registry_error.h"
#include "registry/block_stack_error.h"
#include "registry/decoder_state.h"
#include "registry/executor_binding_error.h"
#include "registry/inventory_errors.h"

namespace vestral::registry {
namespace {

TEST(EnvelopeContainment, BoundsAreInclusiveAndTheRateMustMatch) {
    // 480000 samples at 16000 Hz make 30 seconds of audio, with at most 448 generation steps.
    const DecoderInvocationEnvelope envelope{480000, 16000, 448, 0};
    struct Case {
        DecoderInvocation invocation;
        bool inside;
    };
    // Samples and steps are upper bounds that still count as inside: 480000 and 448 pass, 480001
    // or 449 fails. The rate is compared for equality, so 8000 is refused although it is lower. An
    // invocation with zero samples and zero steps passes too, which means containment alone does
    // not reject empty input.
    const std::vector<Case> cases{
        {{480000, 16000, 448}, true},  {{1, 16000, 1}, true},     {{480001, 16000, 448}, false},
        {{480000, 16000, 449}, false}, {{10, 8000, 1}, false},    {{10, 16001, 1}, false},
        {{0, 16000, 0}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invocation_within_envelope(c.invocation, envelope), c.inside)
            << c.invocation.samples << " " << c.invocation.sample_rate_hz << " " << c.invocation.generation_steps;
    }
}

TEST(StateFootprintSum, PairsByIdAndSumsBothSides) {
    using K = DecoderStateKind;
    // Read as id, positions, hard cap, then host and resident bytes: "self" needs 10 positions of
    // at most 20, with 1 host byte and 100 resident bytes.
    const DecoderStateAllocation self{"self", 10, 20, {1, 100}, std::nullopt, K::SelfAttentionKv};
    const DecoderStateAllocation cross{"cross", 5, 8, {0, 50}, std::nullopt, K::CrossAttentionKv};
    // Works on a copy and raises the positions to the cap, doubling resident bytes but not host
    // bytes. "self" becomes 20 positions with 200 resident bytes, "cross" 8 positions with 100.
    auto wider = [](DecoderStateAllocation a) {
        a.positions = a.hard_cap;
        a.bytes.resident *= 2;
        return a;
    };
    const std::vector<DecoderStateAllocation> logical{self, cross};
    // The reserve may list the states in another order; pairs follow the logical order.
    auto planned = state_footprint_sum(logical, std::vector{wider(cross), wider(self)});
    ASSERT_TRUE(planned) << planned.error().to_string();
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(planned->states.size(), 2u);
    EXPECT_EQ(planned->states[0].first.state_id, "self");
    EXPECT_EQ(planned->states[0].second.positions, 20u);
    EXPECT_EQ(planned->states[1].second.state_id, "cross");
    // Logical is 100 + 50 = 150 and reserve 200 + 100 = 300. The host sum stays at 1 + 0 = 1,
    // which shows that the two kinds of bytes are added separately.
    EXPECT_EQ(planned->logical_bytes.resident, 150u);
    EXPECT_EQ(planned->reserve_bytes.resident, 300u);
    EXPECT_EQ(planned->reserve_bytes.host, 1u);

    // Takes the allocation by value, so a row can change one field without altering the allocation
    // the other rows share.
    auto with = [](DecoderStateAllocation a, auto change) {
        change(a);
        return a;
    };
    // The largest 64-bit value: adding 0 host bytes to it still fits, adding 1 does not.
    const auto huge = with(self, [](auto& a) { a.bytes.host = ~uint64_t{0}; });
    struct Case {
        std::vector<DecoderStateAllocation> logical, reserve;
        std::string text;
    };
    // Each row breaks one rule, and several also fix which error wins. An empty logical list is
    // reported as such and not as a count mismatch, and a count mismatch is found before ids are
    // compared. A repeated id in the reserve is named as a duplicate, not as a missing "self".
    // Bytes are compared per kind: 0 host bytes against 1 fails though the resident bytes are
    // equal. In the last row the logical sum fits, since "cross" has no host bytes there, and the
    // reserve sum overflows by one.
    const std::vector<Case> cases{
        {{}, {self}, "a planned decoder-state topology must declare at least one state stream"},
        {{self}, {self, cross}, "logical/reserve decoder state counts differ: logical=1, reserve=2"},
        {{self, self}, {self, cross}, "decoder topology returned duplicate state id 'self'"},
        {{self, cross}, {cross, cross}, "decoder topology returned duplicate state id 'cross'"},
        {{self}, {cross}, "logical/reserve decoder state id sets differ at 'cross'"},
        {{self}, {with(self, [](auto& a) { a.kind = K::CrossAttentionKv; })},
         "logical/reserve decoder state sets differ: logical='SelfAttentionKv', reserve='CrossAttentionKv'"},
        {{self}, {with(self, [](auto& a) { a.hard_cap = 21; })}, "decoder state 'self' hard caps differ: logical=20, reserve=21"},
        {{self}, {with(self, [](auto& a) { a.positions = 9; })},
         "decoder state 'self' reserve does not cover logical demand: logical=10, reserve=9"},
        {{self}, {with(self, [](auto& a) { a.bytes.host = 0; })},
         "decoder state 'self' reserve bytes do not cover logical bytes: logical=StateBytes { host: 1, resident: 100 }, "
         "reserve=StateBytes { host: 0, resident: 100 }"},
        {{huge, cross}, {huge, with(cross, [](auto& a) { a.bytes.host = 1; })},
         "decoder-state capacity arithmetic overflowed during host state byte sum"},
    };
    for (const auto& c : cases) {
        auto r = state_footprint_sum(c.logical, c.reserve);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(PlanWithinEnvelope, SizesTheInvocationAndTheEnvelopeAndNamesTheFamilyOnFailure) {
    using K = DecoderStateKind;
    const DecoderInvocationEnvelope envelope{480000, 16000, 448, 0};
    // One second of audio and 20 steps, well inside the envelope, so the logical and the reserve
    // request can be told apart by their numbers.
    const DecoderInvocation invocation{16000, 16000, 20};
    std::vector<DecoderStateAsk> asks;
    // One self-KV state whose positions follow the steps asked; a reserve of `refused_steps` fails.
    auto states = [&](std::uint32_t refused_steps) {
        return [&asks, refused_steps](const DecoderStateAsk& ask) -> std::expected<DecoderStateAllocation, DecoderStateError> {
            // Recorded before the refusal below, so an ask that fails is counted as well.
            asks.push_back(ask);
            if (ask.generation_steps == refused_steps) return std::unexpected(DecoderStateError{DecoderStateError::ZeroPositions{"self"}});
            // Ten resident bytes per step; the ull suffix makes the product 64 bits wide.
            return DecoderStateAllocation{"self", ask.generation_steps, 448, {0, ask.generation_steps * 10ull}, std::nullopt, K::SelfAttentionKv};
        };
    };
    // Zero refuses nothing here, because the two asks carry 20 and 448 steps.
    auto planned = plan_within_envelope("fam", invocation, envelope, states(0));
    ASSERT_TRUE(planned) << planned.error().to_string();
    ASSERT_EQ(asks.size(), 2u);
    // The planner asks twice, in this order: first for the invocation itself with the reserve flag
    // off, then for the whole envelope with the flag on.
    EXPECT_EQ(asks[0].samples, 16000u);
    EXPECT_FALSE(asks[0].reserve);
    EXPECT_EQ(asks[1].samples, 480000u);
    EXPECT_EQ(asks[1].generation_steps, 448u);
    EXPECT_TRUE(asks[1].reserve);
    // 20 steps at 10 bytes give 200 for the invocation, and 448 steps give 4480 for the envelope.
    EXPECT_EQ(planned->logical_bytes.resident, 200u);
    EXPECT_EQ(planned->reserve_bytes.resident, 4480u);

    const std::string prefix = "model family 'fam' decoder-state topology failed: ";
    struct Case {
        DecoderInvocation invocation;
        std::uint32_t refused_steps;
        std::size_t asked;
        std::string text;
    };
    // The third column is the number of asks made before planning stops. A rate of 8000 fails the
    // envelope check, so nothing is asked. Refusing 20 steps fails the first ask and the second is
    // not made; refusing 448 lets the first succeed and fails the second. The family name is put
    // in front in all three rows.
    const std::vector<Case> cases{
        {{16000, 8000, 20}, 0, 0, prefix + "decoder invocation lies outside its declared session envelope"},
        {invocation, 20, 1, prefix + "decoder state 'self' must contain at least one position"},
        {invocation, 448, 2, prefix + "decoder state 'self' must contain at least one position"},
    };
    for (const auto& c : cases) {
        // The list is shared by all rows, so it is emptied or the counts would add up.
        asks.clear();
        auto r = plan_within_envelope("fam", c.invocation, envelope, states(c.refused_steps));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_EQ(asks.size(), c.asked) << c.text;
    }
}

TEST(DecoderStateErrorText, EveryVariant) {
    using E = DecoderStateError;
    // Two-number rows use different values, so swapped arguments would show in the text. In the
    // semantic context row the total is passed in with its parts: prompt 3, generation 4, sum 7,
    // cap 6.
    const std::vector<std::pair<E, std::string>> cases{
        {{E::EmptyInvocation{}}, "decoder invocation must contain at least one sample"},
        {{E::EmptyInvocationEnvelope{}}, "decoder invocation envelope must contain at least one sample"},
        {{E::EmptyGenerationBudget{}}, "causal decoder generation budget must contain at least one step"},
        {{E::InvocationOutsideEnvelope{}}, "decoder invocation lies outside its declared session envelope"},
        {{E::InvocationSampleLimitExceeded{20, 10}}, "decoder invocation contains 20 samples, exceeding the family limit 10"},
        {{E::UnsupportedSampleRate{16000, 8000}}, "decoder topology requires 16000 Hz audio, got 8000 Hz"},
        {{E::EmptyStateId{}}, "decoder state id must not be empty"},
        {{E::ZeroPositionCap{"s"}}, "decoder state 's' must have a positive hard position cap"},
        {{E::ZeroPositions{"s"}}, "decoder state 's' must contain at least one position"},
        {{E::ZeroSequenceCount{"s"}}, "decoder state 's' must have a positive sequence count"},
        {{E::PositionCapExceeded{"s", 500, 448}}, "decoder state 's' requires 500 positions, exceeding its hard cap 448"},
        {{E::SemanticContextCapExceeded{"s", 3, 4, 7, 6}},
         "decoder state 's' semantic context requires prompt 3 + generation 4 = 7 positions, exceeding model cap 6"},
        {{E::StateCountMismatch{1, 2}}, "logical/reserve decoder state counts differ: logical=1, reserve=2"},
        {{E::EmptyStateSet{}}, "a planned decoder-state topology must declare at least one state stream"},
        {{E::StateSetMismatch{"a", "b"}}, "logical/reserve decoder state sets differ: logical='a', reserve='b'"},
        {{E::DuplicateStateId{"a"}}, "decoder topology returned duplicate state id 'a'"},
        {{E::StateIdMissing{"a"}}, "decoder-state plan is missing required allocation 'a'"},
        {{E::StateKindMismatch{"a", DecoderStateKind::SelfAttentionKv, DecoderStateKind::CrossAttentionKv}},
         "decoder-state allocation 'a' has kind CrossAttentionKv, expected SelfAttentionKv"},
        {{E::StateIdSetMismatch{"a"}}, "logical/reserve decoder state id sets differ at 'a'"},
        {{E::StateCapMismatch{"s", 1, 2}}, "decoder state 's' hard caps differ: logical=1, reserve=2"},
        {{E::ReserveDoesNotCoverLogical{"s", 5, 4}}, "decoder state 's' reserve does not cover logical demand: logical=5, reserve=4"},
        {{E::ReserveBytesDoNotCoverLogical{"s", {10, 20}, {30, 5}}},
         "decoder state 's' reserve bytes do not cover logical bytes: logical=StateBytes { host: 10, resident: 20 }, "
         "reserve=StateBytes { host: 30, resident: 5 }"},
        {{E::InvalidStateLayout{"s", "odd heads"}}, "decoder state 's' has an invalid storage layout: odd heads"},
        {{E::ArithmeticOverflow{"host state byte sum"}}, "decoder-state capacity arithmetic overflowed during host state byte sum"},
        {{E::DivisionByZero{}}, "decoder-state capacity arithmetic attempted division by zero"},
        {{E::Unavailable{"moonshine maximum invocation produces no encoder frames"}},
         "decoder-state topology is unavailable: moonshine maximum invocation produces no encoder frames"},
    };
    // Ties the table to the variant: adding an alternative to the error changes the right-hand
    // side and fails the test until a row is added. The assertion is fatal, so the texts are not
    // compared against an incomplete table.
    ASSERT_EQ(cases.size(), std::variant_size_v<decltype(E::kind)>);
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(PlanningErrorText, EveryVariantAndTheNesting) {
    using P = DecoderStatePlanningError;
    // Used by two rows below, which wrap the same inner error in different outer words.
    const DecoderStateError outside{DecoderStateError::InvocationOutsideEnvelope{}};
    // Where a planning error carries a state error, its own words come first, then a colon and the
    // inner text unchanged. The envelope duration is held as text, which lets a value such as NaN
    // be shown as it was given.
    const std::vector<std::pair<P, std::string>> cases{
        {{P::InvalidSampleRate{0}}, "decoder-state planning received invalid sample rate 0 Hz"},
        {{P::InvalidEnvelopeDuration{"NaN"}}, "decoder-state planning received invalid envelope duration 'NaN' seconds"},
        {{P::InvalidShape{{DecoderStateError::EmptyInvocation{}}}},
         "decoder-state planning shape is invalid: decoder invocation must contain at least one sample"},
        {{P::MetadataUnavailable{"moonshine", "missing required metadata key 'x'"}},
         "model family 'moonshine' decoder-state metadata is unavailable: missing required metadata key 'x'"},
        {{P::PromptTokenCountUnavailable{"qwen3-asr", "no tokenizer"}},
         "model family 'qwen3-asr' exact prompt token count is unavailable: no tokenizer"},
        {topology_failed("whisper", outside),
         "model family 'whisper' decoder-state topology failed: decoder invocation lies outside its declared session envelope"},
        {{P::ResidentRebind{outside}},
         "streaming decoder-state logical demand no longer fits the admitted resident session envelope: decoder invocation "
         "lies outside its declared session envelope"},
        {{P::StateClassChanged{}}, "streaming decoder-state family changed persistent-state class within one session"},
    };
    ASSERT_EQ(cases.size(), std::variant_size_v<decltype(P::kind)>);
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
        // Wrapped for an executor's caller, the text is unchanged.
        EXPECT_EQ(ExecutorBindingError{error}.to_string(), text);
    }
}

TEST(ExecutorBindingErrorText, EveryVariant) {
    using B = ExecutorBindingError;
    using R = ExecutionRouteError;
    // Most rows build an alternative of the binding error itself. The planning error and the route
    // error are carried whole and print their own text with no words added. The batch row prints
    // just its message; the flag beside it leaves no trace in the text.
    const std::vector<std::pair<B, std::string>> cases{
        {{B::UnsupportedCapability{"a", "cuda"}},
         "ggml execution capability is unsupported for adapter 'a': backend preference 'cuda'"},
        {{B::ExecutorUnavailable{"a", "f", "c"}}, "no ggml executor is registered for adapter 'a' (family 'f') and capability 'c'"},
        {{B::VerifiedPackRouteMismatch{"f", "x"}}, "verified pack route does not match selected family 'f' (architecture 'x')"},
        {{DecoderStatePlanningError{DecoderStatePlanningError::StateClassChanged{}}},
         "streaming decoder-state family changed persistent-state class within one session"},
        {{B::DecoderStateContractMismatch{"e", "a"}},
         "executor 'e' decoder-state contract does not match the state carried by adapter 'a'"},
        {{B::PhraseBiasUnsupported{"a", "f"}}, "phrase bias / hotword boosting is unsupported for adapter 'a' (family 'f')"},
        {{B::ExecutorFailed{"e", "a", "boom"}}, "ggml executor 'e' failed for adapter 'a': boom"},
        {{B::AdapterUnsupportedForFamily{"f", "/p/lora.gguf"}},
         "an adapter pack is active ('/p/lora.gguf') but model family 'f' does not implement an adapter-binding strategy; "
         "fail-closed"},
        {{B::AdapterBindingContractMismatch{"f", "qwen3-asr-lora-v1", "moonshine-lora-v1"}},
         "adapter binding contract mismatch for family 'f': descriptor declares 'qwen3-asr-lora-v1', executor provides "
         "'moonshine-lora-v1'"},
        {{R{R::DeviceNotFound{"gpu:9"}}}, "requested execution device was not found: gpu:9"},
        {{B::ServeBatchUnavailable{"lane is draining", true}}, "lane is draining"},
    };
    ASSERT_EQ(cases.size(), std::variant_size_v<decltype(B::kind)>);
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
    // The table reaches the route error through a single alternative, so these three are checked
    // directly.
    EXPECT_EQ((R{R::NotAddressable{"d"}}).to_string(), "requested execution device is not exactly addressable: d");
    EXPECT_EQ((R{R::InitFailed{"d"}}).to_string(), "requested execution device failed to initialize: d");
    EXPECT_EQ((R{R::AcceleratedUnavailable{}}).to_string(), "no accelerated execution device is available");
}

// Refusals of what the request asks for are the caller's fault; the engine's own failures are not.
TEST(ExecutorBindingErrorText, RequestRefusals) {
    using B = ExecutorBindingError;
    using P = arch::BuiltinRegistryError;
    // A family passes the shared core's hot-word refusal on as its flag, inside its own words.
    const auto hotwords = [](decltype(P::kind) kind) {
        const P error{std::move(kind)};
        // The text and the flag are both taken from the same registry error, as the last two
        // fields of the executor failure. The flag is what request_refused() goes by; the text is
        // only for reading.
        return B{B::ExecutorFailed{"e", "a", "decoder graph execution failed: " + arch::fmt_builtin_registry_error(error), arch::refuses_request(error)}};
    };
    // Pairs of rows differ in little but the flag: an executor failure with true is a refusal, and
    // one that leaves it out is not. The two tokenization failures differ in the same way, one
    // level further down. Unsupported phrase bias is a refusal by its kind, without any flag. The
    // true in the batch row has another meaning and does not make it a refusal.
    const std::vector<std::pair<B, bool>> cases{
        {hotwords(P::PhraseBiasNotEncodable{"p"}), true},
        {hotwords(P::PhraseBiasTokenizationFailed{"p", "tokenizer produced an empty phrase-bias token sequence", true}), true},
        // A pack without the word delimiter fails in the same words, and is the engine's fault.
        {hotwords(P::PhraseBiasTokenizationFailed{"p", "wav2vec2-ctc tokenizer is missing word delimiter token"}), false},
        {hotwords(P::UnknownDecodePolicy{"p"}), false},
        // The words of a text decide nothing.
        {{B::ExecutorFailed{"e", "a", "moonshine phrase-bias tokenization failed: tokenizer cannot encode phrase-bias entries"}}, false},
        {{B::ExecutorFailed{"e", "a", "no such language", true}}, true},
        {{B::ExecutorFailed{"e", "a", "boom"}}, false},
        {{B::PhraseBiasUnsupported{"a", "f"}}, true},
        {{B::ExecutorUnavailable{"a", "f", "c"}}, false},
        {{B::ServeBatchUnavailable{"lane is draining", true}}, false},
    };
    // The error's text is printed on a mismatch, since the rows have no names of their own.
    for (const auto& [error, refused] : cases) EXPECT_EQ(error.request_refused(), refused) << error.to_string();
}

TEST(BlockStackDescriptorError, DebugFormNamesEveryField) {
    using E = BlockStackDescriptorError;
    using arch::BlockKind;
    using arch::StageRole;
    // The debug form is the alternative's name followed by its fields in braces, in the order they
    // are declared. Strings appear in quotes, while enum values and numbers stand bare, as in
    // "role: Encoder" and "descriptor_count: 50". The tensor scope and layer count rows give the
    // two sides different values, so a swap would be seen.
    const std::vector<std::pair<E, std::string>> cases{
        {{E::MissingBlockStack{"x"}}, "MissingBlockStack { model_architecture: \"x\" }"},
        {{E::OrchestrationShapeMismatch{"x", arch::OrchestrationShape::Ctc, arch::OrchestrationShape::LlmDecoder}},
         "OrchestrationShapeMismatch { model_architecture: \"x\", expected: Ctc, declared: LlmDecoder }"},
        {{E::StageRoleAbsent{"x", StageRole::Decoder}}, "StageRoleAbsent { model_architecture: \"x\", role: Decoder }"},
        {{E::BlockKindMismatch{"x", StageRole::Encoder, BlockKind::ConformerBlock, BlockKind::SanMFsmnEncoderLayer}},
         "BlockKindMismatch { model_architecture: \"x\", role: Encoder, descriptor_kind: ConformerBlock, hook_kind: "
         "SanMFsmnEncoderLayer }"},
        {{E::TensorScopeMismatch{"x", StageRole::Encoder, "enc.blk", "encoder.layers"}},
         "TensorScopeMismatch { model_architecture: \"x\", role: Encoder, descriptor_scope: \"enc.blk\", hook_scope: "
         "\"encoder.layers\" }"},
        {{E::LayerCountMismatch{"sensevoice-sanm-ctc", StageRole::Encoder, "sensevoice.n_layers", 50, 49}},
         "LayerCountMismatch { model_architecture: \"sensevoice-sanm-ctc\", role: Encoder, layer_count_hparam: "
         "\"sensevoice.n_layers\", descriptor_count: 50, family_count: 49 }"},
        {{E::LayerCountHparamUnresolved{"x", "k"}},
         "LayerCountHparamUnresolved { model_architecture: \"x\", layer_count_hparam: \"k\" }"},
        {{E::DecoderRequestedForCtcShape{"x"}}, "DecoderRequestedForCtcShape { model_architecture: \"x\" }"},
    };
    // As with the text tables, a new alternative must get a row before this passes.
    ASSERT_EQ(cases.size(), std::variant_size_v<decltype(E::kind)>);
    for (const auto& [error, text] : cases) EXPECT_EQ(error.debug(), text);
}

TEST(RegistryBuildErrorText, InventoryTokenizerAndFrontEnd) {
    using I = BuiltinInventoryError;
    using T = BuiltinTokenizerError;
    using F = BuiltinFrontendError;
    using Topology = arch::DecoderStateTopology;
    // The rows come from three unrelated error types, so each is turned into text while the table
    // is built, and no check against a variant's size is made. Some texts name the fields in
    // another order than they are passed: for the unknown component "comp" comes before "arch".
    // The tokenizer and the front end report an unknown architecture in the same words.
    const std::vector<std::pair<std::string, std::string>> cases{
        {I{I::UnknownExecutorComponent{"arch", "comp"}}.to_string(),
         "unknown builtin executor component 'comp' for architecture 'arch'"},
        {I{I::DuplicateArchitecture{"a"}}.to_string(), "duplicate builtin architecture 'a' in executor inventory"},
        {I{I::ExecutorComponentMismatch{"a", "d", "r"}}.to_string(),
         "builtin executor component mismatch for architecture 'a': declared='d', actual='r'"},
        {I{I::DecoderStateContractFailed{"a", "m"}}.to_string(),
         "builtin executor decoder-state contract failed for architecture 'a': m"},
        {I{I::DecoderStateTopologyMismatch{"a", Topology::None, Topology::CausalSelfAttentionKv}}.to_string(),
         "builtin executor decoder-state topology mismatch for architecture 'a': declared=None, actual=CausalSelfAttentionKv"},
        {T{T::UnknownArchitecture{"a"}}.to_string(), "unknown builtin model architecture 'a'"},
        {T{T::UnknownTokenizer{"t"}}.to_string(), "unknown builtin tokenizer 't'"},
        {T{T::MaterializationFailed{"t", "bad vocab"}}.to_string(), "builtin tokenizer 't' materialization failed: bad vocab"},
        {F{F::UnknownArchitecture{"a"}}.to_string(), "unknown builtin model architecture 'a'"},
        {F{F::UnknownFrontend{"f"}}.to_string(), "unknown builtin audio frontend 'f'"},
        {F{F::Unsupported{"f", "m"}}.to_string(), "builtin audio frontend 'f' materialization is unsupported: m"},
        {F{F::Failed{"f", "m"}}.to_string(), "builtin audio frontend 'f' materialization failed: m"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace vestral::registry

namespace vestral::registry {
namespace {

TEST(RequestStateFootprint, TheNewDemandIsPairedWithTheAdmittedReserve) {
    using K = DecoderStateKind;
    // Builds a plan whose reserve equals its logical demand by pairing one state with itself. The
    // size follows from the positions: plan(20) has 20 host bytes and 200 resident bytes, under a
    // hard cap of 64.
    auto plan = [](uint64_t positions) {
        const DecoderStateAllocation state{"self", positions, 64, {positions, 10 * positions}, std::nullopt, K::SelfAttentionKv};
        return std::make_shared<const PlannedDecoderState>(*state_footprint_sum(std::vector{state}, std::vector{state}));
    };
    const SharedPlannedDecoderState admitted = plan(20);

    // No state now and none admitted is a success that carries a null plan, not an error.
    EXPECT_EQ(*request_state_footprint(nullptr, nullptr), nullptr);
    // The request's own reserve of 12 positions is dropped and the admitted one takes its place,
    // so the result pairs 12 with 20 and keeps the admitted 200 resident bytes.
    auto fits = request_state_footprint(plan(12), admitted.get());
    ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
    EXPECT_EQ((*fits)->states.front().first.positions, 12u);
    EXPECT_EQ((*fits)->states.front().second.positions, 20u);
    EXPECT_EQ((*fits)->reserve_bytes.resident, 200u);

    struct Case {
        SharedPlannedDecoderState current;
        // A borrowed pointer: the admitted plan is owned by the test and outlives the table.
        const PlannedDecoderState* admitted;
        std::string text;
    };
    // A null on just one side means the session gained or lost its decoder state, and both
    // directions give the same error. 30 positions are refused against the admitted 20 although
    // the hard cap is 64, so the admitted reserve is the limit that counts, and the inner state
    // error is quoted after the session's own words.
    const Case cases[] = {
        {nullptr, admitted.get(), "streaming decoder-state family changed persistent-state class within one session"},
        {plan(12), nullptr, "streaming decoder-state family changed persistent-state class within one session"},
        {plan(30), admitted.get(),
         "streaming decoder-state logical demand no longer fits the admitted resident session envelope: decoder state 'self' "
         "reserve does not cover logical demand: logical=30, reserve=20"},
    };
    for (const Case& c : cases) {
        auto r = request_state_footprint(c.current, c.admitted);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace vestral::registry
