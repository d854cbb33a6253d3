// The host key-value cache: table building, appends and their refusals, the typed view, the
// q8_0 policy and the head-major prefix upload into graph inputs.
#include <cstring>
#include <thread>

#include "decoder_fixture.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/runner_memory.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// Builds a table of one layer and moves that layer out, so the test owns its planes directly.
QwenHostKvLayer layer_of(KvElementType type, std::uint64_t positions, std::uint64_t heads, std::uint64_t hd, bool deferred = false) {
    auto cache = build_qwen_host_kv_cache(1, positions, heads, hd, type, deferred);
    EXPECT_TRUE(cache.has_value()) << (cache ? "" : cache.error());
    return std::move((*cache)[0]);
}

// A rising ramp, so a value tells which element of the row it came from: with base 42, element 32
// is 42.32.
std::vector<float> row_of(std::uint64_t n, float base) {
    std::vector<float> row(n);
    for (std::uint64_t i = 0; i < n; ++i) row[i] = base + 0.01f * float(i);
    return row;
}

// Zero layers give an empty table even for f16, because there is nothing to store. A head of 48
// values is one and a half q8_0 blocks and is refused for q8_0, while f32 has no block rule.
TEST(QwenHostKvCache, TableRefusesF16AndUnblockedHeads) {
    EXPECT_TRUE(build_qwen_host_kv_cache(0, 8, 2, 32, KvElementType::F16, true).value().empty());
    EXPECT_EQ(build_qwen_host_kv_cache(2, 8, 2, 32, KvElementType::F16, true).error(),
              "host KV cache does not use f16 storage; use resident f16");
    EXPECT_FALSE(build_qwen_host_kv_cache(2, 8, 2, 48, KvElementType::Q8_0, true).has_value());
    EXPECT_TRUE(build_qwen_host_kv_cache(2, 8, 2, 48, KvElementType::F32, true).has_value());
}

// A row holds all heads of one position side by side, here 2 · 32 = 64 values.
TEST(QwenHostKvCache, AppendsRefuseBadRowsAndKeepTheHighWaterMark) {
    QwenHostKvLayer layer = layer_of(KvElementType::F32, 10, 2, 32);
    const std::vector<float> good = row_of(64, 1.0f);
    std::vector<float> nan_row = good;
    nan_row[5] = NAN;
    struct Case {
        const char* name;
        std::uint64_t position;
        std::vector<float> key, value;
        std::string text;
    };
    // The first case breaks two rules at once, an empty value row and a position past the end, and
    // so fixes which check comes first.
    const Case cases[] = {
        {"empty row beats the position", 10, good, {}, "qwen3-asr kv-cache write rejected empty key/value row"},
        {"nan value", 0, good, nan_row, "qwen3-asr kv-cache write rejected non-finite key/value row"},
        {"past the end", 10, good, good, "qwen3-asr kv-cache write position 10 exceeds max_positions=10"},
        {"short key", 0, row_of(32, 0), good, "qwen3-asr kv-cache row width mismatch: key=32 (expected 64), value=64 (expected 64)"},
    };
    // A refused append must leave the count of written positions untouched, so each case can reuse
    // the same layer.
    for (const Case& c : cases) {
        auto result = append_qwen_host_kv_rows(layer, c.position, c.key, c.value);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.text) << c.name;
        EXPECT_EQ(layer.written_positions, 0u) << c.name;
    }
    for (std::uint64_t p = 0; p < 10; ++p) ASSERT_TRUE(append_qwen_host_kv_rows(layer, p, good, row_of(64, float(p))).has_value());
    // Rewriting position 3 after all ten are filled keeps the count at 10; it does not fall back
    // to 4.
    ASSERT_TRUE(append_qwen_host_kv_rows(layer, 3, good, row_of(64, 42.0f)).has_value());
    EXPECT_EQ(layer.written_positions, 10u);
    auto view = qwen_host_kv_layer_storage(layer);
    ASSERT_TRUE(view.has_value());
    // Head 1 of position 3 sits at row 1·10 + 3 and holds the second half of the rewritten row.
    EXPECT_FLOAT_EQ(view->f32_values[(10 + 3) * 32], 42.0f + 0.01f * 32);
    // The view fills the spans of the layer's own storage type and leaves the others empty.
    EXPECT_TRUE(view->q8_keys.empty());
}

TEST(QwenHostKvCache, Q8RowsRoundTripWithinTheirBlockScale) {
    QwenHostKvLayer layer = layer_of(KvElementType::Q8_0, 4, 2, 32);
    const std::vector<float> key = row_of(64, -0.3f), value = row_of(64, 0.7f);
    // Positions 0 and 1 have not been written: an append does not require the rows before it.
    ASSERT_TRUE(append_qwen_host_kv_rows(layer, 2, key, value).has_value());
    auto view = qwen_host_kv_layer_storage(layer);
    ASSERT_TRUE(view.has_value());
    // Each 32-value head takes one 34-byte block, so 4 positions of 2 heads need 272 bytes. Rows
    // are grouped by head, which puts head 1 of position 2 at row 4 + 2 = 6, byte 204.
    ASSERT_EQ(view->q8_keys.size(), 4u * 2 * 34);
    std::vector<float> head1;
    ASSERT_TRUE(ggml_runtime::dequantize_gguf_row(GGML_TYPE_Q8_0, view->q8_values.subspan((4 + 2) * 34, 34), 32, head1).has_value());
    // Head 1 holds 1.02 to 1.33, so its block scale is 1.33 / 127, about 0.0105. Rounding is off
    // by at most half of that, about 0.0052, which fits under the tolerance of about 0.0061.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(head1[i], value[32 + i], 1.1 * 0.7 / 127) << i;
}

TEST(QwenHostKvCache, DeferredPlanesWaitForAWriteOutsideANativeScope) {
    // A deferred layer knows its shape but has no storage yet, so the view reports the missing
    // length: 4 · 1 · 32 = 128 floats here, and 4 · 34 = 136 bytes for q8_0.
    QwenHostKvLayer layer = layer_of(KvElementType::F32, 4, 1, 32, true);
    EXPECT_EQ(qwen_host_kv_layer_storage(layer).error(), "qwen3-asr kv-cache storage length mismatch: keys=0 values=0 expected=128");
    EXPECT_EQ(qwen_host_kv_layer_storage(layer_of(KvElementType::Q8_0, 4, 1, 32, true)).error(),
              "qwen3-asr kv-cache q8 storage length mismatch: keys=0 values=0 expected=136");
    const std::vector<float> row = row_of(32, 0.5f);
    // The test program runs inside a native execution scope; the refusal is also noted as the stage's failure.
    const ggml_runtime::StageFailureCapture capture;
    auto inside = append_qwen_host_kv_rows(layer, 0, row, row);
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error(), "qwen-shaped host KV attempted lazy allocation inside a native execution scope; construct an admitted "
                              "Qwen3AsrHostKvCacheOwner first");
    EXPECT_EQ(capture.first(), (ggml_runtime::StageFailure{"decoder_host_state_allocate", inside.error()}));
    // The refusal comes before any allocation, so the same layer can still be filled below.
    EXPECT_TRUE(std::get<std::vector<float>>(layer.keys).empty());
    std::expected<void, std::string> outside;
    // A new thread is outside the native scope of the test's thread, so the same append may
    // allocate there. Joining at once makes the result ready before it is read and keeps the
    // captured references valid.
    std::thread([&] { outside = append_qwen_host_kv_rows(layer, 0, row, row); }).join();
    EXPECT_TRUE(outside.has_value()) << outside.error();
    EXPECT_EQ(layer.written_positions, 1u);
}

// All four conditions must hold, and each refused case breaks exactly one; 80 fails because it is
// two and a half blocks of 32. The expectations also need VESTRAL_QWEN_KV_CACHE_F32 to be off,
// since that switch overrides the decision.
TEST(QwenHostKvCache, Q8PolicyNeedsCpuOrMetalNativeFlashAndBlockedHeads) {
    struct Case {
        BackendClass backend;
        std::uint64_t head_dim;
        bool native, flash, q8;
    };
    const Case cases[] = {
        {BackendClass::Cpu, 128, true, true, true},   {BackendClass::Metal, 64, true, true, true},
        {BackendClass::Gpu, 128, true, true, false},  {BackendClass::Cpu, 80, true, true, false},
        {BackendClass::Cpu, 128, false, true, false}, {BackendClass::Cpu, 128, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qwen_kv_cache_uses_q8(c.backend, c.head_dim, c.native, c.flash), c.q8) << int(c.backend) << " " << c.head_dim;
    }
}

// The plane has room for 100 positions per head but the graph tensor for only 8, so head 1 starts
// at a different row in each. One straight copy would put it in the wrong place; the upload has to
// place each head separately.
TEST(QwenHostKvCache, PrefixUploadIsHeadMajorWithTheGraphSpan) {
    QwenHostKvLayer layer = layer_of(KvElementType::F32, 100, 2, 64);
    for (std::uint64_t p = 0; p < 7; ++p) {
        // Values are the negated ramp bases of the keys, so mixing up the two tensors would show
        // in the sign.
        ASSERT_TRUE(append_qwen_host_kv_rows(layer, p, row_of(128, float(p)), row_of(128, -float(p))).has_value());
    }
    auto runner = ggml_runtime::test::cpu_runner();
    auto g = ggml_runtime::test::begin(runner);
    ggml_tensor* key = ggml_runtime::test::value_of(ggml_runtime::runner_new_tensor_3d_f32(g, 64, 8, 2, "key")).tensor;
    ggml_tensor* value = ggml_runtime::test::value_of(ggml_runtime::runner_new_tensor_3d_f32(g, 64, 8, 2, "value")).tensor;
    ggml_set_input(key);
    ggml_set_input(value);
    struct Case {
        std::uint64_t prefix, span;
        const char* text;
    };
    // Seven positions are written, so a prefix of 8 asks for one too many although it fits the
    // span; a prefix of 5 is written but does not fit a span of 4.
    const Case refusals[] = {
        {8, 8, "ggml cpu graph input tensors are unsupported: qwen kv-cache upload requested unwritten prefix"},
        {5, 4, "ggml cpu graph input tensors are unsupported: qwen kv-cache upload fixed span smaller than prefix"},
    };
    for (const Case& c : refusals) {
        auto result = upload_qwen_host_kv_prefix(layer, g, key, value, c.prefix, c.span, "key", "value");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.text);
    }
    // An empty prefix succeeds even with a span of 0.
    EXPECT_TRUE(upload_qwen_host_kv_prefix(layer, g, key, value, 0, 0, "key", "value").has_value());
    ASSERT_TRUE(upload_qwen_host_kv_prefix(layer, g, key, value, 7, 8, "key", "value").has_value());
    // Head 1's position 6: the plane's row 100 + 6, the tensor's row 8 + 6 (byte 4 · 512 for head 1).
    float got[64];
    // The offset is 2048 + 1536 = 3584 bytes. Head 1 starts at element 64 of the appended row, so
    // the first float must be -6 + 0.64 = -5.36.
    std::memcpy(got, static_cast<const char*>(value->data) + 4 * 512 + 6 * 64 * 4, sizeof(got));
    EXPECT_FLOAT_EQ(got[0], -6.0f + 0.01f * 64);
}

}  // namespace
}  // namespace vestral::models::qwen_decoder

namespace vestral::models::qwen_decoder {
namespace {

TEST(QwenHostKvCacheAdmission, QuotesFollowTheStorageTypeAndTheAdmittedCacheMeasuresTheQuote) {
    // The quote covers the layer objects as well as the key and value planes.
    const std::uint64_t table = 28 * sizeof(QwenHostKvLayer);
    // Two planes of 28 · 448 · 8 · 128 floats at 4 bytes each make 102760448 bytes.
    EXPECT_EQ(quote_qwen_host_kv_cache_bytes(28, 448, 8, 128, KvElementType::F32), 102760448u + table);
    // q8_0 rows: 4 blocks of 34 bytes for 128 values.
    EXPECT_EQ(quote_qwen_host_kv_cache_bytes(28, 448, 8, 128, KvElementType::Q8_0), 2u * 28 * 448 * 8 * 136 + table);
    // 2^62 layers times 448 positions no longer fits in 64 bits; the quote must return an error,
    // not a small wrapped number.
    EXPECT_EQ(quote_qwen_host_kv_cache_bytes(1ull << 62, 448, 8, 128, KvElementType::F32).error(),
              "qwen-shaped host KV quoted payload bytes overflowed");
    // The f32 switch turns the q8_0 decision, and with it the bytes quoted.
    for (const char* value : {"", "TRUE"}) {
        ::setenv("VESTRAL_QWEN_KV_CACHE_F32", value, 1);
        // The switch is consulted on every call, so both settings can be tried in one process. It
        // is unset right after, which keeps it from reaching later tests.
        const KvElementType type = qwen_kv_cache_uses_q8(BackendClass::Cpu, 128, true, true) ? KvElementType::Q8_0 : KvElementType::F32;
        ::unsetenv("VESTRAL_QWEN_KV_CACHE_F32");
        EXPECT_EQ(type, value[0] == 0 ? KvElementType::Q8_0 : KvElementType::F32);
        auto owner = allocate_qwen_host_kv_cache("qwen3-asr.decoder.self-kv.host", 2, 16, 2, 128, type, false);
        ASSERT_TRUE(owner.has_value()) << owner.error();
        ASSERT_TRUE(owner->admission.has_value());
        const auto quoted = quote_qwen_host_kv_cache_bytes(2, 16, 2, 128, type);
        EXPECT_EQ(owner->admission->admitted_retained, *quoted);
        // Two planes, 2 layers, 16 positions and 2 heads make 128 rows: 65536 bytes at 512 per f32
        // row, or 17408 at 136 per q8_0 row.
        EXPECT_EQ(*quoted, 2 * sizeof(QwenHostKvLayer) + 2u * 2 * 16 * 2 * (type == KvElementType::F32 ? 512 : 136));
        ASSERT_TRUE(qwen_host_kv_layer_storage(owner->cache[1]).has_value());
    }
    // Deferred allocation returns an owner with neither planes nor an admission, so callers must
    // test admission before reading it.
    auto deferred = allocate_qwen_host_kv_cache("qwen3-asr.decoder.self-kv.host", 2, 16, 2, 128, KvElementType::F32, true);
    ASSERT_TRUE(deferred.has_value());
    EXPECT_FALSE(deferred->admission.has_value());
    EXPECT_FALSE(qwen_host_kv_layer_storage(deferred->cache[0]).has_value());
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
