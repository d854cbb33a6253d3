/*
 * Sends a command's messages to the sink under the channel's identifier, dropping plain sends when
 * there is no sink, and parses the text by which a page names its channel.
 */
#include "dispatch/channel.h"

#include <charconv>

#include <fmt/format.h>

namespace vestral::dispatch {

void Channel::send(const Bytes& bytes) const {
    if (sink_) sink_->send_bytes(id_, bytes);
}

void Channel::send_json(const std::string& json_text) const {
    if (sink_) sink_->send_json(id_, json_text);
}

std::expected<Channel::Offer, std::string> Channel::offer(const Bytes& bytes, std::size_t max_queued) const {
    if (!sink_) return std::unexpected(std::string("the channel has no page"));
    if (auto reason = sink_->closed_reason()) return std::unexpected(std::move(*reason));
    // The limit counts messages already waiting: with `max_queued` 2 and two waiting, this one is
    // shed and the call still succeeds.
    if (sink_->queued_messages() >= max_queued) return Offer::Shed;
    sink_->send_bytes(id_, bytes);
    return Offer::Sent;
}

std::expected<std::uint32_t, std::string> parse_channel_reference(std::string_view text) {
    auto refuse = [&] {
        return std::unexpected(
            fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text, kChannelPrefix));
    };
    if (!text.starts_with(kChannelPrefix)) return refuse();
    std::string_view digits = text.substr(kChannelPrefix.size());
    // One sign is dropped: "+7" gives 7, while "++7" fails the digit check below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return refuse();
    for (char c : digits) {
        if (c < '0' || c > '9') return refuse();
    }
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // A value past 32 bits sets `ec`: 4294967295 is taken, 4294967296 is refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
    return id;
}

}  // namespace vestral::dispatch
