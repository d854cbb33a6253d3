#pragma once
// The receipt-log entry that names an admitted host state: a lease registered under the
// resource's identity and, when it could be attached, the memory record of what was admitted.
#include <cstdint>
#include <optional>
#include <string_view>

#include "memory_admission/memory_lease_ledger.h"

namespace vestral::host_memory {

struct SystemMemoryOwnerContext {
    std::string_view resource_id;
    uint64_t quoted_retained = 0;
    uint64_t admitted_peak = 0;
    uint64_t admitted_retained = 0;
    bool flag = false;
};

class SystemMemoryOwner {
public:
    SystemMemoryOwner(execution::MemoryLease registration, std::optional<execution::LeaseAttachment> attachment)
        : registration_(std::move(registration)), attachment_(std::move(attachment)) {}
    SystemMemoryOwner(SystemMemoryOwner&&) noexcept = default;
    SystemMemoryOwner& operator=(SystemMemoryOwner&& other) noexcept;
    // The attachment is released before the registration, so the ledger never sees a lease
    // leave while one of its attachments is live.
    ~SystemMemoryOwner() { attachment_.reset(); }

    const execution::MemoryLease& registration() const { return registration_; }
    const std::optional<execution::LeaseAttachment>& attachment() const { return attachment_; }

private:
    execution::MemoryLease registration_;
    std::optional<execution::LeaseAttachment> attachment_;
};

// None when the handle does not record (nothing is registered). A refused registration gives an
// owner with an inactive lease and no attachment.
std::optional<SystemMemoryOwner> system_memory_owner(const SystemMemoryOwnerContext& context,
                                                     std::optional<execution::MemoryLeaseLedgerHandle> handle);

// The owner under the calling thread's lease-ledger handle, when it records.
std::optional<SystemMemoryOwner> current_system_memory_owner(const SystemMemoryOwnerContext& context);

}  // namespace vestral::host_memory
