#pragma once
// The resource identity a pinned runtime actor's memory lease is registered under: keyed digests
// of its component ("pinned-runtime-actor"), its content (the content id of its owner key), its
// source (the owner name of its pool) and the calling thread's device lane. Absent when the
// thread's lease ledger does not record.
#include <functional>
#include <optional>
#include <string_view>

#include "execution/content_id.h"
#include "memory_admission/resource_identity.h"

namespace vestral::actors {

inline constexpr std::string_view kPinnedActorComponent = "pinned-runtime-actor";

// `feed_key` writes the owner key's hash encoding; it runs only when the thread records.
std::optional<execution::ResourceIdentity> pinned_actor_receipt_identity(
    std::string_view owner_name, const std::function<void(execution::KeyStream&)>& feed_key);

}  // namespace vestral::actors
