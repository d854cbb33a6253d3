// The Qwen3-ASR execution failures: each kind's text around the component's own, and their form at
// the registry, where a serve batch's busy answer keeps its text and queue-full flag.
#include <gtest/gtest.h>

#include "models/qwen/execution_error.h"

namespace vestral::models::qwen {
namespace {

using E = Qwen3AsrExecutionError;
using C = CausalDecoderStateError;

TEST(Qwen3AsrExecutionError, EachKindShowsItsTextAroundTheComponentsOwn) {
    // Whole messages are compared, since they reach the user. Field order and printing order
    // differ in some kinds: ResidentBelowLogical{147, 100} takes the logical span first but prints
    // the resident 100 first, and MeasuredVersusPlanned{148, 147} takes the planned count first
    // but prints the measured 147 first. AudioShape takes the required rate, then the given rate
    // and channels. StateAxisInvalid wraps a registry error, whose own text must follow at the
    // end.
    const struct {
        E error;
        std::string text;
    } cases[] = {
        {{E::RuntimeFamily{"ggml-family-qwen3-asr-runtime-v1", "x"}}, "qwen3-asr ggml executor requires adapter 'ggml-family-qwen3-asr-runtime-v1', got 'x'"},
        {{E::RuntimeContract{"m"}}, "qwen3-asr runtime contract check failed: m"},
        {{E::MetadataRead{"m"}}, "qwen3-asr runtime metadata read failed: m"},
        {{E::DecodePrompt{"m"}}, "qwen3-asr decode prompt construction failed: m"},
        {{E::MelFrontend{"m"}}, "qwen3-asr mel frontend failed: m"},
        {{E::AudioEncoder{"m"}}, "qwen3-asr audio encoder failed: m"},
        {{E::TokenEmbeddingPrefill{"m"}}, "qwen3-asr token embedding prefill failed: m"},
        {{E::PromptEmbeddingAssembly{"m"}}, "qwen3-asr prompt embedding assembly failed: m"},
        {{E::GreedyDecodeLoop{"m"}}, "qwen3-asr greedy decode loop failed: m"},
        {{E::DecodeTokenBudget{"m"}}, "qwen3-asr decode token budget is unavailable: m"},
        {{E::DecoderStateCapacity{{C::NoPlannedState{}}}},
         "qwen3-asr decoder-state capacity contract failed: causal decoder request carries no planned persistent state"},
        {{E::DecoderStateCapacity{{C::ZeroLogicalSpan{}}}}, "qwen3-asr decoder-state capacity contract failed: causal decoder logical KV span must be positive"},
        {{E::DecoderStateCapacity{{C::ResidentBelowLogical{147, 100}}}},
         "qwen3-asr decoder-state capacity contract failed: causal decoder resident KV span 100 does not cover logical span 147"},
        {{E::DecoderStateCapacity{{C::MeasuredVersusPlanned{148, 147}}}},
         "qwen3-asr decoder-state capacity contract failed: causal decoder runtime measured 147 KV positions, but the planner proved 148"},
        {{E::DecoderStateCapacity{{C::StateAxisInvalid{"qwen3.decoder.self_kv", {registry::DecoderStateError::StateIdMissing{"qwen3.decoder.self_kv"}}}}}},
         "qwen3-asr decoder-state capacity contract failed: causal decoder state axis 'qwen3.decoder.self_kv' is invalid: decoder-state plan is "
         "missing required allocation 'qwen3.decoder.self_kv'"},
        {{E::LogitsHead{"m"}}, "qwen3-asr llm logits head failed: m"},
        {{E::DecodeStep{"m"}}, "qwen3-asr llm transformer decode step failed: m"},
        {{E::RuntimeOwnership{"unified-audio-encoder", "m"}}, "qwen3-asr unified-audio-encoder runtime ownership failed: m"},
        {{E::AudioShape{16000, 8000, 2}}, "qwen3-asr ggml executor currently supports only 16000Hz mono input, got sample_rate=8000 channels=2"},
        {{E::ServeBatchPassthrough{"qwen serve batch queue is full", true}}, "qwen serve batch queue is full"},
    };
    // ServeBatchPassthrough is the one kind in the table without a "qwen3-asr" prefix: its text
    // comes out exactly as it went in.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Qwen3AsrExecutionError, AtTheRegistryABusyServeBatchKeepsItsTextAndFlagAndAnyOtherIsTheExecutorsFailure) {
    using B = registry::ExecutorBindingError;
    // Both flag values are run, so a conversion that fixed `retryable` to one value would fail one
    // of the rounds. A full queue may be tried again; a reply that timed out is not marked so.
    for (const bool full : {true, false}) {
        const std::string text = full ? "qwen serve batch queue is full" : "qwen serve batch owner reply timed out";
        const B busy = qwen3_asr_registry_error({E::ServeBatchPassthrough{text, full}}, "qwen3-asr.ggml-executor.v1", "family");
        // get_if gives null for another kind, and the assertion after it stops the test before the
        // fields are read.
        const auto* unavailable = std::get_if<B::ServeBatchUnavailable>(&busy.kind);
        ASSERT_NE(unavailable, nullptr);
        EXPECT_EQ(unavailable->reason, text);
        EXPECT_EQ(unavailable->retryable, full);
    }
    // Any failure of the model's own, here the mel frontend's, becomes ExecutorFailed. It carries
    // the executor and adapter ids passed to the conversion, in that order, and the full prefixed
    // text as its reason, not the bare "m".
    const B failed = qwen3_asr_registry_error({E::MelFrontend{"m"}}, "qwen3-asr.ggml-executor.v1", "family");
    const auto* executor = std::get_if<B::ExecutorFailed>(&failed.kind);
    ASSERT_NE(executor, nullptr);
    EXPECT_EQ(executor->executor_id, "qwen3-asr.ggml-executor.v1");
    EXPECT_EQ(executor->adapter_id, "family");
    EXPECT_EQ(executor->reason, "qwen3-asr mel frontend failed: m");
}

}  // namespace
}  // namespace vestral::models::qwen
