/*
 * Wraps the status-code entry points of ggml's backend memory extension in calls that return
 * either a value or a typed error. A handle is resolved first, which also checks the interface
 * table; quote, reserve and stats then share one count-then-fill helper, and the token a quote
 * produces goes back to the backend on reserve. The requests of one quote or reserve must agree on
 * their primary backend, which is why a scheduler plan is split per backend. Nothing is kept here
 * between calls, but a successful stats query is also recorded as an observation.
 */
#include "memory_admission/backend_memory_abi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "memory_admission/execution_scope_reads.h"

namespace vestral::memory_admission {

namespace {

using AbiKind = BackendMemoryAbiErrorKind;

// Leaves sized and returned at 0; the one error that carries both counts is built by hand in
// two_pass.
std::unexpected<BackendMemoryAbiError> fail(AbiKind kind, const char* operation = "", int32_t status = 0) {
    return std::unexpected(BackendMemoryAbiError{.kind = kind, .operation = operation, .status = status});
}

template <class Record>
Record zeroed_record() {
    Record r;
    // struct_size must be set after the memset, which would wipe it; every other field starts at
    // zero.
    std::memset(&r, 0, sizeof(r));
    r.struct_size = sizeof(Record);
    return r;
}

// A request whose primary_backend is 0 names no backend and fits any primary. With the primary at
// 0x10, requests naming 0 and 0x10 pass, while one naming 0x20 makes the set mixed.
bool mixed_primary(ggml_backend_t primary, const std::vector<NativeMemoryRequest>& requests) {
    const uint64_t p = reinterpret_cast<uintptr_t>(primary);
    for (const auto& r : requests) {
        if (r.primary_backend != 0 && r.primary_backend != p) return true;
    }
    return false;
}

// Runs one two-pass call: `call(records, count)` with no records first, then with the announced
// number of zeroed records. `at_least_one` gives pass two an array even when pass one found none
// (a backend reserves only when it is handed one); the count passed stays the announced one.
template <class Record, class Call>
std::expected<std::vector<Record>, BackendMemoryAbiError> two_pass(const char* count_name, const char* name,
                                                                   bool at_least_one, Call&& call) {
    uint32_t announced = 0;
    if (int32_t s = call(nullptr, &announced); s != 0) return fail(AbiKind::OperationFailed, count_name, s);
    std::vector<Record> records(at_least_one ? std::max<uint32_t>(announced, 1) : announced, zeroed_record<Record>());
    // The count goes in as the announced number and comes back as what the backend reports, so it
    // needs its own variable: announced must stay intact for the comparison below.
    uint32_t reported = announced;
    if (int32_t s = call(records.empty() ? nullptr : records.data(), &reported); s != 0) {
        return fail(AbiKind::OperationFailed, name, s);
    }
    // With 2 announced and 3 reported, the resize below would append a record the backend never
    // filled. The test uses announced rather than records.size(), so 0 announced and 1 reported is
    // refused even when at_least_one left room for one.
    if (reported > announced) {
        return std::unexpected(BackendMemoryAbiError{.kind = AbiKind::UnstableItemCount, .operation = name,
                                                     .sized = announced, .returned = reported});
    }
    // Fewer records than announced is fine: 3 announced and 2 reported keeps the first two. This
    // also drops the spare record of at_least_one when the backend reports 0.
    records.resize(reported);
    return records;
}

}  // namespace

std::string BackendMemoryAbiError::to_string() const {
    switch (kind) {
        case AbiKind::Unavailable: return "backend memory ABI is unavailable";
        case AbiKind::IncompatibleLayout: return "backend memory ABI v1 has an incompatible layout or version";
        case AbiKind::OperationFailed: return fmt::format("backend memory operation '{}' failed with ggml status {}", operation, status);
        case AbiKind::UnstableItemCount: return fmt::format("backend memory operation '{}' returned an unstable item count", operation);
        case AbiKind::UnstableReservePrivateCount:
            return fmt::format(
                "backend memory reserve_private committed but returned an unstable actual-claim count: sized={}, returned={}",
                sized, returned);
        case AbiKind::MixedPrimaryBackends: return "backend memory quote mixed requests from different primary backends";
        case AbiKind::PlanItemWithoutPrimaryBackend: return "scheduler memory plan returned an item without a primary backend";
    }
    // The switch covers each enumerator, so this is reached only by a kind value outside the enum.
    return {};
}

NativeMemoryRequest new_native_memory_request() { return zeroed_record<NativeMemoryRequest>(); }

std::expected<BackendMemoryHandle, BackendMemoryAbiError> resolve_backend_memory_api(ggml_backend_t backend) {
    // A null backend and a backend without a device both leave api null, so they end as
    // Unavailable just like a backend that offers no table.
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    const ggml_backend_memory_api_v1* api =
        device != nullptr ? ggml_backend_memory_api_for_backend_v1(backend, device) : nullptr;
    if (api == nullptr) return fail(AbiKind::Unavailable);
    if (auto ok = check_memory_api_layout(*api); !ok) return std::unexpected(ok.error());
    return BackendMemoryHandle{api, backend, device};
}

std::expected<void, BackendMemoryAbiError> check_memory_api_layout(const ggml_backend_memory_api_v1& api) {
    // The size is tested first and the conditions short-circuit, so the entries are read only from
    // a table that declares enough bytes. The trim entry is not required here, which is why
    // trim_backend_memory tests for it itself.
    if (api.struct_size < 64 || api.version != 1 || api.info == nullptr || api.quote == nullptr ||
        api.reserve_private == nullptr || api.get_stats == nullptr) {
        return fail(AbiKind::IncompatibleLayout);
    }
    return {};
}

std::expected<std::pair<std::vector<NativeQuoteItem>, NativeQuoteToken>, BackendMemoryAbiError> quote_backend_memory(
    const ggml_backend_memory_api_v1* api, ggml_backend_t primary, const std::vector<NativeMemoryRequest>& requests) {
    if (mixed_primary(primary, requests)) return fail(AbiKind::MixedPrimaryBackends);
    if (api->quote == nullptr) return fail(AbiKind::IncompatibleLayout);
    // The native call counts requests in 32 bits. Without this test the cast below would wrap, and
    // 2^32 + 1 requests would be announced as 1.
    if (requests.size() > std::numeric_limits<uint32_t>::max()) return fail(AbiKind::UnstableItemCount, "quote");
    NativeQuoteToken token = zeroed_record<NativeQuoteToken>();
    const auto n = static_cast<uint32_t>(requests.size());
    // Both passes write to the same token, so the one returned is as the fill pass left it and
    // belongs to the returned items. If either pass fails, the token is dropped with the error.
    auto items = two_pass<NativeQuoteItem>("quote/count", "quote", false, [&](NativeQuoteItem* out, uint32_t* count) {
        return ggml_backend_memory_api_quote_v1(api, n == 0 ? nullptr : requests.data(), n, &token, out, count);
    });
    if (!items) return std::unexpected(items.error());
    return std::pair{std::move(*items), token};
}

std::expected<std::vector<NativeQuoteItem>, BackendMemoryAbiError> reserve_private_backend_memory(
    const BackendMemoryHandle& handle, const std::vector<NativeMemoryRequest>& requests, const NativeQuoteToken& token) {
    if (mixed_primary(handle.backend, requests)) return fail(AbiKind::MixedPrimaryBackends);
    if (handle.api->reserve_private == nullptr) return fail(AbiKind::IncompatibleLayout);
    if (requests.size() > std::numeric_limits<uint32_t>::max()) return fail(AbiKind::UnstableItemCount, "reserve_private");
    const auto n = static_cast<uint32_t>(requests.size());
    auto items = two_pass<NativeQuoteItem>("reserve_private/count", "reserve_private", true,
                                           [&](NativeQuoteItem* out, uint32_t* count) {
                                               return ggml_backend_memory_api_reserve_private_v1(
                                                   handle.api, n == 0 ? nullptr : requests.data(), n, &token, out, count);
                                           });
    // Only a count mismatch from two_pass is renamed, and its sized and returned values survive
    // for the error text. The refusal of too many requests above uses the same kind but returns
    // before any native call, so it rightly keeps the plain name.
    if (!items && items.error().kind == AbiKind::UnstableItemCount) {
        // The backend already holds what it reserved: the caller must treat the memory as changed.
        items.error().kind = AbiKind::UnstableReservePrivateCount;
    }
    return items;
}

std::expected<std::vector<NativeMemoryStats>, BackendMemoryAbiError> query_backend_memory_stats(
    const BackendMemoryHandle& handle, ReceiptLifecycle lifecycle) {
    if (handle.api->get_stats == nullptr) return fail(AbiKind::IncompatibleLayout);
    // An empty answer is still a success and is observed like any other; a failed query returns
    // its error and leaves the observation alone.
    auto items = two_pass<NativeMemoryStats>("stats/count", "stats", false, [&](NativeMemoryStats* out, uint32_t* count) {
        return ggml_backend_memory_api_get_stats_v1(handle.api, handle.device, handle.backend, out, count);
    });
    // Every answer is also a receipt of the thread's latest observation of this backend.
    if (items) execution::observe_backend_memory_stats(execution::observation_backend_key(handle.backend), lifecycle, *items);
    return items;
}

std::expected<void, BackendMemoryAbiError> trim_backend_memory(const ggml_backend_memory_api_v1* api,
                                                               ggml_backend_t backend) {
    // A table can pass check_memory_api_layout and still have no trim entry, so this error can
    // occur on a handle that otherwise works.
    if (api->trim == nullptr) return fail(AbiKind::IncompatibleLayout);
    if (int32_t s = ggml_backend_memory_api_trim_v1(api, backend, 0); s != 0) return fail(AbiKind::OperationFailed, "trim", s);
    return {};
}

std::expected<std::vector<PlanBackendItems>, BackendMemoryAbiError> scheduler_plan_items(
    ggml_backend_sched_memory_plan_t plan) {
    const uint32_t count = ggml_backend_sched_memory_plan_get_item_count_v1(plan);
    std::vector<PlanBackendItems> groups;
    for (uint32_t i = 0; i < count; ++i) {
        // Each item starts from a fresh zeroed record, so nothing of the previous item can leak
        // into a field the plan leaves unset.
        NativeMemoryRequest item = new_native_memory_request();
        if (!ggml_backend_sched_memory_plan_get_item_v1(plan, i, &item)) return fail(AbiKind::UnstableItemCount, "scheduler_plan/items");
        // An item without a backend cannot be put in a group, and the whole plan is refused rather
        // than returned with that item left out.
        if (item.primary_backend == 0) return fail(AbiKind::PlanItemWithoutPrimaryBackend);
        auto* backend = reinterpret_cast<ggml_backend_t>(static_cast<uintptr_t>(item.primary_backend));
        // The linear search keeps the groups in order of first appearance: items for backends A,
        // B, A give A with the first and third item, then B with the second.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.backend == backend; });
        // insert returns an iterator to the new group, which stays usable below even if the vector
        // had to reallocate.
        if (it == groups.end()) it = groups.insert(groups.end(), PlanBackendItems{backend, {}});
        it->requests.push_back(item);
    }
    return groups;
}

// The provider is parsed from the device name; a null device or a null name gives Unknown.
ggml_runtime::BackendProvider backend_provider_of_device(ggml_backend_dev_t device) {
    const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    if (name == nullptr) return ggml_runtime::BackendProvider::Unknown;
    return ggml_runtime::parse_backend_provider(name);
}

}  // namespace vestral::memory_admission
