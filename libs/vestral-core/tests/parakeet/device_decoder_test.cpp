// The TDT predictor and joint as device graphs on a simulated accelerator ("Vulkan0", computing
// with the CPU kernels): in both predictor-state modes they decode the seeded features to the
// reference tokens and confidences, and a whole request gives the host runtime's text; the
// decoder's host bytes are quoted before the build as measured after it; the step guards.
#include "../graph/graph_fixture.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "arch/builtin_inventory.h"
#include "models/parakeet_tdt/device_decoder_graph.h"
#include "models/parakeet/owner_jobs.h"
#include "models/parakeet_tdt/executor.h"
#include "models/parakeet_tdt/request_path.h"
#include "parakeet_fixture.h"
#include "simulated_gpu.h"

namespace vestral::models::parakeet_tdt {
namespace {

using namespace parakeet::test;

TEST(ParakeetTdtDeviceDecoder, BothStateModesDecodeAsTheReferenceAndTheHostDo) {
    testing::TempDir dir;
    const Goldens decoder_goldens = encoder_goldens("tdt_decoder.bin");
    // The encoder and decoder fixtures are merged into one pack, since a whole request needs both,
    // while the greedy decode below uses the stored features directly.
    write_encoder_pack(dir / "tdt.vstr", merged(encoder_goldens("encoder_tdt.bin"), decoder_goldens), tdt_metadata(),
                       [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "tdt.vstr");
    ASSERT_TRUE(source);
    const std::vector<float> samples = tone(32000);
    // The host runtime is the yardstick for the request text. It has no device decoder, so its
    // result does not depend on the simulated device.
    auto host = prepare_tdt_runtime(*source, false, false);
    ASSERT_TRUE(host) << host.error();
    EXPECT_FALSE(host->device_decoder);
    auto host_request = run_parakeet_tdt_request(*host, samples, true, {}, {});
    ASSERT_TRUE(host_request) << host_request.error();

    const GoldenTensor& features = decoder_goldens["tdt.encoder"];
    // One row of four floats per token: start frame, end frame, token id and confidence.
    const GoldenTensor& reference = decoder_goldens["tdt.tokens"];
    const std::uint64_t frames = static_cast<std::uint64_t>(features.dims[1]);
    const auto device = vestral::testing::make_simulated_gpu("Vulkan0", 1ull << 30);
    for (const bool resident : {false, true}) {
        SCOPED_TRACE(resident ? "resident state" : "host state");
        // The graph backend is set per thread, so each mode gets its own thread and leaves no pin
        // behind on the test thread. An ASSERT that fails inside the lambda ends only the lambda,
        // and the other mode still runs.
        ggml_runtime::test::on_own_thread([&] {
            ggml_runtime::set_thread_graph_backend(
                ggml_runtime::ExactDevicePin{"Vulkan0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Vulkan});
            // Taken before the runtime is prepared, so the comparison at the end shows that this
            // mode did compute on the device and not just the previous one.
            const std::uint64_t computes = ggml_test_device_get_counters(device.get()).computes;
            auto runtime = prepare_tdt_runtime(*source, true, resident);
            ASSERT_TRUE(runtime) << runtime.error();
            ASSERT_TRUE(runtime->device_decoder);
            ParakeetTdtDeviceDecoder& d = *runtime->device_decoder;
            EXPECT_EQ(d.resident, resident);
            EXPECT_TRUE(runtime->predictor.embedding.empty()) << "no host decoder on an accelerated runtime";
            // The quote uses the config alone, the measurement the built decoder. They must be
            // equal, not merely close, in both modes.
            EXPECT_EQ(measure_tdt_device_decoder_retained_bytes(d).value(), quote_tdt_device_decoder_bytes(runtime->config, resident).value());

            // The greedy loop sees the decoder only through these three calls: reset the
            // predictor, advance it by a token, and get joint logits for one encoder frame. The
            // callbacks hold references to d, so the runtime must outlive the steps.
            TdtDecoderSteps steps{d.logits.size(), [&](std::uint32_t t) { return reset_device_predictor(d, t); },
                                  [&](std::uint32_t t) { return advance_device_predictor(d, t); },
                                  [&](std::span<const float> f) { return device_joint_logits(d, f); }};
            for (int round = 0; round < 2; ++round) {  // each call starts from a cleared state
                auto tokens = decode_tdt_greedy(features.values, frames, runtime->config, steps, {}, {});
                ASSERT_TRUE(tokens) << tokens.error();
                // ASSERT, because the loop below indexes the reference rows by token and would
                // read past their end if there were too many tokens.
                ASSERT_EQ(static_cast<std::int64_t>(tokens->size()), reference.dims[1]);
                for (std::size_t i = 0; i < tokens->size(); ++i) {
                    // Frames and ids are stored as floats and cast back for an exact comparison;
                    // only the confidence gets a tolerance.
                    const float* want = &reference.values[i * 4];
                    EXPECT_EQ((*tokens)[i].start_frame, static_cast<std::uint64_t>(want[0])) << i;
                    EXPECT_EQ((*tokens)[i].end_frame, static_cast<std::uint64_t>(want[1])) << i;
                    EXPECT_EQ((*tokens)[i].token_id, static_cast<std::uint32_t>(want[2])) << i;
                    EXPECT_NEAR((*tokens)[i].confidence, want[3], 1e-4) << i;
                }
            }
            auto request = run_parakeet_tdt_request(*runtime, samples, true, {}, {});
            ASSERT_TRUE(request) << request.error();
            EXPECT_EQ(request->text, host_request->text);
            EXPECT_GT(ggml_test_device_get_counters(device.get()).computes, computes) << "the graphs ran on the device";

            // One element more than the joint width of 32: the step must return an error before it
            // touches the graph input.
            const std::vector<float> wide(kJoint + 1, 0.0f);
            EXPECT_EQ(device_joint_logits(d, wide).error(), "parakeet-tdt joint encoder width 33, expected 32");
            // 2^31 is the first token value that a signed 32-bit integer cannot hold.
            EXPECT_EQ(advance_device_predictor(d, 1u << 31).error(), "parakeet-tdt predictor token 2147483648 exceeds i32");
        });
    }
}

// Requests on a Vulkan device that decide resident predictor state differently are served by two
// owners; a request deciding as an earlier one did reuses its owner.
TEST(ParakeetTdtDeviceDecoder, ResidentAndHostStateRequestsAreServedByTheirOwnOwners) {
    testing::TempDir dir;
    write_encoder_pack(dir / "tdt.vstr", merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin")), tdt_metadata(),
                       [](const std::string&) { return false; });
    auto source = ggml_runtime::open_runtime_source(dir / "tdt.vstr");
    ASSERT_TRUE(source);
    const std::vector<float> samples = tone(32000);
    auto host = prepare_tdt_runtime(*source, false, false);
    ASSERT_TRUE(host) << host.error();
    // The expected text comes from the host runtime, so all three device requests are held to the
    // same result.
    const std::string text = run_parakeet_tdt_request(*host, samples, false, {}, {}).value().text;

    const registry::BuiltinExecutorPair executors = new_parakeet_tdt_executors();
    using Executor = registry::CtcFamilyExecutor<parakeet::ParakeetOwnerKey<pools::OneFlag>, ParakeetTdtPreparedRuntime>;
    // The cast reaches the concrete executor for its pool, which the owner counts below need. It
    // gives null if the key or runtime type in the alias no longer matches the executor.
    const auto executor = std::dynamic_pointer_cast<Executor>(executors.batch);
    ASSERT_TRUE(executor);
    const auto device = vestral::testing::make_simulated_gpu("Vulkan0", 1ull << 30);
    // The scheduler must be off, or no request would decide for resident state and all three would
    // share one owner.
    vestral::testing::ScopedEnv direct{"VESTRAL_GGML_USE_SCHEDULER", "0"};
    ggml_runtime::test::on_own_thread([&] {
        ggml_runtime::set_thread_graph_backend(
            ggml_runtime::ExactDevicePin{"Vulkan0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Vulkan});
        // Full-device mode is the other condition for resident state. The earlier mode is kept and
        // put back after the requests.
        const auto mode = ggml_runtime::swap_native_execution_mode(ggml_runtime::NativeExecutionMode::FullDevice);
        registry::RequestExecutionPlan plan{.options = {},
                                            .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("parakeet-fastconformer-tdt")),
                                            .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                            .services = nullptr,
                                            .decoder_state_plan = nullptr,
                                            .audio = {audio::AudioSamples::shared(samples), 16000, 1}};
        plan.placement.placement_class = registry::PlacementClass::Gpu;
        // Each pair is a switch setting and the owner count after that request. "1" creates the
        // resident owner, "Off " a second one with host state, and "yes" decides as "1" did, so
        // the count stays at 2.
        const std::pair<const char*, std::size_t> requests[] = {{"1", 1}, {"Off ", 2}, {"yes", 2}};
        for (const auto& [setting, owners] : requests) {
            SCOPED_TRACE(setting);
            // Set anew for each request and undone at the end of the iteration, so the decision
            // has to be made per request and not once per executor.
            const vestral::testing::ScopedEnv resident{"VESTRAL_PARAKEET_TDT_RESIDENT_PREDICTOR_STATE", std::string(setting)};
            auto served = executor->execute(plan);
            ASSERT_TRUE(served) << served.error().to_string();
            EXPECT_EQ(served->text, text);
            // The request has finished, so its owner is idle again and the idle count covers all
            // owners made so far.
            EXPECT_EQ(executor->pool().pool->idle_owner_count(), owners);
        }
        ggml_runtime::swap_native_execution_mode(mode);
    });
}

// Resident state needs the GPU placement without the scheduler, the full-device mode and a Vulkan
// backend on the thread; the switch turns it off only with an off word.
TEST(ParakeetTdtDeviceDecoder, ResidentPredictorStateIsDecidedByPlacementModeBackendAndSwitch) {
    using namespace ggml_runtime;
    struct Case {
        const char* name;
        GraphBackendKind kind;
        bool scheduler;
        NativeExecutionMode mode;
        BackendProvider provider;
        const char* env;  // nullptr: unset
        bool resident;
    };
    constexpr auto Gpu = GraphBackendKind::Gpu;
    constexpr auto Full = NativeExecutionMode::FullDevice;
    constexpr auto Vulkan = BackendProvider::Vulkan;
    // The first row meets all conditions, and each other row changes one thing. An unknown word
    // such as "maybe" leaves resident state on, while off words are recognised despite capitals
    // and blanks.
    const Case cases[] = {
        {"all four hold, switch unset", Gpu, false, Full, Vulkan, nullptr, true},
        {"switch on", Gpu, false, Full, Vulkan, "1", true},
        {"switch of no meaning", Gpu, false, Full, Vulkan, "maybe", true},
        {"switch off with blanks", Gpu, false, Full, Vulkan, "Off ", false},
        {"switch none", Gpu, false, Full, Vulkan, "none", false},
        {"CPU placement", GraphBackendKind::Cpu, false, Full, Vulkan, nullptr, false},
        {"scheduler on", Gpu, true, Full, Vulkan, nullptr, false},
        {"hybrid mode", Gpu, false, NativeExecutionMode::Hybrid, Vulkan, nullptr, false},
        {"CUDA backend", Gpu, false, Full, BackendProvider::Cuda, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional stands for an unset variable, so a value in the surrounding
        // environment cannot change the cases that need it unset.
        const vestral::testing::ScopedEnv env{"VESTRAL_PARAKEET_TDT_RESIDENT_PREDICTOR_STATE",
                                              c.env ? std::optional<std::string>(c.env) : std::nullopt};
        GraphRunnerOptions options;
        options.backend_kind = c.kind;
        options.use_scheduler = c.scheduler;
        const NativeExecutionMode mode = swap_native_execution_mode(c.mode);
        // No device is created for this test: the decision needs only the provider named in the
        // pin.
        const LaneDevice lane = swap_thread_graph_backend(ExactDevicePin{"Device0", std::nullopt, 0, true, c.provider});
        // EXPECT lets the two restoring calls below run after a failure, so one wrong case does
        // not distort the next.
        EXPECT_EQ(use_tdt_resident_predictor_state(options), c.resident);
        swap_thread_graph_backend(lane);
        swap_native_execution_mode(mode);
    }
}

// Fixes the byte quote as numbers, so a change in what the decoder keeps on the host must be
// reflected here.
TEST(ParakeetTdtDeviceDecoder, TheHostBytesOfEitherModeAreQuotedFromTheDimensions) {
    parakeet::ParakeetTdtRuntimeConfig config;
    config.vocab_size = 1025;
    config.n_durations = 5;
    config.pred_hidden = 640;
    config.joint_hidden = 640;
    config.pred_layers = 2;
    // The logits take 1025 + 5 = 1030 floats, or 4120 bytes, and a further 640 floats take 2560,
    // which makes 6680. The four tensor pointers come on top.
    EXPECT_EQ(quote_tdt_device_decoder_bytes(config, true).value(), 6680 + 4 * sizeof(ggml_tensor*));
    // Host state adds two vectors of 640 floats for each of the 2 layers: 2 * 2 * 640 * 4 = 10240,
    // and 6680 + 10240 = 16920. The pointers and vector objects are counted per layer.
    EXPECT_EQ(quote_tdt_device_decoder_bytes(config, false).value(), 16920 + 2 * (4 * sizeof(ggml_tensor*) + 2 * sizeof(std::vector<float>)));
    // The largest u64 plus 5 durations would wrap to a tiny output width. The quote must report
    // this as an error rather than return a small byte count.
    config.vocab_size = ~std::uint64_t{0};
    EXPECT_EQ(quote_tdt_device_decoder_bytes(config, false).error(), "parakeet-tdt device decoder output width overflowed");
}

}  // namespace
}  // namespace vestral::models::parakeet_tdt
