/*
 * Turns a pack mapping into a booked system-memory reservation in two stages.
 * reserve_candidate_host_import builds a claim, has a CPU backend quote it, and reduces the plan
 * to one sized request. enter_host_import_reservation then books the mapping length with the
 * broker and, if the ledger yields digests, adds a receipt with an owner lease and an attachment.
 * Failures up to the booking are returned as text, while a receipt that cannot be made or bound
 * leaves the booking standing. The scope counter is the only state shared between calls.
 */
#include "registry/host_import_reservation.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "common/unicode_trim.h"
#include "ggml_runtime/backend_choice.h"
#include "ggml_runtime/backend_provider.h"
#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/owner_domain_rows.h"
#include "memory_admission/receipt_digest.h"
#include "memory_admission/system_memory_snapshot.h"

namespace vestral::registry {

namespace {

using memory_admission::MemoryDomain;

// Starts at 1, so the first scope handed out differs from the 0 that EnteredHostImport defaults
// to.
std::atomic<uint64_t> g_next_admission_scope{1};

// The claim stores the backend and the mapping as plain integer addresses and owns neither, so
// both must stay alive while it is being quoted.
memory_admission::NativeMemoryRequest host_import_claim(ggml_backend_t backend, std::span<const uint8_t> mapping) {
    auto claim = memory_admission::new_native_memory_request();
    claim.request_kind = GGML_MEMORY_REQUEST_HOST_IMPORT;
    claim.buffer_usage = 1;
    // quote_candidate_activation keys the claim's semantics by this id. It need only be unique
    // within one quote, which here carries a single claim.
    claim.request_id = 1;
    claim.primary_backend = reinterpret_cast<uintptr_t>(backend);
    claim.host_address = reinterpret_cast<uintptr_t>(mapping.data());
    claim.requested_bytes = mapping.size();
    claim.host_region_bytes = mapping.size();
    return claim;
}

// Registers the claim (component, content, source) as the envelope's owner and attaches the
// placement (the reserved length on system memory, with the row of its domain) under it.
void bind_host_import_receipt(const execution::MemoryLeaseLedgerHandle& ledger, const HostImportReceipt& receipt,
                              const HostImportReservation& reservation, const memory_admission::MemoryPlacement& placement,
                              EnteredHostImport& entered) {
    // The booked size is the mapping length, not request.bytes; the request supplies only the
    // domain and class for the row below.
    const uint64_t footprint = reservation.mapping_length;
    auto handle = execution::recording_ledger_handle(ledger);
    // Without a recording handle the envelope still holds, and owner and placement keep their
    // empty defaults.
    if (!handle) return;
    // Source, component and content identify the lease. The domain and resource-kind digests stay
    // in the receipt alone.
    execution::ResourceIdentity identity{receipt.source, receipt.component, execution::SystemMemoryLane{}, receipt.content};
    entered.owner = execution::register_memory_lease(*handle, std::move(identity), execution::current_job_token_slot());
    // The attachment hangs on the owner's key, so an owner that did not register gets none.
    if (!entered.owner.live()) return;
    memory_admission::ExecutionPhaseRecord phase;
    // Peak and retained are equal because the mapping counts at its full length throughout: a
    // 4096-byte mapping raises both to 4096.
    phase.peak_commitment.raise(footprint);
    phase.retained_commitment.raise(footprint);
    phase.placement = placement;
    const auto& request = reservation.request;
    auto rows = memory_admission::reservation_domain_rows({{reservation.label, request.domain, request.class_byte, footprint, footprint}},
                                                          {{request.domain, request.class_byte}}, *handle);
    execution::AttachmentDetail detail{.phase = std::move(phase)};
    // One reservation went in, so the front row is the one wanted; with no rows the attachment is
    // made without a domain row.
    if (!rows.empty()) detail.domain_row = std::move(rows.front());
    entered.placement = execution::transfer_memory_lease(*handle, entered.owner.key(), detail);
}

}  // namespace

std::expected<QuoteBackend, std::string> init_host_quote_backend() {
    // Must come before the first ggml backend call: looking up a CPU device can also register the
    // other compiled-in backends, and a default set after that may come too late.
    ggml_runtime::default_vulkan_float_controls_env();
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend == nullptr) return std::unexpected(fmt::format("ggml backend is unavailable: {}", "cpu"));
    return QuoteBackend(backend);
}

std::expected<std::string, std::string> candidate_physical_device_key(ggml_backend_dev_t device) {
    ggml_backend_dev_props props;
    // Zeroed first so that a string the device does not fill in reads as null and becomes empty
    // below.
    std::memset(&props, 0, sizeof(props));
    ggml_backend_dev_get_props(device, &props);
    const std::string name = props.name != nullptr ? props.name : "";
    const std::string description = props.description != nullptr ? props.description : "";
    // A view into one of the two local strings, which must live until the key has been formatted.
    const std::string_view text = trim_unicode_whitespace(description).empty() ? std::string_view(name) : description;
    const auto provider = ggml_runtime::backend_provider_label(ggml_runtime::parse_backend_provider(name));
    auto key = memory_admission::normalize_physical_device_key(fmt::format("{}:{}", provider, text));
    if (!key) return std::unexpected(key.error().to_string());
    return key->text();
}

std::expected<memory_admission::BackendQuoteGroup, std::string> quote_candidate_activation(
    std::string_view label, ggml_backend_t backend, const memory_admission::NativeMemoryRequest& claim) {
    auto handle = memory_admission::resolve_backend_memory_api(backend);
    // The memory interface is resolved before the device is looked at, so a backend lacking both
    // reports the interface error.
    if (!handle) return std::unexpected(fmt::format("candidate activation ABI: {}", handle.error().to_string()));
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) return std::unexpected(std::string("candidate activation backend has no device for physical identity"));
    auto key = candidate_physical_device_key(device);
    if (!key) return std::unexpected(std::move(key.error()));
    const memory_admission::RequestSemantics semantics{std::string(label), 1, 0x3F};
    // The same semantics serve the claim, found through its request_id, and the group as a whole.
    auto quote = memory_admission::describe_backend_memory(std::string(label), std::move(*key), *handle, {claim},
                                                           {{claim.request_id, semantics}}, semantics);
    if (!quote) return std::unexpected(fmt::format("candidate activation ggml quote: {}", quote.error().to_string()));
    return std::move(*quote);
}

std::expected<std::vector<PhysicalDomainRequest>, std::string> plan_candidate_admission(
    memory_admission::BackendQuoteGroup quote) {
    // Resident sizes are copied out now because the quote is moved into the groups below and
    // cannot be read afterwards.
    std::vector<uint64_t> resident;
    for (const auto& item : quote.quote_items) resident.push_back(item.resident_bytes);
    std::vector<memory_admission::BackendQuoteGroup> groups;
    groups.push_back(std::move(quote));
    auto plan = memory_admission::admit_native_claims(std::move(groups));
    if (!plan) return std::unexpected(fmt::format("candidate activation admission plan: {}", plan.error().to_string()));
    if (plan->footprints.empty())
        return std::unexpected(std::string("candidate activation quote produced no physical-domain requests"));
    // One footprint per quote item in item order, then the group's residual estimates.
    std::vector<PhysicalDomainRequest> requests;
    for (size_t i = 0; i < plan->footprints.size(); ++i) {
        const auto& footprint = plan->footprints[i].footprint;
        // A peak of 0 with 8192 resident bytes gives 8192. Entries past the quote items are
        // residual estimates with no resident size, so their peak stands alone.
        const uint64_t bytes = std::max(footprint.peak.value_or(0), i < resident.size() ? resident[i] : 0);
        // An unknown peak counts as 0 above. If nothing resident makes up for it, the whole plan
        // is refused, so no request is booked at zero bytes.
        if (bytes == 0) {
            return std::unexpected(fmt::format("candidate activation quote for {} is unknown and cannot be reserved as zero",
                                               footprint.domain.display()));
        }
        requests.push_back({footprint.domain, bytes, plan->footprints[i].claim_class});
    }
    return requests;
}

std::expected<HostImportReservation, std::string> reserve_candidate_host_import(std::span<const uint8_t> mapping,
                                                                                std::string label) {
    // Checked before a backend is created, so an empty mapping costs nothing.
    if (mapping.empty()) return std::unexpected(std::string("verified pack mapping is empty and cannot be reserved as zero"));
    auto backend = init_host_quote_backend();
    if (!backend) return std::unexpected(std::move(backend.error()));
    auto quote = quote_candidate_activation(fmt::format("candidate-activation-host-import:{}", label), backend->get(),
                                            host_import_claim(backend->get(), mapping));
    if (!quote) return std::unexpected(std::move(quote.error()));
    auto requests = plan_candidate_admission(std::move(*quote));
    if (!requests) return std::unexpected(std::move(requests.error()));
    // A residual estimate would appear as a second request and is refused here too, as is a single
    // request in another domain.
    if (requests->size() != 1 || !requests->front().domain.is_system_memory()) {
        return std::unexpected(std::string("candidate activation host-import must quote one SystemMemory mapping"));
    }
    // Keeps the mapping's length but not its span, so the reservation does not keep the mapping
    // alive. The backend moves along with it and outlives this call.
    return HostImportReservation{std::move(label), mapping.size(), requests->front(), std::move(*backend)};
}

uint64_t admission_scope_identifier() {
    // Reservations entered under one cohort share its scope; without a cohort each call gets a
    // fresh number.
    if (auto cohort = execution::current_execution_cohort()) return *cohort;
    return g_next_admission_scope.fetch_add(1);
}

std::expected<EnteredHostImport, std::string> enter_host_import_reservation(
    const execution::NativeExecutionServices& services, const HostImportReservation& reservation,
    std::string_view content_identity) {
    const uint64_t scope = admission_scope_identifier();
    // Starts as unrecorded and is handed on to the receipt's attachment after the booking call.
    memory_admission::MemoryPlacement placement{.form = memory_admission::MemoryPlacement::kUnrecorded};
    auto envelope = memory_admission::plan_candidate_reservations(
        services.broker(), memory_admission::system_memory_snapshot(reservation.mapping_length), reservation.mapping_length,
        scope, reservation.label, true, services.services_number(), placement);
    // Past this point the function no longer fails: whatever goes wrong with the receipt, the
    // caller gets the envelope.
    if (!envelope) return std::unexpected(fmt::format("candidate activation reserve: {}", envelope.error().to_string()));
    EnteredHostImport entered{std::move(*envelope), scope, std::nullopt, {}, std::nullopt};

    const auto& ledger = services.lease_ledger();
    auto digest = [&](std::string_view name, std::string_view value) { return execution::hash_receipt_label(ledger, name, value); };
    auto component = digest("component", "mapping-envelope");
    auto content = digest("content", content_identity);
    auto source = digest("source", reservation.label);
    auto domain = digest("domain-system-memory", "system-memory");
    auto resource_kind = digest("resource-kind", reservation.label);
    // The sink may stop recording between digests: then the receipt is left unmade.
    if (!component || !content || !source || !domain || !resource_kind) return entered;
    // Set before binding, so a present receipt does not prove that the owner is live or that a
    // placement was attached.
    entered.receipt = HostImportReceipt{*component, *content, *source, *domain, *resource_kind};
    bind_host_import_receipt(ledger, *entered.receipt, reservation, placement, entered);
    return entered;
}

}  // namespace vestral::registry
