// The kernel side of the realtime client fuzz target, built with g++ and instrumented: one realtime
// connection driven by what a client sends, without a socket, its sessions on a scripted engine
// whose decodes all give the same text. The input is one client message a line: "audio <n>" sends
// a binary frame of n bytes (the clock moving by 20 ms), "idle" lets the audio idle limit pass,
// anything else is a text message; a message past the connection's size limit is the oversized one
// the socket reports. What must hold: a session starts from a request with a model, a thread count
// above 0 and a finite boost; every event sent is a JSON object with a type and the next `seq`; an
// error has a code, a text and whether it is recoverable; a text message the connection cannot
// read is refused with an error; an unrecoverable error, and only the end of the session, closes
// the connection, after which nothing more is sent.
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "scripted_snapshot_session.h"
#include "realtime_connection.h"

namespace {

using namespace vestral;
using namespace vestral::kernel;

[[noreturn]] void broken() { __builtin_trap(); }

class ScriptedEngine final : public LiveEngine {
public:
    std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>();

    LiveCapabilities capabilities() const override { return {true, true}; }
    std::chrono::seconds audio_idle_timeout() const override { return std::chrono::seconds(300); }

    // A session starts only from a request whose fields hold what they promise.
    std::expected<OpenedLiveSession, std::string> start(const LiveStartRequest& request) const override {
        if (request.model.empty() || request.inference_threads == 0) broken();
        if (request.hotword_boost && !std::isfinite(*request.hotword_boost)) broken();
        auto decode = [](const audio::AudioBuffer&, const std::optional<std::string>&, streaming::SnapshotDecodeKind)
            -> std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> {
            return registry::TranscriptionResult{.text = "hello world", .segments = {}, .language = {}, .decode_detail = {}};
        };
        auto session = kernel::testing::open_scripted_snapshot_session(request, std::move(decode), now);
        if (!session) return std::unexpected(session.error());
        return OpenedLiveSession{std::make_shared<int>(0), std::move(*session), request.inference_threads};
    }
};

const std::string* text_member(const json::Value& event, std::string_view key) {
    const json::Value* member = event.find(key);
    return member != nullptr ? member->as_string() : nullptr;
}

// The events of one reply, checked against what the connection has sent so far.
class Conversation {
public:
    // True when the reply refused the message with an error.
    bool take(const RealtimeReply& reply) {
        if (closed_ && !reply.texts.empty()) broken();
        bool refused = false;
        bool closes = false;
        for (const std::string& text : reply.texts) {
            if (closed_) broken();  // nothing after session.closed
            auto event = json::parse(text);
            if (!event || event->as_object() == nullptr) broken();
            const std::string* type = text_member(*event, "type");
            const json::Value* seq = event->find("seq");
            if (type == nullptr || type->empty() || seq == nullptr || seq->as_number() == nullptr ||
                !(*seq->as_number() == json::Number::from_u64(++seq_))) {
                broken();
            }
            if (*type == "error") {
                const std::string* code = text_member(*event, "code");
                const std::string* message = text_member(*event, "message");
                const json::Value* recoverable = event->find("recoverable");
                if (code == nullptr || code->empty() || message == nullptr || message->empty() || recoverable == nullptr ||
                    recoverable->as_bool() == nullptr) {
                    broken();
                }
                if (!*recoverable->as_bool() && !reply.close_code) broken();
                refused = true;
            }
            if (*type == "session.closed") closes = closed_ = true;
        }
        if (closes != reply.close_code.has_value()) broken();
        return refused;
    }
    bool closed() const { return closed_; }

private:
    std::uint64_t seq_ = 0;
    bool closed_ = false;
};

bool readable_message(std::string_view text) {
    auto message = json::parse(text);
    return message && message->as_object() != nullptr && message->find("type") != nullptr &&
           message->find("type")->as_string() != nullptr;
}

}  // namespace

extern "C" void vestral_realtime_client_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ScriptedEngine engine;
    RealtimeResumeTable resume;
    RunLog runs;
    RealtimeLimits limits;
    limits.max_message_bytes = 4096;
    RealtimeConnection connection(engine, resume, runs, limits, "rt_fuzz");
    Conversation conversation;
    conversation.take(connection.open());
    std::uint32_t messages = 0;
    while (!input.empty() && messages < 64) {
        const std::size_t line_end = input.find('\n');
        const std::string_view line = input.substr(0, line_end);
        input.remove_prefix(line_end == std::string_view::npos ? input.size() : line_end + 1);
        ++messages;
        std::size_t bytes = 0;
        if (line.starts_with("audio ")) {
            const auto [end, ec] = std::from_chars(line.data() + 6, line.data() + line.size(), bytes);
            if (ec != std::errc() || end != line.data() + line.size()) bytes = 1;
            if (bytes > limits.max_message_bytes) {
                conversation.take(connection.oversized_message());
                continue;
            }
            std::vector<std::uint8_t> frame(bytes);
            for (std::size_t i = 0; i < bytes; ++i) frame[i] = static_cast<std::uint8_t>((i * 37 + messages) >> 1);
            *engine.now += std::chrono::milliseconds(20);
            const RealtimeReply reply = connection.binary_message(frame);
            conversation.take(reply);
            outcomes[0] |= reply.took_audio ? 1u : 2u;
        } else if (line == "idle") {
            conversation.take(connection.audio_idle(engine.audio_idle_timeout()));
        } else if (line.size() > limits.max_message_bytes) {
            conversation.take(connection.oversized_message());
        } else {
            const RealtimeReply reply = connection.text_message(line);
            const bool refused = conversation.take(reply);
            if (!readable_message(line) && !refused && !conversation.closed()) broken();
        }
    }
    outcomes[1] = messages;
}
