#pragma once
// A channel that the front end created and named in a command's arguments: the command's
// operation sends messages through it to the web view that issued the invoke.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/invoke.h"

namespace vestral::dispatch {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class Channel {
public:
    Channel(std::uint32_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
    std::uint32_t id() const { return id_; }
    void send(const Bytes& bytes) const;
    void send_json(const std::string& json_text) const;

    enum class Offer { Sent, Shed };
    // Sends unless `max_queued` messages still wait for the page (then sheds it); fails with
    // the reason when the page is gone.
    std::expected<Offer, std::string> offer(const Bytes& bytes, std::size_t max_queued) const;

private:
    std::uint32_t id_;
    std::shared_ptr<ChannelSink> sink_;
};

// The identifier of "__CHANNEL__:" followed by one or more decimal digits (after an optional
// '+') that fit 32 bits; the refusal text otherwise (it is not wrapped as an argument error).
std::expected<std::uint32_t, std::string> parse_channel_reference(std::string_view text);

}  // namespace vestral::dispatch
