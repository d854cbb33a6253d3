/*
 * Checks how a placement preference becomes an ordered list of devices to run on, and how a
 * request's execution target enters the lane of the device chosen. The first tests hand the
 * resolver made-up inventories, so they do not depend on the machine's hardware. The last goes
 * through the real services with a simulated GPU and checks the calling thread's state as well.
 * There the order matters: the environment switch is set before the target is resolved, and the
 * thread's backend choice holds only while the lane object lives.
 */
#include <gtest/gtest.h>

#include "execution/execution_device.h"
#include "registry/backend_placement.h"
#include "registry/native_execution_services.h"
#include "registry/request_target.h"
#include "simulated_gpu.h"
#include "test_support.h"

namespace vestral::registry {
namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::EnumeratedDevice;
using E = ExecutionCandidateError;

// Callers see these texts word for word. NoDeviceMatches and NoAcceleratedPlacementFor take either
// a provider or a hardware vendor, and the wording changes with the one they hold.
TEST(ExecutionCandidateError, Texts) {
    struct Case {
        E error;
        const char* text;
    } cases[] = {
        {{E::DeviceSelection{"no device named gpu9"}}, "no device named gpu9"},
        {{E::UnsupportedPlacement{CandidatePlacement::Hybrid}},
         "execution placement 'Hybrid' is not supported by this model runtime"},
        {{E::NoAcceleratedPlacement{}}, "model runtime supports no accelerated placement"},
        {{E::NoAcceleratedPlacementForProvider{BackendProvider::Vulkan}},
         "model runtime supports no accelerated placement for provider vulkan"},
        {{E::NoDeviceMatches{BackendProvider::Cuda}}, "no accelerated execution device matches provider cuda"},
        {{E::NoDeviceMatches{HardwareVendor::Nvidia}}, "no accelerated execution device matches hardware vendor NVIDIA"},
        {{E::NoAcceleratedPlacementFor{HardwareVendor::Amd}},
         "model runtime supports no accelerated placement for hardware vendor AMD"},
        {{E::NoAcceleratedPlacementFor{BackendProvider::Metal}},
         "model runtime supports no accelerated placement for provider metal"},
        {{E::NoCandidateForIntent{"AcceleratedOnly"}}, "no supported execution candidate exists for intent AcceleratedOnly"},
        {{E::InventoryChanged{"firered-stream-vad"}}, "execution inventory changed while resolving route firered-stream-vad"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_execution_candidate_error(c.error), c.text);
    // A memory error is passed through with its own text, so the expectation is computed from the
    // error and does not tie this test to its wording.
    const memory_admission::ExecutionMemoryError memory{.kind = memory_admission::ExecutionMemoryErrorKind::NotPending};
    EXPECT_EQ(fmt_execution_candidate_error({memory}), memory.to_string());
}

// Sets just the name and type and leaves the other fields at their defaults; the tests expect the
// name back as the stable id.
EnumeratedDevice device(const char* name, enum ggml_backend_dev_type type) {
    EnumeratedDevice d;
    d.name = name;
    d.type = type;
    return d;
}

// Two CUDA devices behind the CPU, the discrete one last in the list, and a Vulkan device of a
// provider that is not the active one.
ExecutionInventory cuda_machine(std::optional<ggml_runtime::GraphBackendKind> unpinned = std::nullopt) {
    // The integrated CUDA0 is listed before the discrete CUDA1 on purpose: a resolver that merely
    // kept the list order would put CUDA0 first and fail the cases below.
    return {{device("CPU", GGML_BACKEND_DEVICE_TYPE_CPU), device("CUDA0", GGML_BACKEND_DEVICE_TYPE_IGPU),
             device("Vulkan0", GGML_BACKEND_DEVICE_TYPE_GPU), device("CUDA1", GGML_BACKEND_DEVICE_TYPE_GPU)},
            BackendProvider::Cuda, unpinned};
}

TEST(BackendPlacement, PreferencesResolveToTheDevicesTheyAllowInDeviceOrder) {
    using P = PlacementPreference;
    struct Case {
        // The exact id matters for P::Exact; the other preferences leave it empty.
        P preference;
        std::string_view exact;
        ExecutionInventory inventory;
        std::vector<std::string> candidates;  // "stable id/placement"; empty: refused with `refusal`
        std::string refusal;
    };
    // Without an accelerator there is no active provider: AcceleratedOnly is refused, while Auto
    // still falls back to the CPU.
    const ExecutionInventory cpu_only{{device("CPU", GGML_BACKEND_DEVICE_TYPE_CPU)}, std::nullopt};
    using enum ggml_runtime::GraphBackendKind;
    // Exists to tell the kinds Metal and Gpu apart: Metal keeps MTL0, while under Gpu the same
    // device is dropped and Auto is left with the CPU.
    auto metal_machine = [&](ggml_runtime::GraphBackendKind unpinned) {
        return ExecutionInventory{{device("CPU", GGML_BACKEND_DEVICE_TYPE_CPU), device("MTL0", GGML_BACKEND_DEVICE_TYPE_GPU)},
                                  BackendProvider::Metal, unpinned};
    };
    // Candidates come in order of preference, discrete GPU, integrated GPU, then the CPU, which
    // Auto adds last and AcceleratedOnly leaves out unless the switch says Cpu. Vulkan0 is listed
    // in the inventory, yet an exact request for it is refused because its provider is not the
    // active one. CpuOnly succeeds even on an empty inventory, but the CPU cannot be asked for by
    // exact id.
    const Case cases[] = {
        {P::AcceleratedOnly, {}, cuda_machine(), {"CUDA1/FullDevice", "CUDA0/FullDevice"}, ""},
        {P::ConstrainedAcceleratedOnly, {}, cuda_machine(), {"CUDA1/FullDevice", "CUDA0/FullDevice"}, ""},
        {P::Auto, {}, cuda_machine(), {"CUDA1/FullDevice", "CUDA0/FullDevice", "CPU/CpuOnly"}, ""},
        {P::CpuOnly, {}, cuda_machine(), {"CPU/CpuOnly"}, ""},
        {P::Exact, "CUDA0", cuda_machine(), {"CUDA0/FullDevice"}, ""},
        {P::Exact, "Vulkan0", cuda_machine(), {},
         "requested execution device was not found: execution_target Vulkan0 was not found. Available devices: auto, cpu, accelerated, cuda:cuda1, "
         "cuda:cuda0"},
        {P::AcceleratedOnly, {}, cpu_only, {}, "no accelerated execution device is available"},
        {P::Auto, {}, cpu_only, {"CPU/CpuOnly"}, ""},
        {P::Exact, "CPU", cuda_machine(), {},
         "requested execution device is not exactly addressable: provider=cpu stable_id=CPU reason=CPU is selected by the coarse cpu target, not "
         "by Exact device pin"},
        {P::CpuOnly, {}, {}, {"CPU/CpuOnly"}, ""},
        // Under VESTRAL_GGML_BACKEND a request that pins no device runs on the CPU, or chooses
        // among the accelerators of the switch's kind; a pinned one keeps its device.
        {P::Auto, {}, cuda_machine(Cpu), {"CPU/CpuOnly"}, ""},
        {P::AcceleratedOnly, {}, cuda_machine(Cpu), {"CPU/CpuOnly"}, ""},
        {P::Exact, "CUDA0", cuda_machine(Cpu), {"CUDA0/FullDevice"}, ""},
        {P::Auto, {}, cuda_machine(Gpu), {"CUDA1/FullDevice", "CUDA0/FullDevice", "CPU/CpuOnly"}, ""},
        {P::AcceleratedOnly, {}, cuda_machine(Metal), {}, "no accelerated execution device is available"},
        {P::Auto, {}, metal_machine(Metal), {"MTL0/FullDevice", "CPU/CpuOnly"}, ""},
        {P::Auto, {}, metal_machine(Gpu), {"CPU/CpuOnly"}, ""},
    };
    auto resolver = default_backend_placement_resolver();
    for (const auto& c : cases) {
        // Names the case by its preference and exact id. Rows that differ only in their inventory
        // share a name, so a failure there has to be told apart by the values printed.
        const std::string name = placement_preference_text(c.preference, c.exact);
        auto resolved = resolver->resolve_backend_placement(c.preference, c.exact, c.inventory);
        // An empty candidate list in the table means that a refusal is expected. The loop then has
        // to move on, since the result holds no list to read.
        if (c.candidates.empty()) {
            ASSERT_FALSE(resolved) << name;
            EXPECT_EQ(fmt_execution_candidate_error(resolved.error()), c.refusal) << name;
            continue;
        }
        ASSERT_TRUE(resolved) << name << ": " << fmt_execution_candidate_error(resolved.error());
        std::vector<std::string> got;
        for (const ExecutionCandidate& candidate : *resolved) {
            got.push_back(candidate.stable_id + "/" + std::string(candidate_placement_name(candidate.placement)));
            // The device label and the stable id are the same string for these inventories, on the
            // CPU candidate too.
            EXPECT_EQ(candidate.device, candidate.stable_id) << name;
        }
        EXPECT_EQ(got, c.candidates) << name;
    }
}

// The kind comes from each device's own type and not from its provider: both CUDA devices share a
// provider, but the first candidate is a Gpu and the second an IntegratedGpu. The size is asserted
// first because the checks below index up to 2.
TEST(BackendPlacement, ACandidateCarriesItsDevicesProviderAndKind) {
    auto resolved = default_backend_placement_resolver()->resolve_backend_placement(PlacementPreference::Auto, {}, cuda_machine());
    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->size(), 3u);
    EXPECT_EQ((*resolved)[0].provider, BackendProvider::Cuda);
    EXPECT_EQ((*resolved)[0].backend_kind, BackendDeviceKind::Gpu);
    EXPECT_EQ((*resolved)[1].backend_kind, BackendDeviceKind::IntegratedGpu);
    EXPECT_EQ((*resolved)[2].provider, BackendProvider::Cpu);
    EXPECT_EQ((*resolved)[2].backend_kind, BackendDeviceKind::Cpu);
}

// A request's execution target resolves over this process's devices through the services'
// planner: with a simulated GPU, "auto" and its stable id run in that device's lane, "cpu" on the
// coarse CPU target with no lane, and so does every target but the stable id under
// VESTRAL_GGML_BACKEND=cpu; the thread's own choice is back once the lane is gone.
TEST(RequestTarget, TargetsResolveOverTheProcessDevicesAndEnterTheirLane) {
    // Made before the services are built and held in a local until the test ends, so every row
    // resolves with CUDA0 present. Its memory is 1 << 30 bytes, 1 GiB.
    const auto gpu = vestral::testing::make_simulated_gpu("CUDA0", 1ull << 30);
    auto services = build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    using Kind = config::ExecutionTarget::Kind;
    // device_lane stands for three facts at once: the Gpu placement class, an open device lane
    // scope and an exact device pin on the thread. A CPU row expects none of them.
    struct Row {
        config::ExecutionTarget target;
        const char* stable_id;
        bool device_lane;
        std::optional<std::string> backend;  // VESTRAL_GGML_BACKEND
    } rows[] = {
        {{Kind::Auto, {}}, "CUDA0", true, std::nullopt},
        {{Kind::Accelerated, {}}, "CUDA0", true, std::nullopt},
        {{Kind::Device, "CUDA0"}, "CUDA0", true, std::nullopt},
        {{Kind::Cpu, {}}, "CPU", false, std::nullopt},
        {{Kind::Auto, {}}, "CPU", false, "cpu"},
        {{Kind::Accelerated, {}}, "CPU", false, "cpu"},
        {{Kind::Device, "CUDA0"}, "CUDA0", true, "cpu"},
        {{Kind::Auto, {}}, "CUDA0", true, "opencl"},
    };
    // Compare the rows in pairs: Auto and Accelerated move from CUDA0 to the CPU when the switch
    // says "cpu", while the target that names CUDA0 stays. With "opencl", Auto still resolves to
    // CUDA0.
    for (const Row& row : rows) {
        SCOPED_TRACE(config::execution_target_name(row.target) + " " + row.backend.value_or("<unset>"));
        // Declared inside the loop, so each row has its own value for as long as its checks run;
        // an empty optional stands for an unset variable.
        vestral::testing::ScopedEnv backend("VESTRAL_GGML_BACKEND", row.backend);
        auto entry = resolve_request_target(**services, row.target);
        // Fatal, because the entry is dereferenced from here on.
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(entry->stable_id, row.stable_id);
        EXPECT_EQ(execution_placement_of(*entry).placement_class, row.device_lane ? PlacementClass::Gpu : PlacementClass::Cpu);
        {
            // The lane covers just this inner block. Its end is what lets the checks after it see
            // the thread without a lane, so they must stay outside.
            const RequestTargetLane lane(**services, *entry);
            EXPECT_EQ(execution::current_device_lane_scope().has_value(), row.device_lane);
            const ggml_runtime::LaneDevice choice = ggml_runtime::current_thread_graph_backend();
            // A CPU row has no exact pin on the thread: it uses the coarse target, in line with
            // the resolver's refusal to pin the CPU by id.
            EXPECT_EQ(std::holds_alternative<ggml_runtime::ExactDevicePin>(choice), row.device_lane);
        }
        EXPECT_FALSE(execution::current_device_lane_scope().has_value());
        // monostate means the thread has no choice of its own. A choice left behind here would
        // leak into the next row, which runs on the same thread.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(ggml_runtime::current_thread_graph_backend()));
    }
    // An unknown id is an error and does not fall back to the CPU or to another device, so a
    // caller that pins a device learns that it is not there.
    auto unknown = resolve_request_target(**services, {Kind::Device, "no-such-gpu"});
    ASSERT_FALSE(unknown);
    // Comparing find with 0 makes this a prefix check. The text is cut after "accelerated" because
    // the ids that follow depend on the devices this process has.
    EXPECT_EQ(unknown.error().find("requested execution device was not found: execution_target no-such-gpu was not found. Available devices: auto, cpu, accelerated"), 0u)
        << unknown.error();
}

}  // namespace
}  // namespace vestral::registry
