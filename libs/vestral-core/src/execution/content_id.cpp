/*
 * Builds a 128-bit name by feeding one key to two hashes that differ only in their first byte.
 */
#include "execution/content_id.h"

#include <fmt/format.h>

namespace vestral::execution {

void hash_resource_key(const ExecutionLaneKey& key, KeyStream& stream) {
    const auto& resolved = key.device.resolved_route;
    // An unresolved route is marked by choice 6, then its route text and an absent optional, so
    // the field order stays the same.
    stream.choice(resolved ? resolved->provider : 6);
    stream.text(resolved ? std::string_view(resolved->device) : std::string_view(key.device.route.text));
    stream.optional_text(resolved ? resolved->second : std::nullopt);
    stream.choice(key.placement);
    stream.choice(key.backend);
}

std::string content_id(const std::function<void(KeyStream&)>& feed) {
    SipHash13 first, second;
    first.write_u8(0x00);
    second.write_u8(0x01);
    KeyStream a(first), b(second);
    // The callback runs twice and must write the same stream both times.
    feed(a);
    feed(b);
    return fmt::format("{:016x}{:016x}", first.finish(), second.finish());
}

}  // namespace vestral::execution
