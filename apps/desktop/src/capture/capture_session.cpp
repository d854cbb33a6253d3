/*
 * Keeps at most one session in a slot and moves it out under the mutex, so just one caller gets to
 * join or detach its thread. Joins run after the mutex is released, because an ending capture
 * thread takes the same mutex in clear_if. Hand-offs copy the transport pointer out for the same
 * reason: their wait must not block a stop or a cancel.
 */
#include "capture/capture_session.h"

#include <utility>

#include "records/capture_event_payloads.h"

namespace vestral::capture {

std::optional<CaptureSession> CaptureSlot::take() {
    std::lock_guard lock(mutex);
    return std::exchange(session, std::nullopt);
}

// The id guards against a late thread: if session 4 was stopped and session 5 has started since,
// thread 4 finds id 5 here and leaves it alone.
void CaptureSlot::clear_if(std::uint64_t id) {
    // Declared outside the locked block so that the session's lease and transport reference are
    // released after the mutex. The thread must not be joinable by then, since destroying a
    // joinable std::thread terminates the process.
    std::optional<CaptureSession> ended;
    {
        std::lock_guard lock(mutex);
        if (!session || session->id != id) return;
        ended = std::exchange(session, std::nullopt);
    }
    // The calling thread is this session's own: it ends by itself once it returns.
    if (ended->worker.joinable()) ended->worker.detach();
}

std::shared_ptr<CaptureTransport> CaptureSlot::transport() {
    std::lock_guard lock(mutex);
    return session ? session->transport : nullptr;
}

std::uint64_t next_capture_session_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::expected<CaptureAdmission, std::string> admit_capture_start(CaptureSlot& slot, engine_activity::EngineActivityRegistry& activity,
                                                                 std::string_view running) {
    // Braced initialisers run left to right, so the lease is obtained before the mutex is locked.
    // On a refusal the members are destroyed in reverse, the lock first.
    CaptureAdmission admitted{engine_activity::begin_engine_activity(activity), std::unique_lock(slot.mutex)};
    if (slot.ended) return std::unexpected(std::string(kCapturesEndedText));
    if (slot.session) return std::unexpected(std::string(running));
    return admitted;
}

CaptureRun new_capture_run(std::shared_ptr<CaptureSlot> slot, std::shared_ptr<platform::AudioHost> host,
                           std::function<std::filesystem::path()> recordings_dir, platform::WindowShell& shell,
                           std::shared_ptr<CaptureTransport> transport, std::optional<std::string> label) {
    return CaptureRun{next_capture_session_id(),
                      std::move(slot),
                      std::move(host),
                      std::move(recordings_dir),
                      &shell,
                      std::move(transport),
                      std::make_shared<std::atomic<bool>>(false),
                      std::move(label)};
}

void end_capture_session(CaptureSlot& slot) {
    std::optional<CaptureSession> session;
    {
        std::lock_guard lock(slot.mutex);
        // Set under the same lock that removes the session, so a start waiting for the mutex sees
        // the slot as ended and cannot slip in behind the join.
        slot.ended = true;
        session = std::exchange(slot.session, std::nullopt);
    }
    if (session) {
        session->stop->store(true);
        if (session->worker.joinable()) session->worker.join();
    }
}

void reopen_capture_slot(CaptureSlot& slot) {
    std::lock_guard lock(slot.mutex);
    slot.ended = false;
}

// Joins the capture thread, so it must not be called from that thread. A second stop finds the
// slot empty and announces nothing.
void stop_capture(CaptureSlot& slot, const CaptureEvents& events) {
    std::optional<CaptureSession> session = slot.take();
    if (!session) return;
    session->stop->store(true);
    if (session->worker.joinable()) session->worker.join();
    events.stopped(desktop::kStoppedByUser);
}

std::expected<std::uint64_t, std::string> handoff_capture(CaptureSlot& slot, std::string_view no_capture, bool ids_first,
                                                          const std::string& previous, const std::string& next) {
    // await_handoff checks the ids again, so the flag only decides which refusal is given when the
    // ids are bad and nothing runs either.
    if (ids_first) {
        if (auto refused = handoff_id_error(previous, next)) return std::unexpected(std::move(*refused));
    }
    std::shared_ptr<CaptureTransport> transport = slot.transport();
    if (!transport) return std::unexpected(std::string(no_capture));
    return transport->await_handoff(previous, next);
}

bool cancel_capture_handoff(CaptureSlot& slot, const std::string& next) {
    std::shared_ptr<CaptureTransport> transport = slot.transport();
    return transport && transport->fail_pending_handoff(next);
}

}  // namespace vestral::capture
