#pragma once
// The owner of native memory an admission reserved: the reservation is bound in the lease ledger
// to a "native-memory-owner" on the thread's device lane, and paired with what it holds.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/resource_identity.h"

namespace vestral::memory_admission {

// The identity a native memory owner registers under: the "native-memory-owner" component, the
// source text and the lane. None when the component cannot be hashed.
std::optional<execution::ResourceIdentity> native_memory_owner_resource_identity(const execution::MemoryLeaseLedgerHandle& handle,
                                                                                std::string_view source,
                                                                                execution::LaneDeviceRecord lane);

// Registers the reservation's owner (source: the first child's resource id) and moves each child
// onto a record under it. Nothing happens outside a device lane, when the thread's lease ledger
// does not record, or when the reservation holds nothing.
void native_memory_owner_identity(ExecutionMemoryReservation& reservation);

// An admitted item with the reservation of its bytes; the item goes before the reservation ends.
template <class Item>
struct NativeMemoryOwnerRecord {
    ExecutionMemoryReservation reservation;
    Item item;
};

// Pairs items and reservations in order, binding each pair's owner. The surplus of the longer
// list is released in order: items freed, reservations ended with their leases.
template <class Item>
std::vector<NativeMemoryOwnerRecord<Item>> pair_items_with_reservations(std::vector<Item> items,
                                                                        std::vector<ExecutionMemoryReservation> reservations) {
    const std::size_t paired = std::min(items.size(), reservations.size());
    std::vector<NativeMemoryOwnerRecord<Item>> records;
    records.reserve(paired);
    for (std::size_t i = 0; i < paired; ++i) {
        native_memory_owner_identity(reservations[i]);
        records.push_back({std::move(reservations[i]), std::move(items[i])});
    }
    // Each surplus entry is moved out and ends on the spot.
    for (std::size_t i = paired; i < items.size(); ++i) {
        [[maybe_unused]] Item freed = std::move(items[i]);
    }
    for (std::size_t i = paired; i < reservations.size(); ++i) {
        [[maybe_unused]] ExecutionMemoryReservation ended = std::move(reservations[i]);
    }
    return records;
}

}  // namespace vestral::memory_admission
