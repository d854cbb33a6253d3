#pragma once
// Reserving a verified pack's mapping as system memory before a candidate's runtime is built: the
// mapping is quoted as a host import on a CPU backend, the quote is planned, and the mapping's
// length is booked as the cohort's mapping envelope in the services' broker. While the services
// record receipts, who and what the envelope is for is registered beside it.
#include <ggml-backend.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "execution/native_execution_scope.h"
#include "memory_admission/admission_transaction.h"
#include "memory_admission/mapping_envelope.h"
#include "memory_admission/memory_lease_ledger.h"

namespace vestral::registry {

struct QuoteBackendFree {
    void operator()(ggml_backend_t backend) const { ggml_backend_free(backend); }
};
using QuoteBackend = std::unique_ptr<ggml_backend, QuoteBackendFree>;

std::expected<QuoteBackend, std::string> init_host_quote_backend();

// "{provider}:{description, or the name when the description is blank}", as a physical device key.
std::expected<std::string, std::string> candidate_physical_device_key(ggml_backend_dev_t device);

// The claim quoted for the physical device of the backend, with fresh statistics.
std::expected<memory_admission::BackendQuoteGroup, std::string> quote_candidate_activation(
    std::string_view label, ggml_backend_t backend, const memory_admission::NativeMemoryRequest& claim);

struct PhysicalDomainRequest {
    memory_admission::MemoryDomain domain = memory_admission::MemoryDomain::system_memory();
    uint64_t bytes = 0;
    uint8_t class_byte = 2;  // the plan's claim class: 0 and 1 exact, 2 provisional
};

// The plan's requests, each with a known, non-zero size. A mapped import allocates nothing but
// keeps its pages resident, so a request is sized by the larger of its peak and resident bytes.
std::expected<std::vector<PhysicalDomainRequest>, std::string> plan_candidate_admission(
    memory_admission::BackendQuoteGroup quote);

struct HostImportReservation {
    std::string label;
    uint64_t mapping_length = 0;
    PhysicalDomainRequest request;
    QuoteBackend backend;  // freed once the reservation has been entered
};

std::expected<HostImportReservation, std::string> reserve_candidate_host_import(std::span<const uint8_t> mapping,
                                                                                std::string label);

// Who and what a host-import reservation is for, as keyed digests.
struct HostImportReceipt {
    execution::LabelHash component{}, content{}, source{}, domain{}, resource_kind{};
};

struct EnteredHostImport {
    memory_admission::MappingEnvelopeHandle envelope;
    uint64_t admission_scope = 0;
    std::optional<HostImportReceipt> receipt;  // none while the services record no receipts
    execution::MemoryLease owner;
    std::optional<execution::LeaseAttachment> placement;
};

// The thread's cohort, else the next value of the process-wide admission scope counter.
uint64_t admission_scope_identifier();

std::expected<EnteredHostImport, std::string> enter_host_import_reservation(
    const execution::NativeExecutionServices& services, const HostImportReservation& reservation,
    std::string_view content_identity);

}  // namespace vestral::registry
