/*
 * Builds a resource record whose names are receipt digests, where the component's digest decides
 * whether there is a record at all.
 */
#include "realtime/receipt_component_record.h"

#include "memory_admission/receipt_digest.h"

namespace vestral::realtime {

std::optional<execution::ResourceIdentity> receipt_component_record(
    const std::optional<execution::MemoryLeaseLedgerHandle>& receipt, std::string_view component,
    std::optional<std::string_view> content, std::optional<std::string_view> source,
    const execution::LaneDeviceRecord& lane_device) {
    auto component_digest = execution::hash_receipt_label(receipt, "component", component);
    if (!component_digest) return std::nullopt;
    execution::ResourceIdentity record;
    record.component = *component_digest;
    // An absent text leaves its field at the default, whereas a present but empty one is still
    // passed on for hashing.
    if (content) record.content = execution::hash_receipt_label(receipt, "content", *content);
    if (source) record.source = execution::hash_receipt_label(receipt, "source", *source);
    record.lane_device = lane_device;
    return record;
}

}  // namespace vestral::realtime
