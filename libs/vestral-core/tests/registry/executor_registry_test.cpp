/*
 * Pins what the executor registry holds and how the executors for unavailable families answer. The
 * registry comes from build_builtin_executor_registry, called without arguments or with an edited
 * inventory copy, and maps an architecture id to a batch and a streaming handle. One table of
 * expected ids checks its order and identities, and a changed inventory checks that a repeat is
 * refused. A second table is run against both the registered pair and the one from
 * make_unavailable_family_executor. Failure texts are compared whole, so a change of wording in
 * the runtime shows up here.
 */
#include "registry/executor_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "registry/unavailable_family_executor.h"
#include "registry_fixtures.h"

namespace vestral::registry {
namespace {

using fixtures::inventory_copy;

// The ids are written out because they do not follow from the architecture by one rule: the
// parakeet-tdt streaming id has "redecode" where its CTC sibling has "snapshot", and the
// xasr-zipformer one ends in .v0 where the others end in -v1.
struct ExpectedIds {
    std::string architecture, executor_id, streaming_id;
};

// Byte order of the architecture ids, with the ids each pair must report.
const std::vector<ExpectedIds> kExpected{
    {"cohere-transcribe-conformer-transformer", "cohere-transcribe.ggml-executor.v1",
     "cohere-transcribe-ggml-snapshot-streaming-executor-v1"},
    {"dolphin-ebranchformer-ctc-attention", "dolphin.ggml-executor.v0", "dolphin-ggml-snapshot-streaming-executor-v1"},
    {"firered-conformer-aed", "firered-aed.ggml-executor.v0", "firered-aed-ggml-snapshot-streaming-executor-v1"},
    {"firered-llm-conformer-adapter-qwen2", "firered-llm.ggml-executor.v0", "firered-llm-ggml-snapshot-streaming-executor-v1"},
    {"funasr-nano-sanm-adapter-qwen3", "funasr-nano.ggml-executor.v0", "funasr-nano-ggml-snapshot-streaming-executor-v1"},
    {"granite-speech", "granite-speech.ggml-executor.v0", "granite-speech-ggml-snapshot-streaming-executor-v1"},
    {"mimo-asr", "mimo-asr.ggml-executor.v0", "mimo-asr-ggml-snapshot-streaming-executor-v1"},
    {"moonshine-encoder-decoder", "moonshine.ggml-executor.v0", "moonshine-ggml-snapshot-streaming-executor-v1"},
    {"moss-transcribe-diarize-whisper-qwen3", "moss-transcribe-diarize.ggml-executor.v0",
     "moss-transcribe-diarize-ggml-snapshot-streaming-executor-v1"},
    {"parakeet-fastconformer-ctc", "parakeet-ctc.ggml-executor.v0", "parakeet-ctc-ggml-snapshot-streaming-executor-v1"},
    {"parakeet-fastconformer-tdt", "parakeet-tdt.ggml-executor.v0", "parakeet-tdt-ggml-redecode-streaming-executor-v1"},
    {"qwen3-asr-encoder-decoder", "qwen3-asr.ggml-executor.v1", "qwen3-asr-ggml-snapshot-streaming-executor-v1"},
    {"sensevoice-sanm-ctc", "sensevoice.ggml-executor.v0", "sensevoice-ggml-snapshot-streaming-executor-v1"},
    {"wav2vec2-ctc", "wav2vec2-ctc.ggml-executor.v0", "wav2vec2-ctc-ggml-snapshot-streaming-executor-v1"},
    {"whisper-encoder-decoder", "whisper.ggml-executor.v1", "whisper-ggml-snapshot-streaming-executor-v1"},
    {"xasr-zipformer-transducer", "xasr-zipformer.ggml-executor.v0", "xasr-zipformer.ggml-streaming-executor.v0"},
};

// Walks the registry and kExpected in step, so the registry's own iteration order is under test
// along with the ids. A new architecture needs its row at the sorted place; appended at the end,
// it would shift the comparison from that place on.
TEST(ExecutorRegistry, HoldsOnePairPerArchitectureInByteOrder) {
    auto registry = build_builtin_executor_registry();
    ASSERT_TRUE(registry) << registry.error().to_string();
    // Has to be fatal: the loop below indexes kExpected with a running counter and would read past
    // its end if the registry were longer.
    ASSERT_EQ(registry->size(), kExpected.size());
    size_t i = 0;
    // Bound by reference, because a copy of the pair would add two owners and raise the count of 2
    // expected below to 4.
    for (const auto& [architecture, pair] : *registry) {
        const auto& expected = kExpected[i++];
        EXPECT_EQ(architecture, expected.architecture);
        EXPECT_EQ(pair.batch->executor_id(), expected.executor_id);
        EXPECT_EQ(pair.streaming->streaming_executor_id(), expected.streaming_id);
        // One shared object behind both handles.
        EXPECT_EQ(pair.batch.use_count(), 2);
        // The handles point at two interfaces, whose addresses inside one object may differ. A
        // dynamic_cast to void* gives the start of the most derived object, so this compares the
        // objects and not the interface pointers.
        EXPECT_EQ(dynamic_cast<void*>(pair.batch.get()), dynamic_cast<void*>(pair.streaming.get()));
    }
}

// Row 2 holds qwen3-asr-encoder-decoder, as the message shows, and row 4 is made to repeat it. The
// result then carries the error in place of a registry, so there is no partly filled one to read.
TEST(ExecutorRegistry, RepeatedArchitectureFailsAndKeepsNothing) {
    auto table = inventory_copy();
    table[4].model_architecture = table[2].model_architecture;
    auto registry = build_builtin_executor_registry(table);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().to_string(),
              "duplicate builtin architecture 'qwen3-asr-encoder-decoder' in executor inventory");
}

TEST(UnavailableFamilyExecutor, AnswersAsDeclaredAndRunsNothing) {
    auto registry = build_builtin_executor_registry();
    ASSERT_TRUE(registry);
    struct Case {
        std::string architecture;
        AdapterBindingStrategy strategy;
        bool phrase_bias;
        std::vector<std::string> components;
    };
    // Rows are found by key, so their order is free, unlike that of kExpected. The component ids
    // do have an order, self_kv before cross_kv, and their prefixes are not the architecture id:
    // qwen3-asr-encoder-decoder uses "qwen3", the moss family "moss-td". An empty list stands for
    // a family without decoder state.
    const std::vector<Case> cases{
        {"moonshine-encoder-decoder", AdapterBindingStrategy::MoonshineLora, true,
         {"moonshine.decoder.self_kv", "moonshine.decoder.cross_kv"}},
        {"qwen3-asr-encoder-decoder", AdapterBindingStrategy::Qwen3AsrLora, true, {"qwen3.decoder.self_kv"}},
        {"moss-transcribe-diarize-whisper-qwen3", AdapterBindingStrategy::None, false, {"moss-td.decoder.self_kv"}},
        {"dolphin-ebranchformer-ctc-attention", AdapterBindingStrategy::None, true, {}},
        {"parakeet-fastconformer-tdt", AdapterBindingStrategy::None, false, {}},
        {"mimo-asr", AdapterBindingStrategy::None, false, {"mimo-asr.decoder.self_kv"}},
        {"cohere-transcribe-conformer-transformer", AdapterBindingStrategy::None, true,
         {"cohere.decoder.self_kv", "cohere.decoder.cross_kv"}},
        {"whisper-encoder-decoder", AdapterBindingStrategy::None, true, {"whisper.decoder.self_kv", "whisper.decoder.cross_kv"}},
        {"xasr-zipformer-transducer", AdapterBindingStrategy::None, false, {}},
        {"funasr-nano-sanm-adapter-qwen3", AdapterBindingStrategy::None, false, {"funasr-nano.decoder.self_kv"}},
        {"firered-conformer-aed", AdapterBindingStrategy::None, false,
         {"firered-aed.decoder.self_kv", "firered-aed.decoder.cross_kv"}},
        {"parakeet-fastconformer-ctc", AdapterBindingStrategy::None, true, {}},
        {"wav2vec2-ctc", AdapterBindingStrategy::None, true, {}},
        {"granite-speech", AdapterBindingStrategy::None, true, {"granite-speech.decoder.self_kv"}},
        {"firered-llm-conformer-adapter-qwen2", AdapterBindingStrategy::None, false, {"firered-llm.decoder.self_kv"}},
        {"sensevoice-sanm-ctc", AdapterBindingStrategy::None, true, {}},
    };
    ASSERT_EQ(cases.size(), registry->size());  // every family of the inventory has its row
    for (const auto& c : cases) {
        // Adds the architecture to the failures reported below, which would otherwise look alike
        // for all rows. A failed ASSERT in the loop ends the whole test, so the rows after it go
        // unchecked.
        SCOPED_TRACE(c.architecture);
        const auto& pair = registry->at(c.architecture);
        // The look-up gives null for an id outside the inventory, so the dereference depends on
        // the row naming a built-in architecture. The route feeds the calls below and supplies the
        // family and adapter names in the expected texts.
        const auto route = arch::adapter_route(*arch::find_builtin_descriptor(c.architecture));
        EXPECT_EQ(pair.batch->adapter_binding_strategy(), c.strategy);
        EXPECT_EQ(pair.streaming->adapter_binding_strategy(), c.strategy);
        EXPECT_EQ(pair.batch->resolve_adapter_binding(route).value(), c.strategy);
        EXPECT_EQ(pair.batch->supports_phrase_bias(), c.phrase_bias);
        auto planner = pair.batch->decoder_state_planner(route);
        ASSERT_TRUE(planner);
        std::vector<std::string> ids;
        // There are two levels here: the outer result, checked above, says whether the question
        // could be answered, and the pointer inside it may be null. For wav2vec2-ctc ids must stay
        // empty, for whisper-encoder-decoder it must get two entries.
        if (*planner) {
            for (const auto& component : (*planner)->components) ids.emplace_back(component.id);
        }
        EXPECT_EQ(ids, c.components);
        // Every family's runtime is built (their own tests run it); the executor a build without
        // one would bind answers the same and runs nothing.
        const auto unavailable = make_unavailable_family_executor(*arch::find_builtin_descriptor(c.architecture));
        EXPECT_EQ(unavailable.batch->adapter_binding_strategy(), c.strategy);
        EXPECT_EQ(unavailable.batch->supports_phrase_bias(), c.phrase_bias);
        auto plan = unavailable.batch->plan_decoder_state(route, {});
        // Without components there is nothing to plan, so even the unavailable executor succeeds,
        // with a null plan. With components it refuses, and the text wraps the reason in a
        // decoder-state message that names the family twice and carries no executor or adapter id.
        if (c.components.empty()) {
            ASSERT_TRUE(plan);
            EXPECT_EQ(*plan, nullptr);
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().to_string(),
                      "model family '" + std::string(route.model_family) +
                          "' decoder-state topology failed: decoder-state topology is unavailable: " +
                          std::string(route.model_family) + " runtime is not available in this build");
        }
        // Both failures below end in this reason; the name in it is the route's family, not the
        // architecture.
        const std::string reason = std::string(route.model_family) + " runtime is not available in this build";
        auto result = unavailable.batch->execute(fixtures::plan_for(route));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "ggml executor '" + std::string(unavailable.batch->executor_id()) +
                                                  "' failed for adapter '" + std::string(route.adapter_id) + "': " + reason);
        // The batch failure above carries executor_id, while this one carries
        // streaming_executor_id.
        auto session = unavailable.streaming->start_session({route});
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().to_string(), "ggml executor '" + std::string(unavailable.streaming->streaming_executor_id()) +
                                                   "' failed for adapter '" + std::string(route.adapter_id) + "': " + reason);
    }
}

}  // namespace
}  // namespace vestral::registry
