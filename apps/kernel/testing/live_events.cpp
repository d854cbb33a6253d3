/*
 * Plays the client's side of a live session over a RawWebSocket: builds the start message, sends
 * audio at the speed of speech, and collects the kernel's events. send_paced_and_close ends by
 * asking for the close, and read_live_events returns once that close arrives.
 */
#include "live_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "json/reader.h"
#include "curl_exchange.h"

namespace vestral::kernel::testing {

std::vector<std::string> LiveEvents::types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(text_at(e, "type"));
    return out;
}

std::string LiveEvents::final_text() const {
    std::string out;
    for (const auto& e : events) {
        if (text_at(e, "type") == "transcript.final") out += (out.empty() ? "" : " ") + text_at(e, "text");
    }
    return out;
}

LiveEvents read_live_events(RawWebSocket& ws, std::initializer_list<std::string_view> expected_errors) {
    LiveEvents out;
    for (;;) {
        RawWebSocket::Frame frame = ws.read_frame();
        if (frame.opcode == kTextFrame) {
            out.events.push_back(json::parse(frame.payload).value());
            const json::Value& event = out.events.back();
            // The event is kept before it is judged, and reading goes on after a failure, so the
            // test still sees what followed.
            if (text_at(event, "type") == "error" && std::ranges::find(expected_errors, std::string_view(text_at(event, "code"))) == expected_errors.end()) {
                ADD_FAILURE() << "unexpected error event: " << frame.payload;
            }
        } else {
            // The first frame that is not text ends the session and is read as the close.
            out.close_code = frame.close_code();
            return out;
        }
    }
}

// Both values are inserted unescaped, so they must hold no quotes or backslashes.
std::string live_session_start(const std::string& model, const std::string& session_id) {
    return R"({"type":"session.start","session":{"model":")" + model + R"(","session_id":")" + session_id +
           R"(","partial_results":true,"word_timestamps":false,"diarize":false}})";
}

bool send_paced_and_close(RawWebSocket& ws, std::string_view pcm) {
    auto next = std::chrono::steady_clock::now();
    // 20 ms is 320 samples of 2 bytes. A shorter tail is not sent: 1500 bytes go out as two frames
    // and leave 220.
    for (std::size_t at = 0; at + 640 <= pcm.size(); at += 640) {
        // Each deadline builds on the last one, not on the current time, so time spent sending
        // does not add up.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        if (!ws.send_binary(pcm.substr(at, 640))) return false;
    }
    return ws.send_text(R"({"type":"session.close"})");
}

}  // namespace vestral::kernel::testing
