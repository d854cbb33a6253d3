#include "live_events.h"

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

LiveEvents read_live_events(RawWebSocket& ws) {
    LiveEvents out;
    for (;;) {
        RawWebSocket::Frame frame = ws.read_frame();
        if (frame.opcode == kTextFrame) {
            out.events.push_back(json::parse(frame.payload).value());
        } else {
            out.close_code = frame.close_code();
            return out;
        }
    }
}

std::string live_session_start(const std::string& model, const std::string& session_id) {
    return R"({"type":"session.start","session":{"model":")" + model + R"(","session_id":")" + session_id +
           R"(","partial_results":true,"word_timestamps":false,"diarize":false}})";
}

}  // namespace vestral::kernel::testing
