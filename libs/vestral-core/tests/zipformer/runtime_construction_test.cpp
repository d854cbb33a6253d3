// A new runtime owner: the quote opens the pack's tensor reader, so a pack whose reader cannot be
// made fails there, before any build; the build is admitted at the quote (its peak reserved,
// nothing built when that does not fit) and reconciled with the bytes measured on the runtime.
#include <algorithm>
#include <thread>

#include "actors/call_pinned_actor.h"
#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "host_memory_fixtures.h"
#include "models/xasr_zipformer/executor/executor.h"
#include "models/xasr_zipformer/executor/prepared_runtime.h"
#include "packs/tensor_reader_open.h"
#include "pools/runtime_owner_key.h"
#include "registry/ctc_family_executor.h"
#include "simulated_gpu.h"

namespace vestral::models::xasr_zipformer {
namespace {

using Executor = registry::CtcFamilyExecutor<pools::RuntimeOwnerKey<pools::OneFlag>, XasrZipformerPreparedRuntime>;

class RuntimeConstruction : public test::TorchFolder {
protected:
    void SetUp() override {
        test::TorchFolder::SetUp();
        if (IsSkipped()) return;
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
        executor = std::dynamic_pointer_cast<Executor>(executors.batch);
        ASSERT_TRUE(executor);
    }
    registry::RequestExecutionPlan plan() const {
        return {.options = {},
                .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("xasr-zipformer-transducer")),
                .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                .services = nullptr,
                .decoder_state_plan = nullptr,
                .audio = {audio::AudioSamples::shared(std::vector<float>(16000, 0.0f)), 16000, 1}};
    }
    std::string failure(const std::string& reason) const {
        return "ggml executor 'xasr-zipformer.ggml-executor.v0' failed for adapter 'ggml-family-xasr-zipformer-runtime-v1': " + reason;
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    registry::BuiltinExecutorPair executors = new_xasr_zipformer_executors();
    std::shared_ptr<Executor> executor;
};

// With the sandboxed parse on, this program is a probe child that always fails (see main.cpp), so
// no reader can be made: the quote refuses with the reader's own text and the checkout with it.
TEST_F(RuntimeConstruction, APackWhoseReaderCannotOpenFailsAtTheQuote) {
    vestral::testing::ScopedEnv sandbox("VESTRAL_GGUF_C_PARSER_SANDBOX", "on");
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_FALSE(reader);
    const std::string text = reader.error().to_string();
    EXPECT_TRUE(text.starts_with("could not create GGUF tensor reader from '" + source->path_text() + "': ")) << text;
    auto quoted = quote_xasr_pack(*source);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(), text);
    auto checkout = executor->checkout_owner(plan(), executor->executor_id());
    ASSERT_FALSE(checkout);
    EXPECT_EQ(checkout.error().to_string(), failure(text));
    EXPECT_EQ(executor->pool().pool->idle_owner_count(), 0u);
}

// Without a memory broker (the test program's is on its main thread only) the build is refused at
// the admission.
TEST_F(RuntimeConstruction, WithoutAMemoryBrokerTheBuildIsRefusedAtTheAdmission) {
    std::optional<std::string> refused;
    std::thread([&] {
        ASSERT_FALSE(execution::current_memory_broker());
        auto checkout = executor->checkout_owner(plan(), executor->executor_id());
        if (!checkout) refused = checkout.error().to_string();
    }).join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, failure("host_state_admission: system-memory allocation has no injected process-wide memory broker"));
}

// What the runtime is admitted at: the quote's two figures, reconciled with the bytes measured on
// the built runtime, each raised to at least that; the owner weighs the reconciled retained bytes.
TEST_F(RuntimeConstruction, TheAdmissionIsReconciledWithTheMeasuredRetainedBytes) {
    vestral::testing::BrokerScope scope;
    auto quoted = quote_xasr_pack(*source);
    ASSERT_TRUE(quoted) << quoted.error();
    const host_memory::HostStateQuote quote = quoted->quote;
    auto checkout = executor->checkout_owner(plan(), executor->executor_id());
    ASSERT_TRUE(checkout) << checkout.error().to_string();
    struct Seen {
        std::expected<std::uint64_t, std::string> measured;
        std::uint64_t admitted = 0, retained = 0;
        bool reserved = false;
    };
    auto seen = actors::call_pinned_actor(checkout->owner(), [](XasrZipformerPreparedRuntime& runtime) {
        return Seen{measure_xasr_prepared_runtime_retained(runtime), runtime.admission.admitted_retained, runtime.retained_host_bytes,
                    runtime.admission.reservation.has_value()};
    });
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->measured) << seen->measured.error();
    EXPECT_TRUE(seen->reserved);
    EXPECT_EQ(seen->admitted, std::max(quote.retained_bytes, *seen->measured));
    EXPECT_EQ(seen->retained, seen->admitted);
    EXPECT_EQ(checkout->owner().retained_bytes(), seen->admitted);
}

// The measure sums the metadata twice (the runtime's and the encoder's copy), the token table and
// the encoder weights, and the host decoder and joiner on the CPU lane only: the device head keeps
// its weights in device memory.
TEST_F(RuntimeConstruction, TheMeasureCountsTheHostDecoderAndJoinerOnTheCpuLaneOnly) {
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    auto built = [&](ggml_runtime::GraphBackendKind lane) -> std::expected<XasrZipformerPreparedRuntime, std::string> {
        auto quoted = quote_xasr_pack(*source, lane);
        if (!quoted) return std::unexpected(quoted.error());
        return build_xasr_prepared_runtime(*quoted, *source, lane);
    };
    auto host = built(ggml_runtime::GraphBackendKind::Cpu), device = built(ggml_runtime::GraphBackendKind::Gpu);
    ASSERT_TRUE(host && device) << (host ? device.error() : host.error());
    ASSERT_TRUE(host->decoding && device->head);
    auto on_host = measure_xasr_prepared_runtime_retained(*host), on_device = measure_xasr_prepared_runtime_retained(*device);
    ASSERT_TRUE(on_host && on_device) << (on_host ? on_device.error() : on_host.error());
    const std::uint64_t shared =
        2 * *quote_xasr_metadata(host->metadata) + *quote_xasr_token_table(host->tokens) + *quote_xasr_encoder_weights(host->encoder->weights);
    const std::uint64_t decoding = *quote_xasr_decoder_weights(host->decoding->decoder) + *quote_xasr_joiner_weights(host->decoding->joiner);
    EXPECT_EQ(*on_host, shared + decoding);
    EXPECT_EQ(*on_device, shared);
}

// The quoted peak is what is reserved: with a byte less room than the peak the admission refuses
// with the broker's text and nothing is built; with room to spare it builds.
TEST_F(RuntimeConstruction, TheAdmissionReservesTheQuotedPeak) {
    vestral::testing::BrokerScope scope;
    vestral::testing::FakeHost host;
    auto quoted = quote_xasr_pack(*source);
    ASSERT_TRUE(quoted) << quoted.error();
    const host_memory::HostStateQuote quote = quoted->quote;
    ASSERT_GT(quote.peak_bytes, quote.retained_bytes);
    const std::uint64_t margin = memory_admission::ExecutionMemoryLedger::kReserveMarginBytes;
    for (const std::uint64_t room : {quote.peak_bytes - 1, vestral::testing::kGiB}) {
        SCOPED_TRACE(room);
        host.free = room + margin;
        int builds = 0;
        auto built = registry::build_host_admitted_ctc_runtime<XasrZipformerPreparedRuntime>(
            quote,
            [&] {
                ++builds;
                return build_xasr_prepared_runtime(*quoted, *source, ggml_runtime::GraphBackendKind::Cpu);
            },
            measure_xasr_prepared_runtime_retained);
        if (room < quote.peak_bytes) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), fmt::format("host_state_admission: device memory budget exceeded for system-memory while reserving '{}': "
                                                 "requested={}, available={}, pending=0, committed=0, unreclaimable=0, policy_ceiling={}, "
                                                 "observed_ceiling={}",
                                                 quote.resource_id, quote.peak_bytes, room, 16 * vestral::testing::kGiB * 19 / 20, room));
            EXPECT_EQ(builds, 0);
        } else {
            ASSERT_TRUE(built) << built.error();
            EXPECT_EQ(builds, 1);
        }
    }
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
