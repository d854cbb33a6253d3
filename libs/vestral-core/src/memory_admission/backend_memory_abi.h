#pragma once
// The thin, defensive layer over the backend memory extension of ggml: the interface table is
// checked before use, every variable-length call runs in two passes (count, then fill) and a fill
// that reports more records than its count is refused.
#include <ggml-backend.h>
#include <ggml-ext.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ggml_runtime/backend_provider.h"
#include "memory_admission/admission_vocabulary.h"

namespace vestral::memory_admission {

using NativeMemoryRequest = ggml_backend_memory_request_v1;
using NativeQuoteToken = ggml_backend_memory_quote_token_v1;
using NativeQuoteItem = ggml_backend_memory_quote_item_v1;
using NativeMemoryStats = ggml_backend_memory_stats_v1;

enum class BackendMemoryAbiErrorKind : uint8_t {
    Unavailable,
    IncompatibleLayout,
    OperationFailed,
    UnstableItemCount,
    UnstableReservePrivateCount,
    MixedPrimaryBackends,
    PlanItemWithoutPrimaryBackend,
};

struct BackendMemoryAbiError {
    BackendMemoryAbiErrorKind kind = BackendMemoryAbiErrorKind::Unavailable;
    const char* operation = "";
    int32_t status = 0;
    uint32_t sized = 0, returned = 0;

    std::string to_string() const;
    bool device_fault() const {
        return kind == BackendMemoryAbiErrorKind::OperationFailed &&
               (status == GGML_STATUS_DEVICE_LOST || status == GGML_STATUS_BACKEND_POISONED);
    }
};

struct BackendMemoryHandle {
    const ggml_backend_memory_api_v1* api = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_dev_t device = nullptr;
};

// A zeroed request record with its declared size set.
NativeMemoryRequest new_native_memory_request();

std::expected<BackendMemoryHandle, BackendMemoryAbiError> resolve_backend_memory_api(ggml_backend_t backend);
// A table is usable when it declares at least 64 bytes, version 1 and its four required entries.
std::expected<void, BackendMemoryAbiError> check_memory_api_layout(const ggml_backend_memory_api_v1& api);
std::expected<std::pair<std::vector<NativeQuoteItem>, NativeQuoteToken>, BackendMemoryAbiError> quote_backend_memory(
    const ggml_backend_memory_api_v1* api, ggml_backend_t primary, const std::vector<NativeMemoryRequest>& requests);
std::expected<std::vector<NativeQuoteItem>, BackendMemoryAbiError> reserve_private_backend_memory(
    const BackendMemoryHandle& handle, const std::vector<NativeMemoryRequest>& requests, const NativeQuoteToken& token);
std::expected<std::vector<NativeMemoryStats>, BackendMemoryAbiError> query_backend_memory_stats(
    const BackendMemoryHandle& handle, ReceiptLifecycle lifecycle);
std::expected<void, BackendMemoryAbiError> trim_backend_memory(const ggml_backend_memory_api_v1* api,
                                                               ggml_backend_t backend);

// A scheduler plan's items grouped by primary backend, in order of first appearance.
struct PlanBackendItems {
    ggml_backend_t backend = nullptr;
    std::vector<NativeMemoryRequest> requests;
};
std::expected<std::vector<PlanBackendItems>, BackendMemoryAbiError> scheduler_plan_items(
    ggml_backend_sched_memory_plan_t plan);

ggml_runtime::BackendProvider backend_provider_of_device(ggml_backend_dev_t device);

}  // namespace vestral::memory_admission
