// The Qwen3-ASR unified owner build on the imported pack: its quote, its construction
// under one host-memory admission (its own nested claims join it), the claim held for the owner's
// life, and a refused claim that builds nothing.
#include <atomic>

#include "checkpoint_fixture.h"
#include "host_memory_fixtures.h"
#include "models/qwen/runtime_owners.h"
#include "nn/llm_decoder.h"
#include "packs/runtime_source.h"
#include "simulated_gpu.h"

namespace vestral::models::qwen {
namespace {

using memory_admission::MemoryDomain;

class QwenRuntimeOwners : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack());
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
        auto built = build_qwen3_asr_host_runtime(*source);
        ASSERT_TRUE(built) << built.error().to_string();
        host = std::make_shared<const Qwen3AsrHostRuntime>(std::move(*built));
    }

    Qwen3AsrOwnerInputs gpu_inputs() const {
        return {{registry::clone_runtime_source(*source), nullptr, nullptr}, host, ggml_runtime::GraphBackendKind::Gpu, nullptr};
    }

    // The default builds, counting how often the encoder is built.
    Qwen3AsrOwnerBuilds counted_builds() {
        Qwen3AsrOwnerBuilds builds = default_qwen3_asr_owner_builds();
        builds.encoder = [this, real = builds.encoder](const ggml_runtime::RuntimeSource& s, const ggml_runtime::GraphRunnerOptions& options) {
            ++encoders;
            return real(s, options);
        };
        return builds;
    }

    std::optional<ggml_runtime::RuntimeSource> source;
    SharedQwen3AsrHost host;
    std::atomic<int> encoders = 0;
};

TEST_F(QwenRuntimeOwners, AUnifiedOwnerQuotesItsLayerHandlesHoldsTheAdmittedClaimForItsLifeAndARefusedClaimBuildsNothing) {
    constexpr std::uint64_t kHandles = 2 * sizeof(nn::LlmDecoderLayerWeights);  // the fixture's language model has two layers
    auto quoted = quote_qwen3_unified_owner(gpu_inputs());
    ASSERT_TRUE(quoted && quoted->host_state) << quoted.error().to_string();
    EXPECT_EQ(quoted->host_state->resource_id, "qwen-unified-gpu-runtime:" + ggml_runtime::runtime_source_content_id(*source));
    EXPECT_EQ(quoted->host_state->peak_bytes, kHandles);
    EXPECT_EQ(quoted->host_state->retained_bytes, kHandles);
    EXPECT_EQ(quoted->retained_bytes, kHandles);
    EXPECT_EQ(qwen_resident_layer_handle_bytes(UINT64_MAX), std::nullopt);

    const auto device = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    // A scope of the test's own broker whose thread has no cohort, as an actor thread may not.
    testing::BrokerScope scope;
    ASSERT_EQ(execution::current_execution_cohort(), std::nullopt);
    const auto held = [&] { return scope.ledger->domain_snapshot(MemoryDomain::system_memory()); };
    const memory_admission::DomainMemorySnapshot before = held();
    {
        auto owner = build_qwen3_unified_owner(counted_builds(), std::move(*quoted));
        ASSERT_TRUE(owner) << owner.error().to_string();
        EXPECT_TRUE(owner->admission.reservation);
        EXPECT_EQ(owner->retained_host_bytes, kHandles);
        EXPECT_EQ(owner->admission.admitted_retained, owner->retained_host_bytes);
        EXPECT_GE(held().committed, before.committed + owner->retained_host_bytes);
        EXPECT_FALSE(held().exclusive_held);
    }
    EXPECT_EQ(held(), before);
    EXPECT_EQ(encoders, 1);

    // Another candidate holds system memory exclusively for the whole wait.
    auto gate = scope.ledger->reserve({testing::exclusive_system_memory_gate()}, false, 0, {});
    ASSERT_TRUE(gate);
    testing::FakeClock clock;
    auto quote = quote_qwen3_unified_owner(gpu_inputs());
    ASSERT_TRUE(quote);
    auto refused = build_qwen3_unified_owner(counted_builds(), std::move(*quote), clock.clock);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("qwen3-asr unified-runtime runtime ownership failed: host_state_admission: memory domain "
                                                        "system-memory is held exclusively by another provisional candidate"))
        << refused.error().to_string();
    EXPECT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(encoders, 1);
}

// Every decoder of the pack runs on the host half's layer plans; a host head is the host half's
// one copy, a graph head the pack's stored matrix on the decoder's runner.
TEST_F(QwenRuntimeOwners, DecodersShareTheHostHalfsLogitsHeadUnlessTheHeadRunsAsAGraph) {
    auto host_head = build_qwen3_asr_decoder(*source, *host, ggml_runtime::GraphBackendKind::Cpu, 1, false);
    ASSERT_TRUE(host_head) << host_head.error().to_string();
    EXPECT_EQ(host_head->shared_logits_head, host->logits_head);
    EXPECT_EQ(host_head->logits_head.graph_output, nullptr);
    EXPECT_EQ(host_head->layers.size(), host->decoder_plans->size());
    auto graph_head = build_qwen3_asr_decoder(*source, *host, ggml_runtime::GraphBackendKind::Cpu, 1, true);
    ASSERT_TRUE(graph_head) << graph_head.error().to_string();
    EXPECT_EQ(graph_head->shared_logits_head, nullptr);
    ASSERT_NE(graph_head->logits_head.graph_output, nullptr);
    EXPECT_NE(graph_head->logits_head.graph_output->type, GGML_TYPE_F32);
}

// The logits head is built with the decoder: its failure is the head's own, any other failure of
// the decoder build its graph init's.
TEST_F(QwenRuntimeOwners, ADecoderBuildFailureIsTheLogitsHeadsWhenTheHeadFailedAndTheGraphInitsOtherwise) {
    using K = qwen_decoder::QwenFamilyDecoderError::Kind;
    const struct {
        K kind;
        std::string text;
    } cases[] = {
        {K::LogitsHead, "qwen3-asr llm logits head failed: no head"},
        {K::Graph, "qwen3-asr runtime contract check failed: qwen3-asr whole-decoder graph init failed: qwen3-asr llm decoder graph failed: no head"},
    };
    for (const auto& c : cases) {
        Qwen3AsrOwnerBuilds builds = default_qwen3_asr_owner_builds();
        builds.decoder = [&c](const ggml_runtime::RuntimeSource&, const Qwen3AsrHostRuntime&, ggml_runtime::GraphBackendKind, bool,
                              std::span<const qwen_decoder::QwenLoraTarget>) -> std::expected<qwen_decoder::QwenDecoderRuntime, qwen_decoder::QwenFamilyDecoderError> {
            return std::unexpected(qwen_decoder::QwenFamilyDecoderError{c.kind, "no head", "qwen3-asr llm decoder"});
        };
        Qwen3AsrOwnerInputs inputs{{registry::clone_runtime_source(*source), nullptr, nullptr}, host, ggml_runtime::GraphBackendKind::Cpu, nullptr};
        auto built = build_qwen3_decoder_owner(builds, {std::move(inputs), std::nullopt, 0});
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace vestral::models::qwen
