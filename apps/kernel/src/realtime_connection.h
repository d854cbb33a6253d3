#pragma once
// One realtime WebSocket connection as a conversation of messages, free of the transport: each
// client message gives the JSON text frames to send back, in order, and whether the connection
// ends after them. Session operations run on the caller's thread and may decode audio.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/runner_options.h"
#include "json/value.h"
#include "live_engine.h"
#include "realtime_endpoint.h"
#include "realtime_resume.h"
#include "run_log.h"

namespace vestral::kernel {

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseInternalError = 1011;

struct RealtimeReply {
    std::vector<std::string> texts;
    std::optional<uint16_t> close_code;  // the session is over: close with this code once the texts are sent
    bool took_audio = false;             // the message was a frame the session took: the idle limit starts over
};

class RealtimeConnection {
public:
    // `fallback_session_id` names the connection's events until a session.start names its own.
    // Every session it starts goes into `runs` when it ends. `device`: the paired device it serves,
    // whose own session ids alone it resumes.
    RealtimeConnection(const LiveEngine& engine, RealtimeResumeTable& resume, RunLog& runs, RealtimeLimits limits,
                       std::string fallback_session_id, std::optional<std::string> device = std::nullopt);
    RealtimeConnection(const RealtimeConnection&) = delete;
    RealtimeConnection& operator=(const RealtimeConnection&) = delete;
    ~RealtimeConnection();

    RealtimeReply open();  // session.capabilities
    RealtimeReply text_message(std::string_view text);
    RealtimeReply binary_message(std::span<const uint8_t> bytes);
    RealtimeReply oversized_message();
    // No audio arrived for `limit`: what the session still holds is decoded, then it ends.
    RealtimeReply audio_idle(std::chrono::seconds limit);
    // Handling a message threw: the session ends with an error, whatever state the throw left.
    RealtimeReply internal_failure();
    // The client is gone: a session it left unfinished lets go of the model now, once.
    void hang_up();

private:
    void configure(RealtimeReply& out, const json::Value& message);
    void start(RealtimeReply& out, const json::Value& message);
    void close(RealtimeReply& out);
    void cancel(RealtimeReply& out, std::string reason);

    void send(RealtimeReply& out, std::string_view type, json::Value::Object members);
    void send_session_events(RealtimeReply& out, std::vector<realtime::RealtimeEvent> events);
    // Events of a session operation, or its failure as an `error` event.
    void deliver(RealtimeReply& out, realtime::SessionEvents events);
    void fail(RealtimeReply& out, std::string_view code, std::string message, bool recoverable,
              std::optional<json::Value> detail = std::nullopt);
    // The refusal that ends the session: an `error` event, then the end of the session.
    void fail_session(RealtimeReply& out, std::string_view code, std::string message, std::optional<json::Value> detail = std::nullopt);
    // Sends what the session still owes its client of audio.input.stopped and session.closed.
    void end(RealtimeReply& out, std::string reason, uint16_t close_code = kCloseNormal);
    std::string wire_event_id(std::string_view session_event_id) const;
    // The session's thread count for its decodes on this thread while a message is handled.
    ggml_runtime::JobCpuThreadsGuard session_threads() const;
    RealtimeReply finish(RealtimeReply out);

    const LiveEngine& engine_;
    RealtimeResumeTable& resume_;
    RunLog& runs_;
    RealtimeLimits limits_;
    std::optional<std::string> device_;
    std::string session_id_;
    bool resumable_ = false;     // a session started: its numbers are kept for a reconnection
    uint64_t seq_offset_ = 0;    // the last `seq` of this session id's earlier connections
    uint64_t sent_ = 0;          // events sent on this connection
    uint32_t generation_ = 0;    // earlier connections of this session id
    std::optional<OpenedLiveSession> live_;
    uint64_t next_frame_seq_ = 0;
    uint64_t next_frame_start_ms_ = 0;
    bool input_stopped_ = false;
    bool ended_ = false;
    bool failed_ = false;        // the session was refused, failed or canceled
};

}  // namespace vestral::kernel
