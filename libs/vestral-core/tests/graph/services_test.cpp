/*
 * Checks the services that surround the graph runner: names and ids, memory figures, quantised
 * rows, views of loaded weights, lifecycle observations, telemetry, environment switches and the
 * choice of a backend. Most cases call a function directly and compare values or exact error
 * texts; a few run a real graph to see what is recorded on the way. Much of the state involved
 * outlives a single call, such as environment variables, the telemetry list, the execution mode, a
 * thread's lane and the standard error descriptor. A test that changes such state therefore scopes
 * the change, restores it or confines it to its own thread.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "ggml_runtime/backend_traits.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/execution_telemetry.h"
#include "ggml_runtime/ggml_vocabulary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/memory_group_merge.h"
#include "ggml_runtime/runner_options.h"
#include "graph_fixture.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;
using vestral::testing::ScopedEnv;

TEST(Vocabulary, TypeNamesAttemptIdsAndBundleOrder) {
    EXPECT_EQ(ggml_type_display_name(14), "q6_k");
    // A number without a display name still gives printable text that contains the number, so an
    // unfamiliar type stays identifiable in messages.
    EXPECT_EQ(ggml_type_display_name(4), "ggml-type-4");
    EXPECT_EQ(ggml_type_display_name(31), "ggml-type-31");
    // Thirty-two hex digits make sixteen bytes, two digits each from the left: digits 2 and 3 are
    // ff, which is byte 1, and the final a1 is byte 15.
    auto id = parse_attempt_id_hex("00ff10000000000000000000000000a1");
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[1], 0xff);
    EXPECT_EQ((*id)[15], 0xa1);
    // Differs from the accepted id by one capital F. Only lower case is valid, so each id has a
    // single spelling.
    EXPECT_FALSE(parse_attempt_id_hex("00Ff10000000000000000000000000a1"));
    EXPECT_FALSE(parse_attempt_id_hex(std::string(31, '0')));
    EXPECT_FALSE(parse_attempt_id_hex(std::string(33, '0')));
    // Letter case is ignored in the first part. Compared by bytes, 'B' (0x42) would come before
    // 'a' (0x61) and the order would be reversed.
    EXPECT_TRUE(bundle_entry_is_less({"a.dll", "z"}, {"B.dll", "a"}));
    // X and x count as equal, so the second part decides. The reverse comparison below must then
    // be false, as a strict ordering requires.
    EXPECT_TRUE(bundle_entry_is_less({"X", "1"}, {"x", "2"}));
    EXPECT_FALSE(bundle_entry_is_less({"x", "2"}, {"X", "1"}));
}

TEST(MemoryGroupMerge, CapacitiesTakeTheMinimumUsageTheMaximum) {
    BackendMemoryGroupStats a{.quote_generation = 5, .available_bytes = 8ull << 30, .budget_bytes = 9ull << 30,
                              .backend_owned_live_bytes = 100 << 20, .provider_code = 2};
    BackendMemoryGroupStats b{.quote_generation = 5, .available_bytes = 6ull << 30, .budget_bytes = 10ull << 30,
                              .backend_owned_live_bytes = 300 << 20, .provider_flag = true, .provider_code = 2};
    // Folds b into a and leaves b unchanged. Available memory becomes min(8, 6) = 6 GiB, the
    // budget min(9, 10) = 9 GiB and the live bytes max(100, 300) = 300 MiB. The flag is set if
    // either side has it.
    merge_backend_group_stats(a, b);
    EXPECT_EQ(a.available_bytes, 6ull << 30);
    EXPECT_EQ(a.budget_bytes, 9ull << 30);
    EXPECT_EQ(a.backend_owned_live_bytes, 300u << 20);
    EXPECT_EQ(a.provider_code, 2);
    EXPECT_TRUE(a.provider_flag);
    EXPECT_EQ(a.quote_generation, 5u);
    b.provider_code = 3;
    b.quote_generation = 6;
    merge_backend_group_stats(a, b);
    // Codes 2 and 3 disagree, which gives 7, and generations 5 and 6 disagree, which leaves no
    // generation at all. Readers have to handle the missing value.
    EXPECT_EQ(a.provider_code, 7);
    EXPECT_FALSE(a.quote_generation);
    // Merging a 7 into a 7 keeps it, so further groups can be folded in after a disagreement.
    b.provider_code = 7;
    merge_backend_group_stats(a, b);
    EXPECT_EQ(a.provider_code, 7);
}

TEST(KvRows, RowSizesAndQuantisation) {
    // Q8_0 packs 32 values into 34 bytes, a two-byte scale and 32 one-byte values. A row of 64 is
    // two blocks, hence 68.
    EXPECT_EQ(quantized_row_bytes(KvElementType::Q8_0, 64), 68u);
    EXPECT_EQ(quantized_row_bytes(KvElementType::Q8_0, 48).error(), "kv element type q8_0: head_dim=48 is not divisible by block_size=32");
    EXPECT_EQ(quantized_row_bytes(KvElementType::F16, 0).error(), "kv element type f16: head_dim must be positive");
    // 64 * 4 * 2^40 * 2^40 is 2^88, far beyond 64 bits. The refusal lists every factor, because a
    // wrapped product could pass for a small plane.
    EXPECT_EQ(quantized_tensor_bytes(KvElementType::F32, 64, 1ull << 40, 1ull << 40).error(),
              "kv element type f32: plane byte count overflow (head_dim=64, max_positions=1099511627776, kv_heads=1099511627776)");
    // No rows is valid input with an empty result, unlike a head size of zero, which is refused
    // above.
    EXPECT_TRUE(quantize_rows_q8_0(KvElementType::Q8_0, {}, 32, 0)->empty());
    std::vector<float> values(64, 0.5f);
    EXPECT_EQ(quantize_rows_q8_0(KvElementType::Q8_0, values, 32, 2)->size(), 68u);
    // One NaN among 64 values refuses the whole call; the finite row is not returned on its own.
    values[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(quantize_rows_q8_0(KvElementType::Q8_0, values, 32, 2).error(), "q8_0 quantize rejected non-finite values");
    // The values still contain the NaN, yet the error speaks of the type, so the element type is
    // checked before the data is looked at.
    EXPECT_EQ(quantize_rows_q8_0(KvElementType::F16, values, 32, 2).error(),
              "kv element type f16: quantize_rows_from_f32 is only valid for quantized types");
}

TEST(LoadedWeights, ReshapeAndFuseBoundWeightsInPlace) {
    GgmlGraphRunner runner = cpu_runner();
    // Two arenas are used: weights owns the storage, while derived receives the tensors that
    // reshape and fuse create over that storage. Keeping derived unallocated is what allows new
    // views to be added.
    auto weights = value_of(create_static_tensor_arena_context(runner, 64 * 1024));
    ggml_tensor* w = value_of(arena_new_tensor_2d_f32(weights, 6, 4, "w"));
    ggml_tensor* first = value_of(arena_new_tensor_2d_f32(weights, 8, 4, "first"));
    ggml_tensor* second = value_of(arena_new_tensor_2d_f32(weights, 8, 2, "second"));
    ggml_tensor* unbound = value_of(arena_new_tensor_2d_f32(weights, 6, 4, "unbound"));
    auto derived = value_of(create_static_tensor_arena_context(runner, 64 * 1024));
    // The shape would fit, since 8 * 3 equals 6 * 4. It is refused because the weights arena has
    // no storage yet, so there are no bytes a view could refer to.
    EXPECT_EQ(reshape_loaded_weight(derived, unbound, std::vector<uint64_t>{8, 3}, "r").error().reason,
              std::string("loaded tensor must have a live backend binding before reshape"));
    // One call gives the whole arena its storage, so w, first and second all have data pointers
    // from here on.
    ASSERT_TRUE(allocate_static_arena_tensor(weights));

    auto reshaped = value_of(reshape_loaded_weight(derived, w, std::vector<uint64_t>{8, 3}, "r"));
    // The same data pointer means that no copy was made: the reshaped tensor depends on the
    // weights arena staying alive.
    EXPECT_EQ(reshaped->data, w->data);
    EXPECT_EQ(reshape_loaded_weight(derived, w, std::vector<uint64_t>{5, 5}, "r").error().reason,
              std::string("loaded tensor reshape target must preserve element count"));
    // The five dimensions still multiply to 24, which leaves the rank as the only cause for
    // refusal.
    EXPECT_EQ(reshape_loaded_weight(derived, w, std::vector<uint64_t>{1, 1, 1, 1, 24}, "r").error().reason,
              std::string("loaded tensor reshape supports rank 1 through 4"));

    // Fusing works only when the second tensor starts at the byte where the first one ends. The
    // test asserts that layout first, so a change in arena placement fails here and is not
    // mistaken for a fusing error.
    ASSERT_EQ(static_cast<char*>(first->data) + ggml_nbytes(first), second->data);
    // Four rows followed by two become one tensor of six rows of 8 that starts at the first
    // tensor's data.
    auto fused = value_of(fuse_adjacent_loaded_tensors(derived, first, second, "fused"));
    ASSERT_TRUE(fused);
    EXPECT_EQ((*fused)->ne[1], 6);
    EXPECT_EQ((*fused)->data, first->data);
    // In the wrong order the tensors are not adjacent. That is a successful call with an empty
    // result, so a caller has to check for the missing tensor and use the two separately.
    EXPECT_FALSE(value_of(fuse_adjacent_loaded_tensors(derived, second, first, "swapped")));
    ASSERT_TRUE(allocate_static_arena_tensor(derived));
    // The same pair fused above is refused now that derived is allocated, so all views have to be
    // made before that arena is closed.
    EXPECT_EQ(fuse_adjacent_loaded_tensors(derived, first, second, "late").error().reason,
              std::string("fuse adjacent loaded tensors"));
}

LifecycleObservation observed(bool supported, bool tracked, bool enabled, std::optional<uint64_t> generation,
                              uint8_t reason = 3) {
    // A missing generation is stored as a false flag with the number 0, so 0 by itself does not
    // say whether a generation was reported.
    return {generation.has_value(), generation.value_or(0), supported, tracked, enabled, reason};
}

TEST(GraphLifecycle, CaptureObservationChecks) {
    auto ledger = std::make_shared<ObservationLedger>(true, 1, 9);
    LifecycleBinding b("cuda", "CUDA0", false, {ledger, 1, true});
    // Puts the binding in the state it would have after an earlier observation of generation 5.
    // Each check below compares its observation with that number.
    b.generation_known = true;
    b.known_generation = 5;
    b.support = CaptureSupport::Supported;
    b.executable_tracked = b.generation_present = true;
    b.enabled = true;
    // The last argument tells whether the observation follows a compute. A move from 5 to 6
    // outside a compute is refused.
    EXPECT_EQ(check_capture_observation(b, observed(true, true, true, 6, 0), false).error().kind,
              GraphLifecycleErrorKind::GenerationChangedOutsideCompute);
    // The same move after a compute is refused for want of a reason: the helper's default of 3
    // does not count as one, while the 0 passed in the accepted call further down does.
    EXPECT_EQ(check_capture_observation(b, observed(true, true, true, 6), true).error().kind,
              GraphLifecycleErrorKind::GenerationChangedWithoutReason);
    auto regressed = check_capture_observation(b, observed(true, true, true, 4, 1), false);
    // previous=5 also shows that the two refused observations of generation 6 did not advance the
    // binding.
    EXPECT_EQ(regressed.error().to_string(), "backend graph lifecycle capture generation regressed: previous=5, actual=4");
    // A backend that was tracked before and is no longer tracked after a compute is an error, not
    // just a missing measurement.
    EXPECT_EQ(check_capture_observation(b, observed(true, false, false, std::nullopt), true).error().kind,
              GraphLifecycleErrorKind::NotTrackedAfterCompute);
    // The accepted change: it follows a compute, goes upward and carries a reason. It moves the
    // known generation to 6, leaves the binding terminal and puts a measured change in the ledger.
    EXPECT_TRUE(check_capture_observation(b, observed(true, true, true, 6, 0), true));
    EXPECT_TRUE(b.terminal);
    EXPECT_EQ(b.known_generation, 6u);
    bool saw_change = false;
    for (const auto& e : ledger->entries()) saw_change |= e.tag == LedgerTag::GenerationChangeMeasured;
    EXPECT_TRUE(saw_change);
}

TEST(GraphLifecycle, ScriptedBackendObservationsAreValidated) {
    TestDevice device = make_gpu_device("CUDA0");
    struct Case {
        uint32_t flags;
        uint32_t reason;
        uint64_t generation;
        bool valid;
    };
    // Flags, reason and generation have to agree. With flags 15 both a reason and a generation are
    // needed, so {15, 0, 7} fails and {15, 2, 7} passes. With flags 9 zeros are accepted, with
    // flags 3 they are not.
    const Case cases[] = {{0, 0, 0, true}, {15, 0, 0, false}, {15, 0, 7, false}, {15, 2, 7, true}, {9, 0, 0, true}, {3, 0, 0, false}};
    for (const auto& c : cases) {
        ggml_backend_graph_lifecycle_observation_v1 o{24, 1, c.flags, c.reason, c.generation};
        ggml_test_device_set_lifecycle_script(device.get(), &o, nullptr, 1);
        // The script is installed before the runner is made, and each case runs on its own thread,
        // so anything one case stores per thread cannot affect the next.
        on_own_thread([&] {
            GgmlGraphRunner runner = gpu_runner();
            // Inside the lambda a failed ASSERT leaves only the lambda, so the loop goes on with
            // the next case.
            ASSERT_EQ(runner.lifecycle_api.kind, LifecycleInterfaceKind::Compatible);
            RunnerGraph g = begin(runner);
            ggml_cgraph* cgraph = ggml_new_graph_custom(g.context, 16, false);
            auto result = observe_graph_lifecycle_v1(runner.lifecycle_api, runner.backend->get(), cgraph);
            EXPECT_EQ(result.has_value(), c.valid) << c.flags << "/" << c.generation;
            if (result && c.flags == 15) {
                // The reason is translated on the way in: the script reports 2 and the validated
                // result holds 1. Code must not compare it with the backend's raw number.
                EXPECT_EQ((*result)->change_reason, 1);
            }
        });
    }
    // The script is set on the device and not on a runner, so it is removed explicitly at the end.
    ggml_test_device_set_lifecycle_script(device.get(), nullptr, nullptr, 0);
}

TEST(GraphLifecycle, EvidenceJsonAndLedgerBound) {
    EXPECT_EQ(graph_lifecycle_evidence_json({1, 2, 3, 4, 0, 1}),
              "{\"graph_instance\":1,\"graph_generation\":2,\"compute_sequence\":3,\"output_generation\":4,"
              "\"output_index\":0,\"output_count\":1}");
    ObservationLedger ledger(true, 0, 0);
    // The loop bound is inclusive, which makes one record more than fits. The extra one is dropped
    // and raises the overflow mark; the entries already stored remain.
    for (size_t i = 0; i <= ObservationLedger::kMaxEntries; ++i) ledger.record(false, 0, "a", "b", 0, 0, LedgerTag::BindingOpened);
    EXPECT_TRUE(ledger.overflowed());
    EXPECT_EQ(ledger.entries().size(), ObservationLedger::kMaxEntries);
    EXPECT_EQ(ledger.entries()[0].label_a, ledger.entries()[1].label_a);  // repeated labels share one text
}

TEST(ExecutionTelemetry, SinksAreCountedOncePerComputeAndCollected) {
    TelemetryList inherited = new_telemetry_sink();
    // The inherited list is passed twice and still contributes one sink, so the chain has two.
    // Without that check a compute would be counted twice in the same sink.
    TelemetryList list = chain_telemetry_sinks(inherited, inherited, new_telemetry_sink());
    ASSERT_EQ(list->size(), 2u);
    // Installs the list for the computes that follow. The previous one is put back before the
    // counts are read, so later work does not add to these sinks.
    auto previous = swap_execution_telemetry(list);
    {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        ggml_tensor* x = f32_2d(g, 2, 1);
        ggml_tensor* y = value_of(runner_new_tensor_2d_f32(g, 2, 1, "y")).tensor;
        ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>{1, 2}, "x"));
        (void)y;
        ASSERT_TRUE(compute_graph_output(g, x, 2));
    }
    execution_telemetry_restore(previous);
    auto summary = collect_telemetry(inherited);
    EXPECT_EQ(summary.direct_computes, 1u);
    // Collecting adds up the sinks of a list: each of the two saw the single compute, which gives
    // 2 here and 1 for the inherited list alone.
    EXPECT_EQ(collect_telemetry(list).direct_computes, 2u);

    (*list)[0]->direct_computes = std::numeric_limits<uint64_t>::max();
    // The maximum plus the other sink's 1 stays at the maximum. A wrapped sum would report 0
    // computes.
    EXPECT_EQ(collect_telemetry(list).direct_computes, std::numeric_limits<uint64_t>::max());
    for (int i = 0; i < 20; ++i) (*list)[0]->sample_map["k"].emplace_back("a", "b", i);
    (*list)[1]->sample_map["k"].emplace_back("a", "b", 0);
    // Twenty samples in one sink and one in the other make 21 under the same key, and the summary
    // keeps 16. Its size therefore must not be read as the number of samples taken.
    EXPECT_EQ(collect_telemetry(list).sample_map["k"].size(), 16u);

    // The requests of one batch: every sink once, in the order first seen.
    TelemetryList other = new_telemetry_sink();
    // The list gives two sinks, the null entry is skipped, other adds a third, and the inherited
    // sink is already present through the list. Null entries stand for requests without telemetry.
    TelemetryList batch = union_request_telemetry_sinks({list, nullptr, other, inherited});
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_EQ((*batch)[0], (*list)[0]);
    EXPECT_EQ((*batch)[2], (*other)[0]);
    // With nothing to report to, the result is a null list and not an empty one, so callers test
    // the pointer.
    EXPECT_EQ(union_request_telemetry_sinks({}), nullptr);
    EXPECT_EQ(union_request_telemetry_sinks({nullptr, nullptr}), nullptr);
}

TEST(ExecutionTelemetry, TimingSwitchAndTraceLines) {
    // Only a few words mean off, after trimming and without regard to case. Everything else turns
    // the switch on, including "no", "off" and "00", which may surprise anyone setting it by hand.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {" False ", false}, {"0", false}, {"", false}, {"no", true}, {"off", true}, {"00", true}};
    for (const auto& [value, on] : cases) {
        ScopedEnv env("VESTRAL_TIMING", value);
        EXPECT_EQ(timing_trace_enabled(), on) << value.value_or("<unset>");
        // The general flag reader has to give the same answer as the timing switch for every
        // value, so the two cannot drift apart.
        ScopedEnv flag("VESTRAL_TEST_FLAG", value);
        EXPECT_EQ(read_env_flag_trimmed("VESTRAL_TEST_FLAG"), on) << value.value_or("<unset>");
    }
    ::testing::internal::CaptureStderr();
    // One second and 500000 nanoseconds are 1000.5 ms, printed with three decimals as 1000.500.
    timing_trace_line("server_boot", "ggml_backend_load", 1, 500000);
    std::string line = ::testing::internal::GetCapturedStderr();
    // Only the end of the line is compared, because the start holds a time that differs from run
    // to run.
    EXPECT_TRUE(line.ends_with("] server_boot: stage=ggml_backend_load duration_ms=1000.500\n")) << line;
    EXPECT_EQ(line.find("Z +"), 24u) << line;

    // Stage lines are written only while the switch is on.
    for (const auto& [value, on] : cases) {
        ScopedEnv env("VESTRAL_TIMING", value);
        ::testing::internal::CaptureStderr();
        timing_trace_stage("decode", "stage=encode");
        std::string stage = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stage.ends_with("] decode: stage=encode\n"), on) << stage;
        // With the switch off nothing at all is written, not even the time prefix or a line break.
        EXPECT_EQ(stage.empty(), !on) << stage;
    }
}

TEST(ExecutionTelemetry, NodeLabelsAreTrimmedAndCutByCharacters) {
    // Blanks are trimmed and the limit then counts characters, not bytes. With a limit of 2,
    // "h\xC3\xA9llo" keeps three bytes, as the second character takes two; a cut by bytes would
    // leave half of it and invalid UTF-8. When adding cases, note that a hex escape in C++ runs on
    // through any hex digits that follow it.
    const std::tuple<const char*, size_t, const char*> cases[] = {
        {"  mul_mat-3 \n", 64, "mul_mat-3"}, {"\t \n", 8, ""}, {"abcdef", 4, "abcd"},
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"}, {"\xE6\x97\xA5\xE6\x9C\xAC", 1, "\xE6\x97\xA5"}, {"abc", 0, ""},
    };
    for (const auto& [text, max_chars, label] : cases) EXPECT_EQ(graph_node_label(text, max_chars), label) << text;
}

TEST(ExecutionTelemetry, AFailedTraceWriteIsIgnored) {
    int saved = ::dup(STDERR_FILENO);
    // On Linux every write to /dev/full fails with a "no space" error, which stands in for a full
    // disk behind standard error. The descriptor is checked before it replaces the real one, so a
    // system without the device leaves standard error alone.
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ::dup2(full, STDERR_FILENO);
    trace_timing_line("gpu_probe", "stage=detect result=detected cache=permanent");
    {
        // Turns on context logging, so the runner's log lines meet the same failing writes. The
        // runner and graph are destroyed inside this block, before standard error is restored.
        ScopedEnv log("VESTRAL_LOG_GGML_CONTEXTS", "1");
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(full);
    // Getting here is the result: none of the failed writes threw out of the test, ended the
    // process or blocked.
    SUCCEED() << "writes to a full standard error stream returned without ending the process";
}

TEST(RunnerOptions, EnvironmentSwitches) {
    {
        ScopedEnv s("VESTRAL_GGML_USE_SCHEDULER", std::nullopt);
        // When unset, the switch leaves the scheduler on, yet the GPU options below still come out
        // unscheduled although the caller asked for it.
        EXPECT_TRUE(env_ggml_use_scheduler());
        GraphRunnerOptions gpu;
        gpu.use_scheduler = true;
        gpu.backend_kind = GraphBackendKind::Gpu;
        EXPECT_FALSE(graph_runner_options(gpu, {}).use_scheduler);
    }
    for (auto [value, expected] : {std::pair{"0", false}, {"  YES ", true}, {"", false}}) {
        ScopedEnv s("VESTRAL_GGML_USE_SCHEDULER", value);
        EXPECT_EQ(env_ggml_use_scheduler(), expected) << value;
    }
    {
        ScopedEnv t("VESTRAL_GGML_CPU_THREADS", "+8");
        EXPECT_EQ(env_ggml_cpu_threads(), 8u);
    }
    // Zero, a negative number, text and 2^31, one more than a signed 32-bit integer holds, are all
    // ignored in favour of the computed default. None of them is clamped to a nearby valid count.
    for (const char* refused : {"0", "-4", "2147483648", "x"}) {
        ScopedEnv t("VESTRAL_GGML_CPU_THREADS", refused);
        EXPECT_EQ(env_ggml_cpu_threads(), default_cpu_threads(usable_processors(), GraphBackendKind::Cpu, CpuThreadShare::Standard)) << refused;
    }
    constexpr GraphBackendKind cpu = GraphBackendKind::Cpu, gpu = GraphBackendKind::Gpu;
    EXPECT_EQ(default_cpu_threads(16, cpu, CpuThreadShare::Standard), 12u);
    EXPECT_EQ(default_cpu_threads(16, cpu, CpuThreadShare::Wide), 14u);
    EXPECT_EQ(default_cpu_threads(16, cpu, CpuThreadShare::Narrow), 8u);
    EXPECT_EQ(default_cpu_threads(16, gpu, CpuThreadShare::Standard), 5u);
    EXPECT_EQ(default_cpu_threads(16, gpu, CpuThreadShare::Wide), 10u);
    // At least one thread remains even where the share of a single processor would round down to
    // none.
    EXPECT_EQ(default_cpu_threads(1, gpu, CpuThreadShare::Wide), 1u);
    EXPECT_EQ(default_cpu_threads(2, cpu, CpuThreadShare::Standard), 1u);
    EXPECT_EQ(default_cpu_threads(2, cpu, CpuThreadShare::Wide), 2u);
    // A processor count of zero means that no default can be given. The result is then empty, not
    // a thread count of zero.
    EXPECT_FALSE(default_cpu_threads(0, cpu, CpuThreadShare::Standard));

    // In CPU-only mode a request for the GPU is quietly turned into a CPU one. The mode remains in
    // force until it is swapped back, so it is restored right after the check.
    auto mode = swap_native_execution_mode(NativeExecutionMode::CpuOnly);
    EXPECT_EQ(narrow_stage_runner_options(GraphBackendKind::Gpu).backend_kind, GraphBackendKind::Cpu);
    swap_native_execution_mode(mode);
    EXPECT_EQ(wide_stage_runner_options(GraphBackendKind::Cpu, 32768).node_capacity, 32768u);
    const auto firered = narrow_stage_runner_options(GraphBackendKind::Cpu, 8192);
    EXPECT_EQ(firered.node_capacity, 8192u);
    // The context size follows from the node capacity. 8192 nodes lie above the 1 MiB cap of small
    // graphs, so raising the capacity raises the memory as well.
    EXPECT_EQ(firered.context_bytes, graph_context_bytes(8192));
    // This switch leans the other way from the timing switch: it is on unless told otherwise, and
    // here "off" and "none" do turn it off. "00" counts as on in both.
    const std::pair<std::optional<std::string>, bool> accelerator[] = {
        {std::nullopt, true}, {"", true}, {"1", true}, {" OFF ", false}, {"none", false}, {"0", false}, {"00", true}};
    for (const auto& [value, on] : accelerator) {
        ScopedEnv a("VESTRAL_GGML_CPU_ACCELERATOR", value);
        EXPECT_EQ(env_ggml_cpu_accelerator_whisper(), on) << value.value_or("<unset>");
    }
}

// Metal's defaults fill only what the environment leaves open; an absent scheduler default keeps the
// accelerator's unscheduled choice, which is where the two shared stage presets differ.
TEST(RunnerOptions, MetalDefaultsFillWhatTheEnvironmentLeavesOpen) {
    // Both variables are unset first, because a value in the environment of the test run would
    // take precedence over the defaults under test.
    ScopedEnv s("VESTRAL_GGML_USE_SCHEDULER", std::nullopt);
    ScopedEnv t("VESTRAL_GGML_CPU_THREADS", std::nullopt);
    GraphRunnerOptions metal;
    metal.use_scheduler = true;
    metal.backend_kind = GraphBackendKind::Metal;
    EXPECT_FALSE(graph_runner_options(metal, {}).use_scheduler);
    EXPECT_TRUE(graph_runner_options(metal, {.use_scheduler = true}).use_scheduler);
    EXPECT_FALSE(graph_runner_options(metal, {.use_scheduler = false}).use_scheduler);
    // No thread count is set in the environment, so the platform default of 3 is used as given and
    // not recomputed from the processor count.
    EXPECT_EQ(graph_runner_options(metal, {.cpu_threads = 3}).cpu_threads, 3u);
    EXPECT_TRUE(wide_stage_runner_options(GraphBackendKind::Metal, 4096).use_scheduler);
    EXPECT_FALSE(narrow_stage_runner_options(GraphBackendKind::Metal).use_scheduler);
}

// The switch reads a backend word in any case, blanks trimmed; unset or empty it names none.
TEST(RunnerOptions, TheBackendSwitchNamesTheKindOfUnpinnedRequests) {
    using enum GraphBackendKind;
    // Several words lead to the same kind: cuda, hip, rocm and vulkan all give Gpu. The switch
    // therefore selects a class of device and does not pin a vendor.
    const std::pair<std::optional<std::string>, std::optional<GraphBackendKind>> words[] = {
        {std::nullopt, std::nullopt}, {" ", std::nullopt}, {" CPU ", Cpu}, {"Metal", Metal},
        {"gpu", Gpu}, {"cuda", Gpu}, {"hip", Gpu}, {" ROCm ", Gpu}, {"vulkan", Gpu}};
    for (const auto& [word, kind] : words) {
        ScopedEnv backend("VESTRAL_GGML_BACKEND", word);
        EXPECT_EQ(env_ggml_backend().value(), kind) << word.value_or("<unset>");
    }
    // An unknown word is an error, whereas an unset switch is a success that names no kind. The
    // message quotes the word after trimming, without the leading blank.
    ScopedEnv unknown("VESTRAL_GGML_BACKEND", " opencl");
    EXPECT_EQ(env_ggml_backend().error(),
              "VESTRAL_GGML_BACKEND=opencl names no backend (cpu, metal, gpu, cuda, hip, rocm or vulkan); requests may run on every device");
}

TEST(BackendTraits, LanesResolveToPinsAndProfiles) {
    // Runs on a separate thread because the lane is stored per thread: the new thread starts with
    // none, and the CPU-only setting ends with it.
    on_own_thread([] {
        EXPECT_EQ(current_thread_graph_backend(), LaneDevice{});
        set_thread_graph_backend(CoarseTarget::CpuOnly);
        EXPECT_EQ(current_thread_graph_backend(), LaneDevice{CoarseTarget::CpuOnly});
        auto cpu = value_of(init_lane_backend(GraphBackendKind::Cpu));
        EXPECT_EQ(cpu.traits, GpuBackendTraits{});
        // A GPU request on a CPU-only lane is refused outright. The stage presets handle a
        // CPU-only mode differently and fall back to the CPU.
        EXPECT_EQ(init_lane_backend(GraphBackendKind::Gpu).error().to_string(),
                  "requested execution device was not found: internal: gpu backend requested under CpuOnly preference");
        auto cpu_pin = resolve_lane_device_pin(CoarseTarget::CpuOnly);
        // Two levels are tested: whether the lookup worked and whether it produced a pin. The
        // default lane below succeeds without a pin, which leaves the device open.
        ASSERT_TRUE(cpu_pin && *cpu_pin);
        EXPECT_EQ((*cpu_pin)->provider, BackendProvider::Cpu);
        EXPECT_FALSE(resolve_lane_device_pin(std::monostate{}).value());
    });
    // With no accelerated device, an accelerated lane has nothing to pin; with one, it pins that device.
    EXPECT_EQ(resolve_lane_device_pin(CoarseTarget::Accelerated).error().kind, ExecutionDeviceErrorKind::AcceleratedUnavailable);
    TestDevice device = make_gpu_device("CUDA0");
    auto gpu_pin = resolve_lane_device_pin(CoarseTarget::Accelerated);
    ASSERT_TRUE(gpu_pin && *gpu_pin);
    EXPECT_EQ((*gpu_pin)->stable_id, "CUDA0");
    EXPECT_EQ((*gpu_pin)->provider, BackendProvider::Cuda);
}

TEST(BackendTraits, NamesLanesAndDescriptionIds) {
    EXPECT_EQ(gpu_backend_traits(GraphBackendKind::Gpu, "ROCm0"), (GpuBackendTraits{2, true, false, true, 0}));
    EXPECT_EQ(gpu_backend_traits(GraphBackendKind::Gpu, "Vulkan0"), (GpuBackendTraits{1, true, true, false, 0}));
    // The kind outranks the name: a CPU backend gets the default traits even if it is called
    // CUDA0.
    EXPECT_EQ(gpu_backend_traits(GraphBackendKind::Cpu, "CUDA0"), GpuBackendTraits{});
    // Three identical cards show how repeats are numbered. The first keeps the plain id and the
    // next ones get -2 and -3, so an id depends on the order of the devices.
    auto ids = gpu_description_ids({{BackendProvider::Cuda, "RTX 4090", "", {}},
                                    {BackendProvider::Cuda, "RTX 4090", "", {}},
                                    {BackendProvider::Cuda, "RTX 4090", "", {}},
                                    {BackendProvider::Vulkan, "", "  Intel(R) Arc  ", {}}});
    EXPECT_EQ(ids[0].id, "cuda:rtx-4090");
    EXPECT_EQ(ids[1].id, "cuda:rtx-4090-2");
    EXPECT_EQ(ids[2].id, "cuda:rtx-4090-3");
    EXPECT_TRUE(ids[2].id_note);
    // With no name, the description is used. It is put in lower case, outer blanks go, and each
    // run of other characters becomes one hyphen, so ") " between R and Arc yields a single one.
    EXPECT_EQ(ids[3].id, "vulkan:intel-r-arc");
    // A note accompanies an id that needed a number to be unique; this one is unique without it.
    EXPECT_FALSE(ids[3].id_note);
}

}  // namespace
}  // namespace vestral::ggml_runtime
