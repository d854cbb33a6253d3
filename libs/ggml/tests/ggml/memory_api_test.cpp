// The backend memory interface: record layouts, the two-pass protocol, quote tokens and statistics.
#include "ggml-ext.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

using namespace ggml_test;

namespace {

// Offsets the engine reads, field by field.
static_assert(offsetof(ggml_backend_memory_api_v1, quote) == 24);
// These checks run at compile time, so a field that moves stops this file from building before any
// test can run against a wrong layout. The five asserted entries of this table sit eight bytes
// apart, from info at 16 to trim at 48, so an entry inserted among them would shift the ones after
// it.
static_assert(offsetof(ggml_backend_memory_api_v1, info) == 16);
static_assert(offsetof(ggml_backend_memory_api_v1, reserve_private) == 32);
static_assert(offsetof(ggml_backend_memory_api_v1, get_stats) == 40);
static_assert(offsetof(ggml_backend_memory_api_v1, trim) == 48);
// Request offsets matter because the caller fills this record itself. A shifted field would make
// the reader take, say, a byte count for a graph handle.
static_assert(offsetof(ggml_backend_memory_request_v1, request_id) == 16);
static_assert(offsetof(ggml_backend_memory_request_v1, primary_backend) == 24);
static_assert(offsetof(ggml_backend_memory_request_v1, buffer_type) == 40);
static_assert(offsetof(ggml_backend_memory_request_v1, graph) == 48);
static_assert(offsetof(ggml_backend_memory_request_v1, host_address) == 56);
static_assert(offsetof(ggml_backend_memory_request_v1, requested_bytes) == 64);
static_assert(offsetof(ggml_backend_memory_request_v1, host_region_bytes) == 72);
static_assert(offsetof(ggml_backend_memory_request_v1, largest_tensor_bytes) == 80);
// The token's full size of 48 bytes is checked at run time in the quote test.
static_assert(offsetof(ggml_backend_memory_quote_token_v1, quoted_aggregate_bytes) == 16);
static_assert(offsetof(ggml_backend_memory_quote_token_v1, quote_generation) == 24);
// The 16 bytes from device_uuid at 16 up to heap_index at 32 are exactly the length the quote test
// compares with zero.
static_assert(offsetof(ggml_backend_memory_quote_item_v1, request_id) == 8);
static_assert(offsetof(ggml_backend_memory_quote_item_v1, device_uuid) == 16);
static_assert(offsetof(ggml_backend_memory_quote_item_v1, heap_index) == 32);
static_assert(offsetof(ggml_backend_memory_quote_item_v1, memory_kind) == 36);
static_assert(offsetof(ggml_backend_memory_quote_item_v1, quoted_bytes) == 40);
static_assert(offsetof(ggml_backend_memory_quote_item_v1, reclaimable_bytes) == 48);
static_assert(offsetof(ggml_backend_memory_quote_item_v1, peak_bytes) == 64);
static_assert(offsetof(ggml_backend_memory_quote_item_v1, resident_bytes) == 80);
// The last asserted field starts at 144 and the stats test expects a record of 152 bytes, which
// leaves eight bytes for quarantine_generation.
static_assert(offsetof(ggml_backend_memory_stats_v1, device_uuid) == 8);
static_assert(offsetof(ggml_backend_memory_stats_v1, heap_index) == 24);
static_assert(offsetof(ggml_backend_memory_stats_v1, memory_kind) == 28);
static_assert(offsetof(ggml_backend_memory_stats_v1, stats_generation) == 32);
static_assert(offsetof(ggml_backend_memory_stats_v1, total_bytes) == 48);
static_assert(offsetof(ggml_backend_memory_stats_v1, budget_bytes) == 56);
static_assert(offsetof(ggml_backend_memory_stats_v1, device_used_bytes) == 64);
static_assert(offsetof(ggml_backend_memory_stats_v1, device_free_bytes) == 72);
static_assert(offsetof(ggml_backend_memory_stats_v1, backend_owned_live_bytes) == 80);
static_assert(offsetof(ggml_backend_memory_stats_v1, backend_owned_observed_high_water_bytes) == 104);
static_assert(offsetof(ggml_backend_memory_stats_v1, device_health) == 128);
static_assert(offsetof(ggml_backend_memory_stats_v1, last_status) == 132);
static_assert(offsetof(ggml_backend_memory_stats_v1, last_native_error) == 136);
static_assert(offsetof(ggml_backend_memory_stats_v1, quarantine_generation) == 144);

// Builds a request with every field it does not name set to zero, so a test that needs graph,
// host_address or host_region_bytes sets it afterwards. The backend handle travels as a 64-bit
// integer, which is why it is cast through uintptr_t.
ggml_backend_memory_request_v1 request(uint64_t id, uint32_t kind, ggml_backend_t backend, uint64_t bytes) {
    ggml_backend_memory_request_v1 r;
    std::memset(&r, 0, sizeof(r));
    r.struct_size = sizeof(r);
    r.request_kind = kind;
    r.buffer_usage = GGML_BACKEND_BUFFER_USAGE_COMPUTE;
    r.request_id = id;
    r.primary_backend = (uint64_t)(uintptr_t)backend;
    r.requested_bytes = bytes;
    return r;
}

// What both passes returned. The count comes from the first pass and sizes items, while the token
// has been through both calls and is what a later reservation presents.
struct Quote {
    int32_t status_count;
    int32_t status_fill;
    uint32_t count;
    ggml_backend_memory_quote_token_v1 token;
    std::vector<ggml_backend_memory_quote_item_v1> items;
};

// The engine's protocol: count pass with no array, then a fill pass into zeroed, sized records.
Quote two_pass_quote(const ggml_backend_memory_api_v1 * api, const std::vector<ggml_backend_memory_request_v1> & reqs) {
    Quote q{};
    std::memset(&q.token, 0, sizeof(q.token));
    q.token.struct_size = sizeof(q.token);
    q.count = 0;
    // The count pass offers room for zero items and learns how many there are from q.count. An
    // empty request list is passed as a null pointer with length 0.
    q.status_count = ggml_backend_memory_api_quote_v1(api, reqs.empty() ? nullptr : reqs.data(), (uint32_t)reqs.size(),
                                                      &q.token, nullptr, &q.count);
    q.items.resize(q.count);
    for (auto & item : q.items) {
        std::memset(&item, 0, sizeof(item));
        // The struct_size of each record is set before the call, because this is how the callee
        // learns how large a record the caller has.
        item.struct_size = sizeof(item);
    }
    // The fill pass gets its own copy of the count, which it may overwrite, so the two passes can
    // be compared afterwards.
    uint32_t n = q.count;
    q.status_fill = ggml_backend_memory_api_quote_v1(api, reqs.empty() ? nullptr : reqs.data(), (uint32_t)reqs.size(),
                                                     &q.token, q.items.data(), &n);
    // This is an EXPECT because a gtest ASSERT returns without a value and cannot be used in a
    // function that returns a Quote. Callers therefore assert on the count themselves before they
    // index items.
    EXPECT_EQ(n, q.count);
    return q;
}

// Gives each test a new CPU backend and the memory table for that backend and its device. The
// table is a plain pointer that nothing here frees.
class CpuMemoryApi : public ::testing::Test {
  protected:
    void SetUp() override {
        backend.reset(ggml_backend_cpu_init());
        api = ggml_backend_memory_api_for_backend_v1(backend.get(), ggml_backend_get_device(backend.get()));
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use api
        // without checking it again.
        ASSERT_NE(api, nullptr);
    }
    Backend backend;
    const ggml_backend_memory_api_v1 * api = nullptr;
};

TEST_F(CpuMemoryApi, TableHasTheRequiredLayout) {
    // The size is a lower bound, so a table that grows at its end still passes. The last entry
    // used here, trim at offset 48, lies well within 64 bytes.
    EXPECT_GE(api->struct_size, 64u);
    EXPECT_EQ(api->version, 1u);
    EXPECT_NE(api->info, nullptr);
    EXPECT_NE(api->quote, nullptr);
    EXPECT_NE(api->reserve_private, nullptr);
    EXPECT_NE(api->get_stats, nullptr);
    EXPECT_NE(api->trim, nullptr);
    // The lookup needs both halves of the pair. A null device or a null backend yields no table
    // rather than a default one.
    EXPECT_EQ(ggml_backend_memory_api_for_backend_v1(backend.get(), nullptr), nullptr);
    EXPECT_EQ(ggml_backend_memory_api_for_backend_v1(nullptr, ggml_backend_get_device(backend.get())), nullptr);
}

TEST_F(CpuMemoryApi, QuotePricesEveryRequestExactlyOnTheHostHeap) {
    // The two sizes show the rounding: 100 bytes are priced at 128, while 4096 is already aligned
    // and stays as it is, so the aggregate is 4224.
    const std::vector<ggml_backend_memory_request_v1> reqs = {
        request(1, GGML_MEMORY_REQUEST_BUFFER, backend.get(), 100),
        request(2, GGML_MEMORY_REQUEST_GRAPH_CHUNK, backend.get(), 4096),
    };
    const Quote q = two_pass_quote(api, reqs);
    ASSERT_EQ(q.status_count, 0);
    ASSERT_EQ(q.status_fill, 0);
    // This has to be fatal, because the loop below reads items[0] and items[1].
    ASSERT_EQ(q.count, 2u);
    EXPECT_EQ(q.token.struct_size, 48u);
    // Both low bits of quote_flags have to be clear, and the two uncertainty fields zero, for the
    // sum to count as exact.
    EXPECT_EQ(q.token.quote_flags & 3u, 0u) << "exact";
    EXPECT_EQ(q.token.uncertainty0 | q.token.uncertainty1, 0u);
    EXPECT_EQ(q.token.quoted_aggregate_bytes, 128u + 4096u);
    for (size_t i = 0; i < 2; ++i) {
        const auto & item = q.items[i];
        EXPECT_EQ(item.struct_size, 96u);
        // Ids 1 and 2 are expected at indexes 0 and 1, so items come back in the order of the
        // requests.
        EXPECT_EQ(item.request_id, i + 1);
        EXPECT_EQ(item.memory_kind, (uint32_t)GGML_MEMORY_KIND_HOST_PAGEABLE);
        EXPECT_EQ(item.confidence_flags, GGML_QUOTE_ITEM_EXACT_SIZED);
        const uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(item.device_uuid, zero, 16), 0) << "system memory has no device";
        // A peak equal to the quoted size means the allocation needs no extra memory while it is
        // being made.
        EXPECT_EQ(item.peak_bytes, item.quoted_bytes);
        EXPECT_GE(item.resident_bytes, item.reclaimable_bytes);
    }
    EXPECT_EQ(q.items[0].quoted_bytes, 128u);
}

TEST_F(CpuMemoryApi, QuoteOfNothingAndOfAnUnknownKind) {
    // No requests is a valid question: both passes run, the status is 0, and the count and
    // aggregate stay at zero.
    const Quote empty = two_pass_quote(api, {});
    EXPECT_EQ(empty.status_count, 0);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.token.quoted_aggregate_bytes, 0u);
    // Kind 9 has to be refused already in the count pass. The helper still makes its second call,
    // whose status is not looked at here.
    const Quote bad = two_pass_quote(api, {request(1, 9, backend.get(), 10)});
    EXPECT_NE(bad.status_count, 0);
}

TEST_F(CpuMemoryApi, HostImportIsFileBackedAndAllocatesNothing) {
    ggml_backend_memory_request_v1 r = request(1, GGML_MEMORY_REQUEST_HOST_IMPORT, backend.get(), 0);
    // Nothing in this test maps memory at this address, so the quote has to work from the numbers
    // in the request. The size comes from host_region_bytes, as requested_bytes is 0.
    r.host_address = 0x1000;
    r.host_region_bytes = 1 << 20;
    const Quote q = two_pass_quote(api, {r});
    ASSERT_EQ(q.count, 1u);
    EXPECT_EQ(q.items[0].memory_kind, (uint32_t)GGML_MEMORY_KIND_FILE_BACKED);
    EXPECT_EQ(q.items[0].quoted_bytes, 0u);
    // The whole 1 MiB region counts as resident and as reclaimable, while the quoted size is 0
    // because the pages belong to the file.
    EXPECT_EQ(q.items[0].resident_bytes, 1u << 20);
    EXPECT_EQ(q.items[0].reclaimable_bytes, 1u << 20);
}

// An array shorter than the requests is a sizing pass: nothing past it is read, nothing reserved.
TEST_F(CpuMemoryApi, AReservationWithRoomForFewerItemsReservesNothing) {
    const std::vector<ggml_backend_memory_request_v1> reqs = {request(1, GGML_MEMORY_REQUEST_GRAPH_PRIVATE, backend.get(), 64),
                                                              request(2, GGML_MEMORY_REQUEST_GRAPH_PRIVATE, backend.get(), 64)};
    const Quote q = two_pass_quote(api, reqs);
    ggml_backend_memory_quote_item_v1 items[2];
    std::memset(items, 0, sizeof(items));
    // Both records get a valid struct_size, so the room given in n is what keeps the call away
    // from the second one.
    for (auto& item : items) item.struct_size = sizeof(item);
    items[1].quoted_bytes = UINT64_MAX / 2;  // what a reservation reading past the room would ask for
    // On the way in n is the room in the array, on the way out the number of items needed: 1 goes
    // in and 2 comes back, with status 0.
    uint32_t n = 1;
    EXPECT_EQ(ggml_backend_memory_api_reserve_private_v1(api, reqs.data(), 2, &q.token, items, &n), 0);
    EXPECT_EQ(n, 2u);
    // The item went in with quoted_bytes zero, so a match with the quote shows that the sizing
    // pass filled the record it had room for.
    EXPECT_EQ(items[0].quoted_bytes, q.items[0].quoted_bytes);
    // The second record keeps the value planted above, which shows it was not written either.
    EXPECT_EQ(items[1].quoted_bytes, UINT64_MAX / 2);
}

TEST_F(CpuMemoryApi, ReservationValidatesTheTokenAgainstRequestsAndState) {
    std::vector<ggml_backend_memory_request_v1> reqs = {request(1, GGML_MEMORY_REQUEST_BUFFER, backend.get(), 256)};
    const Quote q = two_pass_quote(api, reqs);
    // With a null array the reservation call just reports the item count. The resulting n of 1 is
    // then the room offered to the real reservation below.
    uint32_t n = 0;
    EXPECT_EQ(ggml_backend_memory_api_reserve_private_v1(api, reqs.data(), 1, &q.token, nullptr, &n), 0);
    EXPECT_EQ(n, 1u);
    ggml_backend_memory_quote_item_v1 item;
    std::memset(&item, 0, sizeof(item));
    item.struct_size = sizeof(item);
    EXPECT_EQ(ggml_backend_memory_api_reserve_private_v1(api, reqs.data(), 1, &q.token, &item, &n), 0);
    EXPECT_EQ(item.quoted_bytes, 256u);

    std::vector<ggml_backend_memory_request_v1> other = reqs;
    // Raising the size from 256 to 512 keeps id and kind the same, so the refusal has to come from
    // comparing the request's contents with what the token was issued for.
    other[0].requested_bytes = 512;
    EXPECT_NE(ggml_backend_memory_api_reserve_private_v1(api, other.data(), 1, &q.token, &item, &n), 0)
        << "token of other requests";
    ggml_backend_memory_quote_token_v1 short_token = q.token;
    // A token that claims 40 bytes is shorter than the 48-byte record and is refused, although its
    // other fields are unchanged.
    short_token.struct_size = 40;
    EXPECT_NE(ggml_backend_memory_api_reserve_private_v1(api, reqs.data(), 1, &short_token, &item, &n), 0);

    // The trim comes last because it invalidates the token. Done earlier, it would make the two
    // refusals above prove nothing, since a stale token is refused anyway.
    ASSERT_EQ(ggml_backend_memory_api_trim_v1(api, backend.get(), 0), 0);
    EXPECT_NE(ggml_backend_memory_api_reserve_private_v1(api, reqs.data(), 1, &q.token, &item, &n), 0)
        << "a trim makes earlier quotes stale";
}

TEST_F(CpuMemoryApi, StatsDescribeOneHostHeap) {
    uint32_t n = 0;
    ASSERT_EQ(ggml_backend_memory_api_get_stats_v1(api, ggml_backend_get_device(backend.get()), backend.get(), nullptr, &n), 0);
    ASSERT_EQ(n, 1u);
    ggml_backend_memory_stats_v1 stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.struct_size = sizeof(stats);
    // The buffer is allocated before the statistics are read and held to the end of the test, so
    // at least 65536 live bytes have to show up.
    Buffer held(ggml_backend_alloc_buffer(backend.get(), 1 << 16));
    ASSERT_EQ(ggml_backend_memory_api_get_stats_v1(api, ggml_backend_get_device(backend.get()), backend.get(), &stats, &n), 0);
    EXPECT_EQ(stats.struct_size, 152u);
    EXPECT_EQ(stats.flags & GGML_MEMORY_STATS_NO_LIVE_BUDGET, 0u);
    EXPECT_EQ(stats.memory_kind, (uint32_t)GGML_MEMORY_KIND_HOST_PAGEABLE);
    EXPECT_GT(stats.total_bytes, 0u);
    EXPECT_LE(stats.device_free_bytes, stats.total_bytes);
    EXPECT_GE(stats.backend_owned_live_bytes, 1u << 16);
    // The high-water mark can never be below what is live now, whatever else the process has
    // allocated.
    EXPECT_GE(stats.backend_owned_observed_high_water_bytes, stats.backend_owned_live_bytes);
    EXPECT_EQ(stats.device_health, (uint32_t)GGML_DEVICE_HEALTH_HEALTHY);
    // The statistics generation is the one quotes carry, so quote and stats can be matched.
    const Quote q = two_pass_quote(api, {request(1, GGML_MEMORY_REQUEST_BUFFER, backend.get(), 8)});
    // The quote is taken after the statistics, so equality also means that asking for a quote does
    // not advance the generation.
    EXPECT_EQ(q.token.quote_generation, stats.stats_generation);
}

TEST_F(CpuMemoryApi, GraphPrivateQuoteIsTheComputeWorkspace) {
    // The last initializer is no_alloc: the context holds tensor and graph records but no tensor
    // data. The quote therefore depends on the graph's structure alone.
    Context ctx(ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ggml_add(ctx.get(), a, a));
    ggml_backend_memory_request_v1 r = request(1, GGML_MEMORY_REQUEST_GRAPH_PRIVATE, backend.get(), 0);
    // The graph is passed as an integer handle, and requested_bytes stays 0 because the size is to
    // be worked out from the graph.
    r.graph = (uint64_t)(uintptr_t)g;
    const Quote q = two_pass_quote(api, {r});
    ASSERT_EQ(q.count, 1u);
    EXPECT_EQ(q.items[0].quoted_bytes, 0u) << "element-wise f32 ops need no scratch";
}

// The reserved scratch is the backends' workspace from the reservation to the trim, and the compute runs in it
// as reserved, whatever the fresh memory held; a second backend computing after the first runs in the same
// scratch.
TEST_F(CpuMemoryApi, ReservedGraphScratchIsTheWorkspaceTheComputesRunInUntilTrimmed) {
    constexpr int64_t K = 64, M = 48, N = 40; // rows enough for the packed product, which needs scratch
    Context ctx(ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, K, M);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, K, N);
    // With K as the shared first dimension, the product has M columns and N rows, here 48 by 40.
    ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, y);
    Buffer held(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    const std::vector<float> wv = random_values(K * M, 1), xv = random_values(K * N, 2);
    ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    // Reads the current workspace size through the first backend. Each call starts from a zeroed
    // record, so no value carries over from the call before.
    auto workspace = [&] {
        ggml_backend_memory_stats_v1 stats;
        std::memset(&stats, 0, sizeof(stats));
        stats.struct_size = sizeof(stats);
        uint32_t n = 1;
        EXPECT_EQ(ggml_backend_memory_api_get_stats_v1(api, ggml_backend_get_device(backend.get()), backend.get(), &stats, &n), 0);
        return stats.backend_owned_workspace_bytes;
    };
    ASSERT_EQ(ggml_backend_memory_api_trim_v1(api, backend.get(), 0), 0); // no idle scratch of earlier computes
    // The baseline is taken after the trim, and the later checks compare with it instead of with
    // zero.
    const uint64_t before = workspace();
    std::vector<ggml_backend_memory_request_v1> reqs = {request(1, GGML_MEMORY_REQUEST_GRAPH_PRIVATE, backend.get(), 0)};
    reqs[0].graph = (uint64_t)(uintptr_t)g;
    const Quote q = two_pass_quote(api, reqs);
    ASSERT_EQ(q.count, 1u);
    const uint64_t quoted = q.items[0].quoted_bytes;
    // With a quote of zero, all the size comparisons below would pass without showing anything.
    ASSERT_GT(quoted, 0u);
    ggml_backend_memory_quote_item_v1 item;
    std::memset(&item, 0, sizeof(item));
    item.struct_size = sizeof(item);
    uint32_t n = 1;
    ASSERT_EQ(ggml_backend_memory_api_reserve_private_v1(api, reqs.data(), 1, &q.token, &item, &n), 0);
    EXPECT_EQ(workspace(), before + quoted);

    ASSERT_EQ(ggml_backend_graph_compute(backend.get(), g), GGML_STATUS_SUCCESS);
    EXPECT_EQ(workspace(), before + quoted) << "the compute grows nothing it was reserved";
    std::vector<float> out(M * N);
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    for (int64_t r = 0; r < N; ++r) {
        for (int64_t c = 0; c < M; ++c) {
            double want = 0;
            for (int64_t k = 0; k < K; ++k) {
                // Row c of w starts at c * K and row r of x at r * K. For c = 1 and k = 2 the
                // weight is wv[66]. Summing in double keeps the reference's own rounding far below
                // the tolerance.
                want += (double)wv[c * K + k] * xv[r * K + k];
            }
            ASSERT_NEAR(out[r * M + c], want, 1e-4) << "row " << r << " column " << c;
        }
    }
    // The second backend made no reservation of its own. It computes the same graph, and the size
    // seen through the first backend must not move.
    Backend second(ggml_backend_cpu_init());
    ASSERT_EQ(ggml_backend_graph_compute(second.get(), g), GGML_STATUS_SUCCESS);
    EXPECT_EQ(workspace(), before + quoted) << "another backend's compute after it shares the scratch";
    ASSERT_EQ(ggml_backend_memory_api_trim_v1(api, backend.get(), 0), 0);
    // One trim through the first backend returns the workspace to the baseline while the second
    // backend still exists.
    EXPECT_EQ(workspace(), before);
}

} // namespace
