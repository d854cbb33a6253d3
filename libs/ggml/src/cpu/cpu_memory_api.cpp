/*
 * Prices memory requests in host bytes and makes graph scratch ready ahead of the compute that
 * needs it. A quote prices each request, sums the results and returns a token holding the current
 * generation and a digest of the request array. A reserve takes that token only while both still
 * match, prices the requests again and then reserves scratch in the process-wide WorkPool. A trim
 * releases idle scratch and advances the generation, so the caller has to quote again before
 * reserving.
 */
#include "cpu_memory_api.h"

#include "../backend/ggml-backend-impl.h"
#include "../core/ggml-impl.h"
#include "compute.h"
#include "cpu_backend.h"
#include "ggml-cpu.h"
#include "host_memory.h"

#include <atomic>
#include <cstring>

namespace ggml_cpu {

namespace {

// Must stay a power of two, as align_up builds its mask from it.
constexpr uint64_t HOST_ALIGNMENT = 64;

// Changes when backend-owned memory is trimmed; quotes taken before are then stale.
std::atomic<uint64_t> g_generation{1};

// Takes the running hash as h, so several pieces can be chained by passing one result into the
// next call.
uint64_t fnv1a(const void * data, size_t n, uint64_t h) {
    const auto * p = (const uint8_t *)data;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

// Binds a token to the exact request array it priced.
void request_digest(const struct ggml_backend_memory_request_v1 * requests, uint32_t n, uint8_t out[16]) {
    // The count goes in first and an empty array is never read, so requests may be null when n is
    // 0. The hash covers the raw bytes of the requests: a graph or backend counts by its handle
    // value, not its contents, and a graph changed in place keeps its digest.
    uint64_t a = fnv1a(&n, sizeof(n), 14695981039346656037ull);
    if (n > 0) {
        a = fnv1a(requests, sizeof(*requests) * n, a);
    }
    const uint64_t b = fnv1a(&a, sizeof(a), 0x9e3779b97f4a7c15ull);
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
}

uint64_t align_up(uint64_t v) {
    // Adds 63 and clears the low six bits: 0 stays 0, 1 gives 64, 64 stays 64, 65 gives 128. The
    // sum wraps for values near UINT64_MAX, so the caller has to rule those out.
    return (v + HOST_ALIGNMENT - 1) & ~(HOST_ALIGNMENT - 1);
}

// One priced item per request; false for a request this backend cannot price.
bool price(const struct ggml_backend_memory_request_v1 & req, struct ggml_backend_memory_quote_item_v1 * item) {
    // Clears the whole item first, so fields that a request kind does not set go out as zero.
    std::memset(item, 0, sizeof(*item));
    item->struct_size = sizeof(*item);
    item->request_id = req.request_id;
    item->heap_index = 0;
    item->memory_kind = GGML_MEMORY_KIND_HOST_PAGEABLE;
    item->alignment_bytes = HOST_ALIGNMENT;
    item->confidence_flags = GGML_QUOTE_ITEM_EXACT_SIZED;
    uint64_t bytes = 0;
    switch (req.request_kind) {
    case GGML_MEMORY_REQUEST_BUFFER:
    case GGML_MEMORY_REQUEST_GRAPH_CHUNK:
        // Keeps the rounding in align_up from wrapping round to a tiny size.
        if (req.requested_bytes > UINT64_MAX - HOST_ALIGNMENT) {
            return false;
        }
        bytes = align_up(req.requested_bytes);
        break;
    case GGML_MEMORY_REQUEST_HOST_IMPORT:
        // Wrapping a mapping allocates nothing; its pages are file-backed and reclaimable.
        item->memory_kind = GGML_MEMORY_KIND_FILE_BACKED;
        item->confidence_flags = GGML_QUOTE_ITEM_EXACT_BOUNDED;
        item->resident_bytes = req.host_region_bytes;
        item->reclaimable_bytes = req.host_region_bytes;
        // Leaves before the common tail, so the quoted, minimum and peak bytes stay zero: an
        // import adds nothing to the aggregate, though its region is reported as resident.
        return true;
    case GGML_MEMORY_REQUEST_GRAPH_PRIVATE: {
        auto backend = (ggml_backend_t)(uintptr_t)req.primary_backend;
        auto * graph = (struct ggml_cgraph *)(uintptr_t)req.graph;
        // A missing graph or a backend of another kind is priced at zero bytes, not refused. The
        // size depends on the backend's thread count at this moment, so the same request can cost
        // more or less after that count changes.
        if (graph && ggml_backend_is_cpu(backend)) {
            const auto * ctx = (const cpu_backend_context *)backend->context;
            bytes = graph_work_size(graph, ctx->n_threads);
        }
        break;
    }
    default:
        return false;
    }
    item->quoted_bytes = bytes;
    item->minimum_bytes = bytes;
    item->peak_bytes = bytes;
    item->resident_bytes = bytes;
    return true;
}

int32_t fill_items(const struct ggml_backend_memory_request_v1 * requests, uint32_t n_requests,
                   struct ggml_backend_memory_quote_item_v1 * items, uint32_t * inout_count, uint64_t * aggregate) {
    *aggregate = 0;
    // The count is the room in items on entry and the number of requests on return; with null
    // items it is not read. All requests are priced even when room runs out: with 3 requests and
    // room for 2, two items are written, the aggregate covers three and the count comes back as 3.
    const uint32_t capacity = items ? *inout_count : 0;
    for (uint32_t i = 0; i < n_requests; ++i) {
        struct ggml_backend_memory_quote_item_v1 item;
        // The size is tested before price runs, since a shorter struct may lack fields that price
        // reads. One bad request fails the whole batch and leaves the count as it was, though
        // earlier items may already be written.
        if (requests[i].struct_size < sizeof(requests[i]) || !price(requests[i], &item)) {
            return GGML_STATUS_FAILED;
        }
        if (__builtin_add_overflow(*aggregate, item.quoted_bytes, aggregate)) {
            return GGML_STATUS_FAILED;
        }
        if (i < capacity) {
            items[i] = item;
        }
    }
    *inout_count = n_requests;
    return GGML_STATUS_SUCCESS;
}

int32_t api_info(const struct ggml_backend_memory_api_v1 *, struct ggml_backend_memory_info_v1 * info) {
    if (!info) {
        return GGML_STATUS_FAILED;
    }
    info->struct_size = sizeof(*info);
    info->heap_count = 1;
    info->flags = 0;
    return GGML_STATUS_SUCCESS;
}

int32_t api_quote(const struct ggml_backend_memory_api_v1 *, const struct ggml_backend_memory_request_v1 * requests,
                  uint32_t n_requests, struct ggml_backend_memory_quote_token_v1 * token,
                  struct ggml_backend_memory_quote_item_v1 * items, uint32_t * inout_count) {
    uint64_t aggregate = 0;
    const int32_t st = fill_items(requests, n_requests, items, inout_count, &aggregate);
    if (st != GGML_STATUS_SUCCESS) {
        return st;
    }
    // The token is written only after every request was priced; a failed quote leaves it
    // untouched.
    std::memset(token, 0, sizeof(*token));
    token->struct_size = sizeof(*token);
    token->quoted_aggregate_bytes = aggregate;
    token->quote_generation = g_generation.load();
    request_digest(requests, n_requests, token->opaque);
    return GGML_STATUS_SUCCESS;
}

int32_t api_reserve_private(const struct ggml_backend_memory_api_v1 *,
                            const struct ggml_backend_memory_request_v1 * requests, uint32_t n_requests,
                            const struct ggml_backend_memory_quote_token_v1 * token,
                            struct ggml_backend_memory_quote_item_v1 * items, uint32_t * inout_count) {
    uint8_t digest[16];
    request_digest(requests, n_requests, digest);
    // Checked before any pricing: the token must come from the current generation and from a
    // byte-for-byte equal request array.
    if (token->struct_size < sizeof(*token) || token->quote_generation != g_generation.load() ||
        std::memcmp(digest, token->opaque, sizeof(digest)) != 0) {
        return GGML_STATUS_FAILED;
    }
    uint64_t aggregate = 0;
    // Has to be read before fill_items, which overwrites the count with n_requests. A short array
    // thus returns success with nothing reserved, and the caller can tell by the count being
    // larger than its room.
    const uint32_t capacity = items ? *inout_count : 0;
    const int32_t st = fill_items(requests, n_requests, items, inout_count, &aggregate);
    // A sizing pass, or an array too short for every item: the caller asks again with room for all.
    if (st != GGML_STATUS_SUCCESS || capacity < n_requests) {
        return st;
    }
    // Make the scratch of each graph-private request now, so its compute allocates nothing (unless another
    // compute takes that buffer first).
    for (uint32_t i = 0; i < n_requests; ++i) {
        auto backend = (ggml_backend_t)(uintptr_t)requests[i].primary_backend;
        if (requests[i].request_kind != GGML_MEMORY_REQUEST_GRAPH_PRIVATE || !ggml_backend_is_cpu(backend)) {
            continue;
        }
        // Uses the price just computed, not the one in the token. Items cannot be null here, as
        // the capacity test above let at least n_requests through.
        if (!WorkPool::process().reserve(items[i].quoted_bytes)) {
            return GGML_STATUS_ALLOC_FAILED;
        }
    }
    return GGML_STATUS_SUCCESS;
}

int32_t api_get_stats(const struct ggml_backend_memory_api_v1 *, ggml_backend_dev_t, ggml_backend_t,
                      struct ggml_backend_memory_stats_v1 * stats, uint32_t * inout_count) {
    // Null stats or a count of zero only asks for the size: the call succeeds and reports one
    // entry, matching the single heap in api_info.
    if (stats && *inout_count >= 1) {
        const host_memory m = read_host_memory();
        std::memset(stats, 0, sizeof(*stats));
        stats->struct_size = sizeof(*stats);
        stats->heap_index = 0;
        stats->memory_kind = GGML_MEMORY_KIND_HOST_PAGEABLE;
        stats->stats_generation = g_generation.load();
        stats->total_bytes = m.total;
        stats->budget_bytes = m.budget;
        stats->device_free_bytes = m.free;
        // The figures are unsigned, so free above total gives 0 instead of wrapping to a huge
        // number.
        stats->device_used_bytes = m.total > m.free ? m.total - m.free : 0;
        stats->backend_owned_live_bytes = ggml_backend_host_live_bytes();
        stats->backend_owned_workspace_bytes = WorkPool::process().bytes();
        stats->backend_owned_observed_high_water_bytes = ggml_backend_host_high_water_bytes();
        stats->device_health = GGML_DEVICE_HEALTH_HEALTHY;
    }
    *inout_count = 1;
    return GGML_STATUS_SUCCESS;
}

int32_t api_trim(const struct ggml_backend_memory_api_v1 *, ggml_backend_t backend, uint32_t) {
    if (!ggml_backend_is_cpu(backend)) {
        return GGML_STATUS_FAILED;
    }
    WorkPool::process().release_idle();
    // Advanced after the release, so a quote taken while it runs carries the old generation and
    // goes stale too. The pool and the counter are shared by the process, so trimming one CPU
    // backend also ends the tokens quoted for the others.
    g_generation.fetch_add(1);
    return GGML_STATUS_SUCCESS;
}

const ggml_backend_memory_api_v1 CPU_MEMORY_API = {
    sizeof(ggml_backend_memory_api_v1), 1, 0, api_info, api_quote, api_reserve_private, api_get_stats, api_trim,
    nullptr,
};

} // namespace

const struct ggml_backend_memory_api_v1 * cpu_memory_api() {
    return &CPU_MEMORY_API;
}

} // namespace ggml_cpu
