/*
 * Tests how architecture descriptors and the executor registry are checked against each other and
 * turned into route tables. The offline table finds most executors by adapter and one through a
 * composed executor keyed by capability, while the streaming table finds them all by adapter. The
 * refusal cases alter either a copy of the inventory or a freshly built registry, then expect the
 * same text from both builds. The remaining tests call single checks directly: linked import
 * symbols, their anchors and resident footprints.
 */
#include "registry/wiring.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/assert.h"
#include "registry/composed_executor.h"
#include "registry_fixtures.h"

namespace vestral::registry {
namespace {

using fixtures::inventory_copy;
using fixtures::row;
using fixtures::ScriptedExecutor;
using fixtures::Table;

// Kept in a static so a reference can be returned; a test that needs a variant copies it first.
const arch::AdapterRoute& whisper_route() {
    static const auto route = arch::adapter_route(*arch::find_builtin_descriptor("whisper-encoder-decoder"));
    return route;
}

TEST(OfflineRouteTable, DedicatedExecutorsByAdapterAndQwenThroughTheComposedExecutor) {
    auto registry = build_builtin_executor_registry();
    ASSERT_TRUE(registry);
    auto table = check_pack_import_surface(*registry);
    ASSERT_TRUE(table) << table.error().to_string();
    // 15 dedicated adapters plus Qwen3-ASR behind the composed executor make up the 16 that the
    // streaming table lists.
    EXPECT_EQ(table->adapter_executors.size(), 15u);
    EXPECT_FALSE(table->adapter_executors.contains("ggml-family-qwen3-asr-runtime-v1"));
    for (const auto& [adapter, route] : table->adapter_executors) EXPECT_EQ(route.operation_selector, 1u) << adapter;
    ASSERT_EQ(table->capability_executors.size(), 1u);
    const auto& [key, composed] = *table->capability_executors.begin();
    EXPECT_EQ(key, "native-graph-lowering-v1");
    EXPECT_EQ(composed.executor->executor_id(), kComposedExecutorId);
    // Qwen3-ASR is its only member: its requests reach the Qwen executor, others find nothing.
    const auto qwen = arch::adapter_route(*arch::find_builtin_descriptor("qwen3-asr-encoder-decoder"));
    // The plan has no services and its pack is a Dolphin one, so a failure is expected here. What
    // counts is the prefix: it names the Qwen executor, which proves that the request was passed
    // on to it. The rest of the text is left unchecked.
    EXPECT_TRUE(composed.executor->execute(fixtures::plan_for(qwen))
                    .error()
                    .to_string()
                    .starts_with("ggml executor 'qwen3-asr.ggml-executor.v1' failed for adapter 'ggml-family-qwen3-asr-runtime-v1': "));
    EXPECT_EQ(composed.executor->execute(fixtures::plan_for(whisper_route())).error().to_string(),
              "no ggml executor is registered for adapter 'ggml-family-whisper-runtime-v1' (family 'whisper') and "
              "capability 'model-architecture-executor'");
    EXPECT_TRUE(composed.executor->supports_phrase_bias());
    // The offline table leaves the streaming and granularity maps empty; only the streaming build
    // fills them.
    EXPECT_TRUE(table->adapter_streaming.empty() && table->capability_streaming.empty());
    EXPECT_TRUE(table->adapter_granularity.empty() && table->capability_granularity.empty());
}

TEST(StreamingRouteTable, EveryArchitectureByAdapter) {
    auto registry = build_builtin_executor_registry();
    ASSERT_TRUE(registry);
    auto table = check_streaming_dispatch_wiring(*registry);
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_EQ(table->adapter_executors.size(), 16u);
    EXPECT_EQ(table->adapter_streaming.size(), 16u);
    EXPECT_EQ(table->adapter_granularity.size(), 16u);
    // Qwen3-ASR is found by adapter here, so the composed executor has no entry in this table.
    EXPECT_TRUE(table->capability_executors.empty());
    EXPECT_EQ(table->adapter_granularity.at("ggml-family-xasr-zipformer-runtime-v1"), arch::PartialGranularity::FrameSyncAppend);
    EXPECT_EQ(partial_granularity(*table, whisper_route()), arch::PartialGranularity::RevisableSnapshot);

    auto unknown = whisper_route();
    // Only the adapter id changes while family and architecture stay valid, so the lookup must not
    // fall back to them.
    unknown.adapter_id = "ggml-family-unknown-runtime-v1";
    EXPECT_FALSE(has_streaming_executor(*table, unknown));
    // An unknown adapter gives no value rather than a default granularity.
    EXPECT_EQ(partial_granularity(*table, unknown), std::nullopt);
}

// With no members, the general queries answer with neutral values, while the calls that need a
// route fail. All three fail with the text an unmatched route gets from a composed executor that
// does have members.
TEST(ComposedExecutor, WithoutMembersRoutesNothing) {
    auto composed = make_composed_executor({});
    EXPECT_FALSE(composed->supports_phrase_bias());
    EXPECT_EQ(composed->adapter_binding_strategy(), AdapterBindingStrategy::None);
    const std::string unavailable =
        "no ggml executor is registered for adapter 'ggml-family-whisper-runtime-v1' (family 'whisper') and capability "
        "'model-architecture-executor'";
    EXPECT_EQ(composed->resolve_adapter_binding(whisper_route()).error().to_string(), unavailable);
    EXPECT_EQ(composed->decoder_state_planner(whisper_route()).error().to_string(), unavailable);
    EXPECT_EQ(composed->plan_decoder_state(whisper_route(), {}).error().to_string(), unavailable);
}

// A null function leaves its input unaltered, so a case can break the table or the registry alone
// and the expected text can be traced to that one change.
struct WiringCase {
    std::string name;
    std::function<void(Table&)> alter_table;
    std::function<void(ExecutorRegistry&)> alter_registry;
    std::string expected;
};

// Lets GoogleTest print the case name in failure output instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const WiringCase& c) { return os << c.name; }

class WiringRefusal : public ::testing::TestWithParam<WiringCase> {};

// Both table builds refuse the same inconsistency with the same text.
TEST_P(WiringRefusal, BothTablesFailWithTheFirstProblem) {
    const auto& c = GetParam();
    // Inventory and registry are built anew for each case, so alterations do not add up. The
    // registry comes from the shipped inventory even when the table passed along with it is
    // altered.
    auto table = inventory_copy();
    if (c.alter_table) c.alter_table(table);
    auto registry = build_builtin_executor_registry().value();
    if (c.alter_registry) c.alter_registry(registry);
    auto offline = check_pack_import_surface(registry, table);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().to_string(), c.expected);
    auto streaming = check_streaming_dispatch_wiring(registry, table);
    ASSERT_FALSE(streaming);
    EXPECT_EQ(streaming.error().to_string(), c.expected);
}

// Both table builds put the leading part in front of a wiring problem; calling the wiring check
// directly, as a later test does, gives the text from "native family" on.
const std::string kFamily = "native family runtime wiring validation failed: native family ";

// Three kinds of refusal are covered. Registry changes fail as materialization errors, because an
// executor is missing or contradicts its descriptor. Table changes mostly fail in family wiring,
// on decode policies or empty fields. The last case fails in the inventory's own validation, which
// comes before both.
INSTANTIATE_TEST_SUITE_P(
    Cases, WiringRefusal,
    ::testing::Values(
        WiringCase{"executor_reports_other_id", nullptr,
                   [](ExecutorRegistry& r) {
                       // The components match the declared self and cross attention topology, so
                       // the id is the only mismatch.
                       r.at("whisper-encoder-decoder") = executor_pair(std::make_shared<ScriptedExecutor>(
                           "whisper.ggml-executor.v2",
                           std::vector<DecoderStateComponent>{{"s", DecoderStateKind::SelfAttentionKv},
                                                              {"c", DecoderStateKind::CrossAttentionKv}}));
                   },
                   "builtin executor materialization failed: builtin executor component mismatch for architecture "
                   "'whisper-encoder-decoder': declared='whisper.ggml-executor.v1', actual='whisper.ggml-executor.v2'"},
        WiringCase{"two_self_components_against_self_and_cross", nullptr,
                   [](ExecutorRegistry& r) {
                       // The id is the declared one, which lets the check get as far as the
                       // topology. Both kinds must be present to count as encoder-decoder; two
                       // self-attention components fall into the family-defined class.
                       r.at("whisper-encoder-decoder") = executor_pair(std::make_shared<ScriptedExecutor>(
                           "whisper.ggml-executor.v1",
                           std::vector<DecoderStateComponent>{{"a", DecoderStateKind::SelfAttentionKv},
                                                              {"b", DecoderStateKind::SelfAttentionKv}}));
                   },
                   "builtin executor materialization failed: builtin executor decoder-state topology mismatch for "
                   "architecture 'whisper-encoder-decoder': declared=EncoderDecoderSelfAndCrossAttentionKv, "
                   "actual=FamilyDefinedTokenScaledPersistent"},
        WiringCase{"one_cross_component_is_token_scaled", nullptr,
                   [](ExecutorRegistry& r) {
                       // A lone cross-attention component is not classed as causal, which takes a
                       // single self-attention one.
                       r.at("granite-speech") = executor_pair(std::make_shared<ScriptedExecutor>(
                           "granite-speech.ggml-executor.v0",
                           std::vector<DecoderStateComponent>{{"c", DecoderStateKind::CrossAttentionKv}}));
                   },
                   "builtin executor materialization failed: builtin executor decoder-state topology mismatch for "
                   "architecture 'granite-speech': declared=CausalSelfAttentionKv, actual=FamilyDefinedTokenScaledPersistent"},
        WiringCase{"planner_where_none_is_declared", nullptr,
                   [](ExecutorRegistry& r) {
                       // One self-attention component is classed as causal, while this
                       // architecture declares no decoder state. Having a planner at all is
                       // therefore the mismatch.
                       r.at("wav2vec2-ctc") = executor_pair(std::make_shared<ScriptedExecutor>(
                           "wav2vec2-ctc.ggml-executor.v0",
                           std::vector<DecoderStateComponent>{{"s", DecoderStateKind::SelfAttentionKv}}));
                   },
                   "builtin executor materialization failed: builtin executor decoder-state topology mismatch for "
                   "architecture 'wav2vec2-ctc': declared=None, actual=CausalSelfAttentionKv"},
        WiringCase{"architecture_without_executor", nullptr, [](ExecutorRegistry& r) { r.erase("mimo-asr"); },
                   "builtin executor materialization failed: unknown builtin executor component "
                   "'mimo-asr.ggml-executor.v0' for architecture 'mimo-asr'"},
        WiringCase{"ctc_policy_without_blank",
                   [](Table& t) { row(t, "parakeet-fastconformer-ctc").decode_policy.ctc_blank_token_id.reset(); }, nullptr,
                   kFamily + "'parakeet-ctc' CTC shared decode policy 'parakeet-ctc.greedy.ctc.v0' is missing ctc_blank_token_id"},
        WiringCase{"ctc_policy_on_seq2seq_driver",
                   [](Table& t) {
                       // The policy id stays registered as a CTC policy, so only the driver the
                       // component would run on is changed, and the two disagree.
                       row(t, "sensevoice-sanm-ctc").decode_policy.shared_driver_kind = arch::SharedDecodeDriver::Seq2SeqGreedyV0;
                   },
                   nullptr,
                   kFamily + "'sensevoice' embeds shared decode policy 'sensevoice.greedy.ctc.v0' as CtcGreedyV0 but the "
                             "component executes as Seq2SeqGreedyV0"},
        WiringCase{"dedicated_policy_on_shared_driver",
                   [](Table& t) { row(t, "parakeet-fastconformer-tdt").decode_policy.id = "parakeet-ctc.greedy.ctc.v0"; },
                   nullptr,
                   kFamily + "'parakeet-tdt' declares Dedicated decode but policy 'parakeet-ctc.greedy.ctc.v0' is still "
                             "registered on the shared driver"},
        WiringCase{"empty_tooling_path", [](Table& t) { row(t, "mimo-asr").pack_import.tooling_path = ""; }, nullptr,
                   kFamily + "'mimo-asr' external pack-import tooling path is empty"},
        WiringCase{"empty_dumper_path",
                   [](Table& t) { row(t, "granite-speech").reference_dumper_path = std::string_view{}; }, nullptr,
                   kFamily + "'granite-speech' reference dumper path is empty"},
        WiringCase{"empty_catalog_family", [](Table& t) { row(t, "dolphin-ebranchformer-ctc-attention").catalog_family_id = ""; },
                   nullptr, kFamily + "'dolphin' has empty catalog_family_id"},
        WiringCase{"empty_tensor_contract", [](Table& t) { row(t, "wav2vec2-ctc").runtime_tensor_contract_id = ""; }, nullptr,
                   kFamily + "'wav2vec2-ctc' has empty runtime_tensor_contract_id"},
        WiringCase{"inventory_validation_first",
                   [](Table& t) {
                       // Two faults are planted on one row. The empty contract id is refused when
                       // it stands alone, as the case above shows, so seeing only the slug error
                       // proves that inventory validation runs first.
                       row(t, "wav2vec2-ctc").module_slug = "Wav2Vec2";
                       row(t, "wav2vec2-ctc").runtime_tensor_contract_id = "";
                   },
                   nullptr,
                   "builtin architecture registry failed validation: ModuleSlugNotSnakeCase { model_architecture: "
                   "\"wav2vec2-ctc\", module_slug: \"Wav2Vec2\" }"}));

TEST(StreamingRouteTable, ArchitectureWithoutStreamingExecutor) {
    auto registry = build_builtin_executor_registry().value();
    // Removes only the streaming half of the entry; the offline executor stays, which is why the
    // offline table can still be built at the end of this test.
    registry.at("sensevoice-sanm-ctc").streaming.reset();
    auto table = check_streaming_dispatch_wiring(registry);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().to_string(),
              "builtin streaming dispatch is missing a streaming executor for ASR architecture 'sensevoice-sanm-ctc' "
              "(every registered family must declare one so realtime cadence stays descriptor-driven)");
    EXPECT_TRUE(check_pack_import_surface(registry));
}

TEST(NativeFamilyWiring, CoreSymbolMustBeLinked) {
    auto linked = collect_core_import_symbols();
    EXPECT_EQ(linked.size(), 15u);
    EXPECT_TRUE(validate_native_family_wiring(arch::builtin_inventory(), linked));
    // The inventory still names this symbol, so the set of linked symbols is now one short of what
    // the descriptors require.
    linked.erase("convert_local_moonshine_source_to_runtime_pack");
    auto result = validate_native_family_wiring(arch::builtin_inventory(), linked);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "native family 'moonshine' core pack-import symbol 'convert_local_moonshine_source_to_runtime_pack' is not "
              "force-linked");
}

// The anchor is stored as a plain function without captures, so the count has to live outside the
// test.
int anchor_calls = 0;
void counting_anchor() { ++anchor_calls; }

TEST(CoreImportSymbols, AnchorsAreCalledAndARepeatedSymbolIsADefect) {
    auto table = inventory_copy();
    row(table, "whisper-encoder-decoder").pack_import.anchor = counting_anchor;
    // Reset here so that the count is right when the test is repeated in one process.
    anchor_calls = 0;
    EXPECT_TRUE(collect_core_import_symbols(table).contains("convert_local_whisper_hf_source_to_runtime_pack"));
    EXPECT_EQ(anchor_calls, 1);

    // Two rows now name the same symbol. That is treated as a defect in the inventory and thrown,
    // whereas an unlinked symbol is returned as an error.
    row(table, "sensevoice-sanm-ctc").pack_import.symbol = "convert_local_whisper_hf_source_to_runtime_pack";
    try {
        collect_core_import_symbols(table);
        FAIL() << "expected an invariant violation";
    } catch (const InvariantViolation& e) {
        // Searches for the message as a part of what(), so any text around it does not matter.
        EXPECT_NE(std::string(e.what()).find("duplicate core pack-import symbol "
                                             "'convert_local_whisper_hf_source_to_runtime_pack' in builtin architecture inventory"),
                  std::string::npos)
            << e.what();
    }
}

TEST(ResidentFootprint, NamedDistinctComponents) {
    // A copy of the descriptor, so the altered footprints do not reach the shipped inventory. An
    // empty optional from the check means that no problem was found.
    auto d = *arch::find_builtin_descriptor("whisper-encoder-decoder");
    EXPECT_EQ(check_resident_footprint(d), std::nullopt);
    const arch::ResidentComponent repeated[] = {{"model-binding", "v1"}, {"model-binding", "v1"}};
    d.resident_footprint = repeated;
    EXPECT_EQ(check_resident_footprint(d), "DuplicateComponent(\"model-binding\")");
    // A single entry cannot be a duplicate, so this isolates the check for an empty name.
    const arch::ResidentComponent unnamed[] = {{"", "v1"}};
    d.resident_footprint = unnamed;
    EXPECT_EQ(check_resident_footprint(d), "EmptyComponentName");
}

}  // namespace
}  // namespace vestral::registry
