#pragma once
// One front-end call of an application command: its name, its payload, where it came from and
// the one-shot answer back to the caller's pending promise.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"

namespace vestral::desktop {
class App;
}

namespace vestral::dispatch {

using Bytes = std::vector<std::uint8_t>;
// A JSON value (normally the object of named arguments) or raw bytes.
using Payload = std::variant<json::Value, Bytes>;

// The answer of one invoke: a JSON text body on success, the JSON text of the error value on
// failure.
struct Answer {
    bool ok = true;
    std::string json;
};

// Answered at most once; answering consumes it. A responder dropped unanswered says nothing.
class Responder {
public:
    using Sink = std::function<void(Answer)>;
    Responder() = default;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;

    void resolve_json(std::string body);
    void reject_json(std::string error);
    void reject(const json::Value& error);
    bool answered() const { return !sink_; }

private:
    void answer(Answer a);
    Sink sink_;
};

// Delivery of channel messages to the web view that created the channel.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    virtual void send_bytes(std::uint32_t channel_id, const Bytes& bytes) = 0;
    virtual void send_json(std::uint32_t channel_id, const std::string& json_text) = 0;
    // Messages handed over but not yet passed on to the page: a producer that outruns the page
    // sees them pile up here and sheds its own.
    virtual std::size_t queued_messages() const { return 0; }
    // Why the page can no longer receive, when it cannot.
    virtual std::optional<std::string> closed_reason() const { return std::nullopt; }
};

struct Invoke {
    std::string command;
    Payload payload;
    // The label of the window whose own web view sent the call; nothing when the sender is not
    // a window's only web view. Set by the bridge from the sending web view, never from the
    // message.
    std::optional<std::string> window_label;
    desktop::App* app = nullptr;
    std::shared_ptr<ChannelSink> channels;
    Responder responder;
};

}  // namespace vestral::dispatch
