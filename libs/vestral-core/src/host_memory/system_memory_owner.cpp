/*
 * Registers a memory lease for an admitted host state, then attaches a record of the quoted and
 * admitted amounts under the lease's key, and returns both in one owner. The steps run in that
 * order, and a failure after registration still yields an owner, only without the attachment.
 * current_system_memory_owner() does the same with the calling thread's handle.
 */
#include "host_memory/system_memory_owner.h"

#include <utility>

#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::host_memory {

SystemMemoryOwner& SystemMemoryOwner::operator=(SystemMemoryOwner&& other) noexcept {
    if (this != &other) {
        // The old attachment goes before the old registration is overwritten; assigning the
        // members in declaration order would replace the lease while its attachment was still
        // live. The self check keeps a self-move from dropping the attachment.
        attachment_.reset();
        registration_ = std::move(other.registration_);
        attachment_ = std::move(other.attachment_);
    }
    return *this;
}

std::optional<SystemMemoryOwner> system_memory_owner(const SystemMemoryOwnerContext& context,
                                                     std::optional<execution::MemoryLeaseLedgerHandle> handle) {
    auto component = execution::hash_receipt_label(handle, "component", "system-memory-owner");
    // Later steps dereference handle, so an absent one has to leave here, before anything is
    // registered.
    if (!component) return std::nullopt;
    execution::ResourceIdentity identity;
    identity.component = *component;
    identity.lane_device = execution::SystemMemoryLane{};
    identity.source = execution::hash_receipt_label(handle, "source", context.resource_id);
    execution::MemoryLease registration =
        execution::register_memory_lease(*handle, std::move(identity), execution::current_job_token_slot());
    if (!registration.live()) return SystemMemoryOwner(std::move(registration), std::nullopt);
    auto domain = execution::hash_receipt_label(handle, "domain-system-memory", "system-memory");
    auto kind = execution::hash_receipt_label(handle, "resource-kind", "system-memory");
    // The lease is already registered here, so a missing label costs only the attachment.
    if (!domain || !kind) return SystemMemoryOwner(std::move(registration), std::nullopt);
    execution::AttachmentDetail detail;
    detail.memory = execution::SystemMemoryRecord{context.quoted_retained, context.admitted_peak, context.admitted_retained,
                                                  *domain, *kind, context.flag};
    auto attachment = execution::transfer_memory_lease(*handle, registration.key(), detail);
    if (attachment) execution::set_attachment_outcome(*attachment, 2);
    return SystemMemoryOwner(std::move(registration), std::move(attachment));
}

std::optional<SystemMemoryOwner> current_system_memory_owner(const SystemMemoryOwnerContext& context) {
    return system_memory_owner(context, execution::recording_ledger_handle(execution::current_lease_ledger_handle()));
}

}  // namespace vestral::host_memory
