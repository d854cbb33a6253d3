/*
 * Checks how an execution stage is given its lane key, made of device, placement and backend.
 * Selection reads the state of the calling thread: a lane key set there decides, and otherwise the
 * placement slot and the graph backend choice do. For that reason each selection case runs on a
 * fresh thread with a scope of its own. The remaining tests pass their inputs directly and cover
 * the coarse CPU target and the mapping from a candidate to its lane key and backend choice.
 */
#include <gtest/gtest.h>

#include <thread>

#include "execution/execution_device.h"
#include "execution/native_execution_scope.h"

namespace vestral::execution {
namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::CoarseTarget;
using ggml_runtime::ExactDevicePin;
using ggml_runtime::LaneDevice;

// The shared sample device. Its id "GPU-1234" and index 3 are what later checks look for to tell
// that a route or pin was carried through unchanged.
ResolvedExecutionRoute cuda_route() {
    return {"GPU-1234", std::string("0000:01:00.0"), {}, 3, RouteKind::Accelerated, BackendProvider::Cuda};
}

ExecutionLaneKey cuda_lane(LanePlacement placement) {
    // The backend here is Gpu for every lane, so a selected key with another backend must have
    // taken it from the stage.
    return {device_key_of_route(cuda_route()), static_cast<uint8_t>(placement), static_cast<uint8_t>(LaneBackend::Gpu)};
}

// Runs the body on a fresh thread whose lane, placement slot and graph backend choice are given.
template <class F>
void with_thread_state(std::optional<ExecutionLaneKey> lane, uint8_t placement, LaneDevice choice, F&& body) {
    std::thread t([&] {
        NativeExecutionScope scope;
        scope.device_lane = std::move(lane);
        scope.lane_placement = placement;
        scope.graph_backend = std::move(choice);
        // Held in a local until the lambda ends, so that the scope is still in force while the
        // body runs.
        auto entered = enter_native_execution_scope(std::move(scope));
        body();
    });
    // The lambda refers to this function's parameters, so the thread has to end before they go
    // away. Destroying a thread that was not joined would also terminate the process.
    t.join();
}

// Raw placement numbers as the lane key stores them. They have to match the LanePlacement values,
// because the lanes under test are built by casting that enum.
constexpr uint8_t kCpuOnly = 0, kFullDevice = 1, kHybrid = 2;

TEST(ExecutionDevice, SelectionFromTheThreadsLaneKey) {
    struct Case {
        const char* name;
        LanePlacement lane;
        LaneBackend stage;
        bool cpu_device;
        uint8_t placement;
    };
    // Only a Cpu stage can leave the lane's device, and it does so in hybrid and CPU-only lanes,
    // where its placement becomes CPU-only. A full-device lane keeps even its Cpu stages on the
    // device. Gpu and Metal stages keep both the device and the placement of the lane, so the
    // Metal row still expects placement 0.
    const Case cases[] = {
        {"cpu stage in a hybrid lane runs on the CPU", LanePlacement::Hybrid, LaneBackend::Cpu, true, kCpuOnly},
        {"cpu stage in a full-device lane keeps the device", LanePlacement::FullDevice, LaneBackend::Cpu, false, kFullDevice},
        {"gpu stage in a hybrid lane keeps the device", LanePlacement::Hybrid, LaneBackend::Gpu, false, kHybrid},
        {"cpu stage in a cpu-only lane", LanePlacement::CpuOnly, LaneBackend::Cpu, true, kCpuOnly},
        {"metal stage keeps the lane's device", LanePlacement::CpuOnly, LaneBackend::Metal, false, kCpuOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The thread's placement slot and backend choice do not count while a lane is set.
        with_thread_state(cuda_lane(c.lane), kHybrid, CoarseTarget::CpuOnly, [&] {
            ExecutionLaneKey key = select_execution_device(c.stage);
            EXPECT_EQ(key.device, c.cpu_device ? cpu_device_key() : cuda_lane(c.lane).device);
            EXPECT_EQ(key.placement, c.placement);
            EXPECT_EQ(key.backend, static_cast<uint8_t>(c.stage));
        });
    }
}

TEST(ExecutionDevice, SelectionWithoutALaneKey) {
    struct Case {
        const char* name;
        uint8_t placement_slot;
        LaneDevice choice;
        LaneBackend stage;
        std::string stable_id;
        BackendProvider provider;
        uint8_t placement;
    };
    // A Cpu stage follows the thread's pinned route only if the placement slot says hybrid; with
    // no placement set it goes to the CPU despite the pin. Placement does not follow the device: a
    // Gpu stage under a CPU-only choice gets the CPU device but still reports full-device
    // placement. The last row expects the same fallback route as a thread with nothing set, which
    // holds as long as no GPU device is present.
    const Case cases[] = {
        {"gpu stage, nothing set", kNoLanePlacement, std::monostate{}, LaneBackend::Gpu, "unscoped-gpu-test-route",
         BackendProvider::Unknown, kFullDevice},
        {"metal stage, nothing set", kNoLanePlacement, std::monostate{}, LaneBackend::Metal, "Metal", BackendProvider::Metal,
         kFullDevice},
        {"cpu stage, nothing set", kNoLanePlacement, std::monostate{}, LaneBackend::Cpu, "CPU", BackendProvider::Cpu, kCpuOnly},
        {"cpu stage on a hybrid thread keeps its route", kHybrid, pin_of_route(cuda_route()), LaneBackend::Cpu, "GPU-1234",
         BackendProvider::Cuda, kHybrid},
        {"cpu stage on a pinned thread without placement", kNoLanePlacement, pin_of_route(cuda_route()), LaneBackend::Cpu, "CPU",
         BackendProvider::Cpu, kCpuOnly},
        {"gpu stage on a pinned full-device thread", kFullDevice, pin_of_route(cuda_route()), LaneBackend::Gpu, "GPU-1234",
         BackendProvider::Cuda, kFullDevice},
        {"gpu stage on a CPU choice", kNoLanePlacement, CoarseTarget::CpuOnly, LaneBackend::Gpu, "CPU", BackendProvider::Cpu,
         kFullDevice},
        {"accelerated choice without a GPU device", kNoLanePlacement, CoarseTarget::Accelerated, LaneBackend::Gpu,
         "unscoped-gpu-test-route", BackendProvider::Unknown, kFullDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_thread_state(std::nullopt, c.placement_slot, c.choice, [&] {
            ExecutionLaneKey key = select_execution_device(c.stage);
            // A failure here returns from the lambda only, which keeps the dereferences below from
            // running on an empty route; the loop then goes on to the next case.
            ASSERT_TRUE(key.device.resolved_route.has_value());
            EXPECT_EQ(key.device.resolved_route->device, c.stable_id);
            EXPECT_EQ(key.device.route.text, c.stable_id);
            EXPECT_EQ(key.device.resolved_route->provider, static_cast<uint8_t>(c.provider));
            EXPECT_EQ(key.placement, c.placement);
            EXPECT_EQ(key.backend, static_cast<uint8_t>(c.stage));
        });
    }
}

TEST(ExecutionDevice, CoarseCpuTargetOnlyForACpuStageOnCpuOnly) {
    // The lane is full-device, so the rows that ask for CPU-only or hybrid show that the placement
    // in the result comes from the argument. The lane supplies just the device, and that only when
    // backend and placement do not both say CPU.
    const ExecutionLaneKey lane = cuda_lane(LanePlacement::FullDevice);
    struct Case {
        LaneBackend backend;
        LanePlacement placement;
        bool cpu_device;
    };
    const Case cases[] = {{LaneBackend::Cpu, LanePlacement::CpuOnly, true},
                          {LaneBackend::Cpu, LanePlacement::Hybrid, false},
                          {LaneBackend::Gpu, LanePlacement::CpuOnly, false},
                          {LaneBackend::Metal, LanePlacement::FullDevice, false}};
    for (const Case& c : cases) {
        ExecutionLaneKey key = coarse_cpu_execution_target(lane, c.backend, c.placement);
        EXPECT_EQ(key.device, c.cpu_device ? cpu_device_key() : lane.device);
        EXPECT_EQ(key.placement, static_cast<uint8_t>(c.placement));
        EXPECT_EQ(key.backend, static_cast<uint8_t>(c.backend));
    }
}

TEST(ExecutionDevice, CandidateLaneKeysAndBackendChoices) {
    struct Case {
        BackendProvider provider;
        LanePlacement placement;
        std::optional<LaneBackend> backend;  // none: incompatible
    };
    // The CPU provider pairs only with CPU-only placement, while Metal and Vulkan are refused
    // there. Cuda and Hip both map to the general Gpu backend, and Metal has its own. Accelerator
    // and Unknown get no lane even with a placement that other providers accept.
    const Case cases[] = {
        {BackendProvider::Vulkan, LanePlacement::CpuOnly, std::nullopt},
        {BackendProvider::Cpu, LanePlacement::CpuOnly, LaneBackend::Cpu},
        {BackendProvider::Cpu, LanePlacement::Hybrid, std::nullopt},
        {BackendProvider::Metal, LanePlacement::FullDevice, LaneBackend::Metal},
        {BackendProvider::Metal, LanePlacement::CpuOnly, std::nullopt},
        {BackendProvider::Cuda, LanePlacement::Hybrid, LaneBackend::Gpu},
        {BackendProvider::Hip, LanePlacement::FullDevice, LaneBackend::Gpu},
        {BackendProvider::Accelerator, LanePlacement::FullDevice, std::nullopt},
        {BackendProvider::Unknown, LanePlacement::Hybrid, std::nullopt},
    };
    for (const Case& c : cases) {
        // Packs the row into one number for failure output: the last digit is the placement and
        // the digits before it are the provider, so a hybrid row ends in 2.
        SCOPED_TRACE(static_cast<int>(c.provider) * 10 + static_cast<int>(c.placement));
        ResolvedExecutionRoute route = cuda_route();
        // Only the provider changes between rows; id, physical key and index stay those of the
        // sample device, even in the CPU rows.
        route.provider = c.provider;
        const CandidateLane candidate{route, c.placement};
        auto key = build_candidate_lane_key(candidate);
        CandidateBackendChoice choice = candidate_lane_backend_choice(candidate);
        if (c.backend) {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(key->device, device_key_of_route(route));
            EXPECT_EQ(key->placement, static_cast<uint8_t>(c.placement));
            EXPECT_EQ(key->backend, static_cast<uint8_t>(*c.backend));
            EXPECT_EQ(choice.device_lane, *key);
        } else {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), "execution candidate lane is incompatible with resolved backend/placement");
            EXPECT_FALSE(choice.device_lane.has_value());
        }
        // The graph backend depends on the placement alone, not on whether a lane key could be
        // built. Vulkan with CPU-only placement has no lane but still gets the coarse CPU target,
        // and Accelerator with full-device placement has none but still gets an exact pin with
        // index 3.
        if (c.placement == LanePlacement::CpuOnly) {
            EXPECT_EQ(choice.graph_backend, LaneDevice{CoarseTarget::CpuOnly});
        } else {
            ASSERT_TRUE(std::holds_alternative<ExactDevicePin>(choice.graph_backend));
            const auto& pin = std::get<ExactDevicePin>(choice.graph_backend);
            EXPECT_EQ(pin.stable_id, "GPU-1234");
            EXPECT_EQ(pin.physical_key, route.physical_key);
            EXPECT_EQ(pin.device_index, 3u);
            EXPECT_EQ(pin.provider, c.provider);
        }
    }
}

}  // namespace
}  // namespace vestral::execution
