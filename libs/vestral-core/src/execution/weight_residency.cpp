/*
 * Registers a weight set in three steps: take a lease, attach a domain row to it, then store both
 * in the record's slot. Each refusal is a plain return before the slot is touched, so an empty
 * slot means that nothing is registered and a later call may try again.
 */
#include "execution/weight_residency.h"

#include "execution/native_execution_scope.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::execution {

void register_pack_weight_residency(WeightResidency& residency) {
    const auto handle = recording_ledger_handle(current_lease_ledger_handle());
    if (!handle) return;
    std::lock_guard lock(residency.mutex);
    // Tested under the record's mutex, so two concurrent calls cannot both register and count the
    // same bytes twice.
    if (residency.slot) return;
    const auto component = hash_receipt_label(handle, "component", "pack-weight-residency");
    if (!component) return;
    MemoryLease lease = register_memory_lease(*handle, ResourceIdentity{std::nullopt, *component, SystemMemoryLane{}, std::nullopt},
                                              current_job_token());
    if (!lease.live()) return;
    const bool physical = residency.physical_device.has_value();
    const auto domain = physical ? hash_receipt_label(handle, "domain-physical-device", *residency.physical_device)
                                 : hash_receipt_label(handle, "domain-system-memory", "system-memory");
    const auto kind = hash_receipt_label(handle, "resource-kind", "pack-weight-residency");
    if (!domain || !kind) return;  // the lease ends here
    // Only a physical device carries a heap number in its references. For system memory it stays
    // empty, although the domain row below still records device_number.
    const std::optional<uint32_t> heap = physical ? std::optional<uint32_t>(residency.device_number) : std::nullopt;
    const DomainReference on_domain{*domain, physical, heap};
    AttachmentDetail detail;
    detail.domain_row = MemoryDomainRow{residency.physical_device,
                                        residency.device_number,
                                        {residency.bytes, residency.bytes, residency.bytes},
                                        {DomainReference{*kind, physical, heap}, on_domain, on_domain},
                                        1,
                                        0};
    auto attachment = transfer_memory_lease(*handle, lease.key(), detail);
    if (!attachment) return;
    set_attachment_outcome(*attachment, 2);
    // Filled last and under the same lock as the test above; from here the record owns both.
    residency.slot.emplace(std::move(lease), std::move(*attachment));
}

}  // namespace vestral::execution
