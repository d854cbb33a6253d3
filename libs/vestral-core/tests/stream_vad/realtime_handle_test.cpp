/*
 * Covers the path from opening a realtime handle to resetting it: what the memory ledger holds for
 * model and session, who shares a model, which errors come back and what a reset leaves behind.
 * Admission tests put a fake host and a broker in place first and read the ledger afterwards. The
 * handle tests open through execution services, which also decide whether two handles share one
 * model.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "host_memory_fixtures.h"
#include "memory_admission/host_readings.h"
#include "stream_vad_fixture.h"
#include "vad/host_session.h"
#include "vad/quotes.h"
#include "vad/realtime_handle.h"
#include "vad/shared_model.h"

namespace vestral::vad {
namespace {

using memory_admission::MemoryDomain;

// Serves to compare identity, not content. The pointer owns nothing, so both handles have to be
// alive while their models are compared.
const EmbeddedStreamVadModel* model_of(const RealtimeVadHandle& handle) {
    return handle.host->session.state.model.get();
}

// Both measure below their quotes, so the quoted bytes stay held.
TEST(StreamVadAdmission, EmbeddedModelIsMeasuredBelowItsQuote) {
    testing::FakeHost host;
    testing::BrokerScope scope;
    auto model = load_embedded_stream_vad_model_admitted();
    ASSERT_TRUE(model) << model.error().detail;
    // The weights measure 2271744 bytes, 4519 below the quote, yet the ledger goes on holding the
    // quoted 2276263.
    EXPECT_EQ(quote_stream_vad_weights((*model)->weights).value_or(0), 2271744u);
    EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 2276263u);
    model->reset();  // the last reference gives the admission back
    EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 0u);
}

TEST(StreamVadAdmission, FreshHostSessionMeasuresItsBufferAgainstTheFullQuote) {
    testing::FakeHost host;
    testing::BrokerScope scope;
    auto session = quote_stream_vad_host_session(test::embedded_model());
    ASSERT_TRUE(session) << session.error().detail;
    EXPECT_EQ(quote_stream_vad_session_buffers(session->state).value_or(0), 3200u);
    // The new session uses only 3200 bytes, but the admission already covers the eight caches that
    // the first scored frame adds: 3200 + 8 * 2432 * 4 = 81024.
    EXPECT_EQ(session->admission.admitted_retained, 81024u);
    EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 81024u);
}

// Handles of one set of services share the model even though their frame lengths differ; a second
// set loads its own.
TEST(StreamVadAdmission, ModelIsSharedWithinServicesAndNotAcrossThem) {
    execution::NativeExecutionServices first, second;
    auto a = open_host_stream_vad(first, 160);
    auto b = open_host_stream_vad(first, 480);
    auto c = open_host_stream_vad(second, 160);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(model_of(*a), model_of(*b));
    EXPECT_NE(model_of(*a), model_of(*c));
    EXPECT_EQ(a->frame_samples, 160u);
    EXPECT_EQ(b->frame_samples, 480u);
}

TEST(StreamVadAdmission, SharedModelIsLeasedOnceAndSettledForEachLaterJob) {
    execution::NativeExecutionServices services;
    auto entered = execution::capture_and_enter_request_scope(services);
    // Changing the token in the slot makes the three calls look like three jobs. The caller's
    // token is kept so that it can be put back before the journal is read.
    const auto caller_job = execution::swap_job_token_slot({1, 501});
    ASSERT_TRUE(shared_stream_vad_model());
    execution::swap_job_token_slot({1, 502});
    ASSERT_TRUE(shared_stream_vad_model());
    execution::swap_job_token_slot({1, 503});
    ASSERT_TRUE(shared_stream_vad_model());
    execution::swap_job_token_slot(caller_job);
    std::vector<uint64_t> registered, used;
    // The journal must show one registration, under the first job, and one use for each later job.
    // A second registration would mean that the model was leased again.
    for (const auto& event : services.lease_ledger().ledger->journal()) {
        if (event.kind == execution::LeaseEventKind::Registered) registered.push_back(event.job_token.number);
        if (event.kind == execution::LeaseEventKind::Used) used.push_back(event.job_token.number);
    }
    EXPECT_EQ(registered, std::vector<uint64_t>{501});
    EXPECT_EQ(used, (std::vector<uint64_t>{502, 503}));
}

// Each call ends up with a model of its own, since there are no common services through which the
// two could share one.
TEST(StreamVadAdmission, CallersWithoutServicesGetFreshModels) {
    auto a = native_execution_services_for_vad(320);
    auto b = native_execution_services_for_vad(320);
    ASSERT_TRUE(a && b);
    EXPECT_NE(model_of(*a), model_of(*b));
}

TEST(StreamVadAdmission, RequestIsLeasedWhileTheLedgerRecords) {
    execution::NativeExecutionServices services;
    auto handle = open_host_stream_vad(services, 160);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->request_resource.has_value());
    EXPECT_TRUE(handle->request_resource->live());
}

TEST(StreamVadAdmission, RefusedSessionKeepsTheTextAndLogsTheRecordedCause) {
    execution::NativeExecutionServices services;
    auto first = open_host_stream_vad(services, 160);
    ASSERT_TRUE(first);
    // From here on the host gives no memory figures, so the second open is refused although the
    // first one succeeded with the same services.
    execution::ScopedHostMemoryProbe refusing{[] { return std::optional<execution::HostMemoryFigures>(); }};
    auto refused = open_host_stream_vad(services, 160);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "firered Stream-VAD realtime runtime failed: vendored Stream-VAD weights failed to parse");
    // The message stays general, and the stage that really failed is kept in the cause. Only the
    // log line joins the two.
    ASSERT_TRUE(refused.error().cause.has_value());
    EXPECT_EQ(refused.error().cause->stage, "host_state_observe_before");
    EXPECT_EQ(refused.error().log_line(),
              "firered Stream-VAD realtime runtime failed: vendored Stream-VAD weights failed to parse (recorded "
              "host_state_observe_before failure: " + refused.error().cause->detail + ")");
}

TEST(StreamVadAdmission, ZeroFrameIsRefusedAndTheCallersScopeComesBack) {
    execution::NativeExecutionServices caller, services;
    auto entered = execution::capture_and_enter_request_scope(caller);
    // The unary plus turns both lambdas into plain function pointers, which gives them the one
    // type the braced list needs. One open is refused and the other succeeds.
    for (auto open : {+[](const execution::NativeExecutionServices& s) { return open_host_stream_vad(s, 0); },
                      +[](const execution::NativeExecutionServices& s) { return open_host_stream_vad(s, 160); }}) {
        auto handle = open(services);
        // Checked for both outcomes: opening under `services` must not leave their scope in force
        // for the caller, even when it returns an error.
        EXPECT_EQ(execution::current_native_execution_scope()->owner_number, caller.owner_number());
        if (!handle) {
            EXPECT_EQ(handle.error().to_string(),
                      "firered Stream-VAD realtime runtime failed: realtime VAD frame must contain at least one sample");
        }
    }
    auto fresh = native_execution_services_for_vad(0);
    ASSERT_FALSE(fresh);
    // A zero frame length is a bad argument, so no failure underneath is recorded.
    EXPECT_FALSE(fresh.error().cause.has_value());
}

TEST(StreamVadReset, EmptiesTheSessionAndKeepsItsStorage) {
    execution::NativeExecutionServices services;
    auto handle = open_host_stream_vad(services, 160);
    ASSERT_TRUE(handle);
    StreamVadSession& session = handle->host->session.state;
    // The state is filled by hand, so the test needs no audio, and each part holds something that
    // the reset must clear.
    session.caches.fsmn1_cache.assign(2432, 1.0f);
    session.caches.block_caches[3].assign(2432, 1.0f);
    session.raw_buffer.assign(300, 0.5f);
    session.last_probability = 0.75f;
    ASSERT_TRUE(reset_realtime_vad_state(*handle->host));
    EXPECT_TRUE(session.caches.fsmn1_cache.empty());
    EXPECT_TRUE(session.caches.block_caches[3].empty());
    EXPECT_TRUE(session.raw_buffer.empty());
    EXPECT_EQ(session.last_probability, 0.0f);
    // The storage has to survive the reset, so that the next stream can fill the caches without
    // allocating. This is also why the session's quote does not fall after a reset.
    EXPECT_EQ(session.caches.fsmn1_cache.capacity(), 2432u);
    EXPECT_GE(session.raw_buffer.capacity(), 800u);
}

TEST(StreamVadReset, PoisonedLockIsReportedAndTheStateLeftAlone) {
    execution::NativeExecutionServices services;
    auto handle = open_host_stream_vad(services, 160);
    ASSERT_TRUE(handle);
    handle->host->session.state.raw_buffer.assign(10, 0.5f);
    // The exception passes through the scope of the held guard, and that is what poisons the lock.
    try {
        auto guard = handle->host->mutex.lock();
        throw std::runtime_error("frame panicked");
    } catch (const std::runtime_error&) {
    }
    auto reset = reset_realtime_vad_state(*handle->host);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().to_string(), "firered Stream-VAD realtime runtime failed: host realtime VAD state lock is poisoned");
    // The reset must stop before it changes anything: all 10 samples are still there.
    EXPECT_EQ(handle->host->session.state.raw_buffer.size(), 10u);
}

}  // namespace
}  // namespace vestral::vad
