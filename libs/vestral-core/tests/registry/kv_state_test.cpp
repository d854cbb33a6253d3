/*
 * Builds KV decoder-state requests from one valid baseline and checks what kv_state_bytes makes of
 * them: the byte counts, the order in which bad input is rejected, and the exact error text. The
 * success case runs first and pins the arithmetic. The table after it changes a fresh copy of the
 * baseline per row, so a row states just its difference from a request known to pass.
 */
#include <gtest/gtest.h>

#include "registry/kv_state.h"

namespace vestral::registry {
namespace {

using K = KvElementType;
// With one layer this many heads gives 2^57 rows, because a head counts twice. At 34 bytes a row
// that is about 2^62 and fits in 64 bits, while 128 bytes a row makes exactly 2^64.
constexpr uint64_t kHuge = uint64_t{1} << 56;

// 4 layers of 6 KV heads of 64: 48 rows; a row is 256 bytes as f32, 128 as f16, 68 as q8_0.
KvStateRequest whisper_like() {
    return {"whisper.decoder.self_kv", DecoderStateKind::SelfAttentionKv, 448, 448, {4, 6, 64}, K::F32, K::Q8_0, 2};
}

// Takes the change as a callable so that a row can alter several fields at once, joined by the
// comma operator.
template <class F>
KvStateRequest with(F change) {
    KvStateRequest r = whisper_like();
    change(r);
    return r;
}

TEST(KvStateBytes, PositionsTimesSequencesTimesTheBytesOfOnePosition) {
    auto entry = kv_state_bytes(whisper_like());
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    // 896 is 448 positions times 2 sequences; 48 is 4 layers times 6 heads times 2.
    EXPECT_EQ(entry->bytes.host, 896u * 48 * 256);
    EXPECT_EQ(entry->bytes.resident, 896u * 48 * 68);
    EXPECT_EQ(entry->positions, 448u);
    EXPECT_EQ(entry->hard_cap, 448u);
    EXPECT_EQ(entry->kind, DecoderStateKind::SelfAttentionKv);
    EXPECT_FALSE(entry->reason.has_value());

    struct Case {
        KvStateRequest request;
        std::string text;
    };
    // Rows that break two rules pin which one is reported. With 2^51 positions, 2 sequences and
    // 12288 host bytes a position the product passes 2^64, so the overflow wins over the blank id
    // and the cap of 1. With q8_0 on the host and one sequence, 2^51 times 3264 still fits, and
    // the f32 resident side is the one that overflows.
    const Case cases[] = {
        {with([](auto& r) { r.positions = 449; }), "decoder state 'whisper.decoder.self_kv' requires 449 positions, exceeding its hard cap 448"},
        // Sequences are checked before the geometry, the byte counts before the id.
        {with([](auto& r) { r.sequences = 0, r.geometry.n_layers = 0; }),
         "decoder state 'whisper.decoder.self_kv' must have a positive sequence count"},
        {with([](auto& r) { r.state_id = " \t", r.positions = uint64_t{1} << 51, r.hard_cap = 1; }),
         "decoder-state capacity arithmetic overflowed during host KV byte count"},
        {with([](auto& r) { r.state_id = " \t"; }), "decoder state id must not be empty"},
        {with([](auto& r) { r.hard_cap = 0; }), "decoder state 'whisper.decoder.self_kv' must have a positive hard position cap"},
        {with([](auto& r) { r.positions = 0; }), "decoder state 'whisper.decoder.self_kv' must contain at least one position"},
        {with([](auto& r) { r.positions = uint64_t{1} << 40, r.sequences = uint64_t{1} << 30; }),
         "decoder-state capacity arithmetic overflowed during KV positions times sequences"},
        {with([](auto& r) { r.host = K::Q8_0, r.resident = K::F32, r.positions = uint64_t{1} << 51, r.sequences = 1; }),
         "decoder-state capacity arithmetic overflowed during resident KV byte count"},
        {with([](auto& r) { r.geometry.kv_heads = 0; }),
         "decoder state 'whisper.decoder.self_kv' has an invalid storage layout: kv geometry must have positive n_layers and "
         "kv_heads (got KvGeometry { n_layers: 4, kv_heads: 0, head_dim: 64 })"},
        {with([](auto& r) { r.geometry.n_layers = uint64_t{1} << 63; }),
         "decoder state 'whisper.decoder.self_kv' has an invalid storage layout: kv geometry row count overflowed: KvGeometry "
         "{ n_layers: 9223372036854775808, kv_heads: 6, head_dim: 64 }"},
        {with([](auto& r) { r.geometry.head_dim = 80; }),
         "decoder state 'whisper.decoder.self_kv' has an invalid storage layout: kv element type q8_0: head_dim=80 is not "
         "divisible by block_size=32"},
        // 2^57 rows of 32: 34 bytes a row as q8_0 fit, 128 as f32 do not.
        {with([](auto& r) { r.geometry = {1, kHuge, 32}, r.host = K::F32; }),
         "decoder state 'whisper.decoder.self_kv' has an invalid storage layout: kv host byte count overflowed"},
        {with([](auto& r) { r.geometry = {1, kHuge, 32}, r.host = K::Q8_0, r.resident = K::F32; }),
         "decoder state 'whisper.decoder.self_kv' has an invalid storage layout: kv resident byte count overflowed"},
    };
    for (const Case& c : cases) {
        auto r = kv_state_bytes(c.request);
        // Must stop the test here, since reading error() from a result that holds a value is not
        // allowed.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace vestral::registry
