/*
 * Starts native streaming sessions and checks the voice detector that comes with them: when one is
 * built, which model it reads and in whose ledger its lease is registered. Sessions start from a
 * config, an audio format with limits, two timestamps and a placement that may be left out. The
 * placement carries the execution services and a device preference, and sharing its services is
 * what makes two sessions meet on one model. A refused start comes back as an error value, whose
 * exact text the tests compare.
 */
#include <gtest/gtest.h>

#include "memory_admission/receipt_digest.h"
#include "realtime/session_core.h"

namespace vestral::realtime {
namespace {

// The VAD frame duration keeps the config's default, so sessions started through this helper need
// that default to be one the detector supports.
RealtimeSessionConfig detector_config(std::string id) {
    RealtimeSessionConfig config;
    config.session_id = std::move(id);
    config.model_id = "m";
    config.created_at = "T0";
    config.vad.stream_vad = true;
    return config;
}

std::expected<SessionCore, execution::NativeAsrError> start_with(std::string id, const RealtimeVadPlacement& placement) {
    return start_native_streaming_session(detector_config(std::move(id)), {16000, 1, 8, 16}, {"T1", "T2"}, placement);
}

// Meant for comparison by address: equal pointers mean one shared model object, not just equal
// contents. Call it only on a session whose detector runs, because core.vad is dereferenced
// unchecked.
const vad::EmbeddedStreamVadModel* model_of(const SessionCore& core) { return core.vad->handle.host->session.state.model.get(); }

TEST(RealtimeVadSetup, DetectorFramesMustBeASupportedDurationOnlyWhenItRuns) {
    struct Case {
        bool stream_vad;
        uint32_t frame_ms;
        std::string error;  // empty: the session starts
    };
    // 15 ms appears twice: with the detector off the session starts, with it on the start is
    // refused, so the rule depends on the detector running.
    const Case cases[] = {
        {false, 15, ""},
        {true, 15, "Native ASR session failed: Unsupported realtime frame duration 15 ms. Use one of: [10, 20, 30].."},
        {true, 20, ""},
    };
    for (const auto& c : cases) {
        RealtimeSessionConfig config;
        config.session_id = "s";
        config.model_id = "m";
        config.created_at = "T0";
        config.vad.stream_vad = c.stream_vad;
        config.vad.vad_frame_duration_ms = c.frame_ms;
        auto core = start_native_streaming_session(config, {16000, 1, 8, 16}, {"T1", "T2"});
        EXPECT_EQ(core ? std::string() : core.error().to_string(), c.error) << c.stream_vad << " " << c.frame_ms;
        if (!core) continue;
        ASSERT_EQ(core->vad != nullptr, c.stream_vad);
        if (!c.stream_vad) continue;
        // Only the 20 ms case gets here: 16000 samples per second for 0.020 s make 320 samples a
        // frame.
        EXPECT_EQ(core->vad->handle.frame_samples, 320u);
        ASSERT_TRUE(restart_audio_input(*core, "T3"));
        EXPECT_NE(core->vad, nullptr);  // a reset keeps the detector
        ASSERT_TRUE(close_with_client_closed(*core, "T4"));
        EXPECT_EQ(core->vad, nullptr);  // released with the session's end
    }
}

TEST(RealtimeVadSetup, SessionsOfOneServicesShareItsModelAndLeaseTheirDetectorsInItsReceipt) {
    auto services = std::make_shared<const execution::NativeExecutionServices>();
    auto a = start_with("a", {services});
    auto b = start_with("b", {services});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(model_of(*a), model_of(*b));
    EXPECT_EQ(model_of(*a), services->vad_runtime_cell()->model.get());  // parsed once, kept by the services

    const auto& ledger = services->lease_ledger();
    // The journal identifies components by digest, so the name has to be hashed with the same
    // ledger before it can be compared.
    const auto request = execution::hash_receipt_label(ledger, "component", "firered-stream-vad.realtime.request");
    ASSERT_TRUE(request.has_value());
    std::vector<execution::LeaseKey> registered;
    for (const auto& event : ledger.ledger->journal()) {
        if (event.kind == execution::LeaseEventKind::Registered && event.identity && event.identity->component == *request)
            registered.push_back(event.lease);
    }
    std::vector<execution::LeaseKey> held;
    for (const SessionCore* core : {&*a, &*b}) {
        ASSERT_TRUE(core->vad->handle.request_resource.has_value());
        EXPECT_TRUE(core->vad->handle.request_resource->live());
        EXPECT_EQ(core->vad->handle.request_resource->key().owner, services->services_number());
        held.push_back(core->vad->handle.request_resource->key());
    }
    // Order counts as well as content: a started before b, so its lease must come first, and no
    // third lease may carry this component.
    EXPECT_EQ(registered, held);
    EXPECT_NE(held[0], held[1]);
}

TEST(RealtimeVadSetup, SessionsWithoutServicesEachGetTheirOwn) {
    auto a = start_with("a", {});
    auto b = start_with("b", {});
    ASSERT_TRUE(a && b);
    EXPECT_NE(model_of(*a), model_of(*b));
    EXPECT_NE(a->vad->handle.request_resource->key().owner, b->vad->handle.request_resource->key().owner);
}

TEST(RealtimeVadSetup, AnAcceleratedDetectorWithoutAnAcceleratorRefusesTheSession) {
    // The empty dispatch tables offer no accelerated device, and AcceleratedOnly forbids falling
    // back to another one, so the start has to fail as a whole.
    auto services = std::make_shared<const execution::NativeExecutionServices>(execution::ExecutionDispatchTables{},
                                                                               registry::default_backend_placement_resolver());
    auto core = start_with("a", {services, vad::PlacementPreference::AcceleratedOnly});
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().to_string(),
              "Native ASR session failed: firered Stream-VAD execution policy failed: no accelerated execution device is available.");
}

}  // namespace
}  // namespace vestral::realtime
