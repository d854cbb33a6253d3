// flash_attn_ext and flash_attn_rel_pos against double references; the fused relative-position attention
// also against the decomposed graph (products, relative-shift view, scale, mask, softmax, value product).
#include "op_harness.h"

#include <cstring>

using namespace ops_test;

namespace {

double alibi(double max_bias, int64_t h, int64_t n_head) {
    if (max_bias <= 0) {
        return 1.0;
    }
    const int64_t n_log2 = (int64_t)1 << (int64_t)std::floor(std::log2((double)n_head));
    const double m0 = std::pow(2.0, -max_bias / (double)n_log2);
    const double m1 = std::pow(2.0, -(max_bias / 2.0) / (double)n_log2);
    return h < n_log2 ? std::pow(m0, (double)(h + 1)) : std::pow(m1, (double)(2 * (h - n_log2) + 1));
}

// Softmax-weighted sum of value rows for the given scores (-inf excluded); all excluded gives zeros.
std::vector<double> attend(const std::vector<double> & s, const std::function<double(int64_t, int64_t)> & v,
                           int64_t dv) {
    double max = -INFINITY, sum = 0;
    for (double x : s) {
        max = std::max(max, x);
    }
    std::vector<double> out((size_t)dv, 0.0);
    if (max == -INFINITY) {
        return out;
    }
    for (size_t j = 0; j < s.size(); ++j) {
        const double p = std::exp(s[j] - max);
        sum += p;
        for (int64_t d = 0; d < dv; ++d) {
            out[(size_t)d] += p * v((int64_t)j, d);
        }
    }
    for (double & x : out) {
        x /= sum;
    }
    return out;
}

struct FlashCase {
    const char * what;
    int64_t D, Dv, Nq, Nk, H, Hkv, B;
    enum ggml_type kv;
    bool mask;
    int64_t mask_heads;
    float scale, max_bias, softcap;
    int64_t band; // where above 0, row i also sees only the keys within band of key i * Nk / Nq
    float jump;   // added to the mask of the second half of the keys for even rows, of the first half for odd ones
    int64_t row_pad; // where above 0, key and value rows lie this many elements past their end apart
    int64_t hidden = 0; // keys at the end the mask hides from every row
};

const FlashCase FLASH_CASES[] = {
    {"f32 without mask", 64, 64, 7, 19, 2, 2, 1, GGML_TYPE_F32, false, 1, 0.125f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"f16 grouped heads with mask", 40, 40, 9, 70, 4, 2, 1, GGML_TYPE_F16, true, 1, 0.2f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"f32 heads of 36, values past the last whole panel", 36, 36, 14, 50, 2, 2, 1, GGML_TYPE_F32, false, 1, 0.17f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"f32 heads of 36, grouped, strided rows, query blocks and keys past one step, sharp scores", 36, 36, 101, 203, 4,
     2, 2, GGML_TYPE_F32, false, 1, 3.0f, 0.0f, 0.0f, 0, 0.0f, 8},
    {"f32 keys of 20 beside values of 39, a partial key group", 20, 39, 50, 67, 2, 1, 1, GGML_TYPE_F32, false, 1, 0.3f,
     0.0f, 0.0f, 0, 0.0f, 0},
    {"q8_0 keys and values, wider values", 32, 64, 5, 33, 2, 1, 2, GGML_TYPE_Q8_0, true, 2, 0.3f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"one query row over many keys", 64, 64, 1, 150, 3, 3, 2, GGML_TYPE_F16, true, 1, 0.125f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"one query row over keys of several parts, heads of 36", 36, 36, 1, 4200, 8, 8, 1, GGML_TYPE_F32, false, 1, 0.17f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"two query rows over several parts, far apart maxima", 64, 64, 2, 4700, 2, 2, 1, GGML_TYPE_F16, true, 1, 0.125f, 0.0f, 0.0f, 0, 8.0f, 0},
    {"two query rows, one of several parts, whole parts masked", 64, 64, 2, 5000, 2, 2, 1, GGML_TYPE_F16, true, 1, 0.125f, 0.0f, 0.0f, 100, 0.0f, 0},
    // Keys read in runs side by side: a tail past the last whole group of rows in flight, rows that lie apart,
    // values wider than one pass, and a key count just past the least that takes runs.
    {"one query row, keys in runs with a tail", 64, 64, 1, 1503, 3, 3, 1, GGML_TYPE_F16, true, 1, 0.125f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"two query rows, strided rows in runs, values wider than one pass", 40, 72, 2, 301, 2, 1, 1, GGML_TYPE_F16, false, 1, 0.2f, 0.0f, 0.0f, 0, 0.0f, 8},
    {"one query row, f32 keys in the shortest runs", 24, 24, 1, 130, 2, 2, 1, GGML_TYPE_F32, false, 1, 0.3f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"one query row, f32 keys, grouped heads", 64, 64, 1, 300, 6, 3, 2, GGML_TYPE_F32, false, 1, 0.125f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"one query row, f16 keys", 40, 40, 1, 70, 4, 4, 1, GGML_TYPE_F16, false, 1, 0.2f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"one query row, f32 values of a partial column block", 24, 24, 1, 33, 2, 2, 1, GGML_TYPE_F32, false, 1, 0.2f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"one query row, q8_0 keys, wider values, softcap", 32, 64, 1, 45, 2, 1, 1, GGML_TYPE_Q8_0, false, 1, 0.3f, 0.0f, 3.0f, 0, 0.0f, 0},
    {"ALiBi", 16, 16, 6, 12, 5, 5, 1, GGML_TYPE_F32, true, 1, 0.25f, 8.0f, 0.0f, 0, 0.0f, 0},
    {"logit softcap", 16, 24, 6, 12, 2, 1, 1, GGML_TYPE_F32, true, 1, 0.5f, 0.0f, 3.0f, 0, 0.0f, 0},
    {"query blocks of several row groups, keys past one tile", 64, 64, 30, 300, 2, 2, 1, GGML_TYPE_F16, true, 1,
     0.125f, 0.0f, 0.0f, 0, 0.0f, 0},
    // Past one block of query rows and one tile of keys, neither a whole multiple; scores spread wide enough
    // that later tiles raise a row's maximum far and most weights underflow.
    {"two query blocks, keys past one tile, sharp scores", 64, 64, 50, 530, 2, 1, 1, GGML_TYPE_F16, true, 1, 4.0f,
     0.0f, 0.0f, 0, 0.0f, 0},
    // Up to four query rows: the decoding path, straight from the key and value rows.
    {"decoding: f32 grouped heads", 64, 64, 1, 37, 4, 2, 1, GGML_TYPE_F32, false, 1, 0.125f, 0.0f, 0.0f, 0, 0.0f, 0},
    {"decoding: q8_0, wider values, last row masked", 32, 64, 2, 70, 2, 1, 2, GGML_TYPE_Q8_0, true, 2, 0.3f, 0.0f,
     0.0f, 0, 0.0f, 0},
    {"decoding: ALiBi", 16, 16, 3, 12, 5, 5, 1, GGML_TYPE_F32, true, 1, 0.25f, 8.0f, 0.0f, 0, 0.0f, 0},
    {"decoding: softcap, keys past one tile", 16, 24, 4, 130, 2, 1, 1, GGML_TYPE_F16, true, 1, 0.5f, 0.0f, 3.0f, 0, 0.0f, 0},
    // Whole key tiles hidden from the first block of query rows, and the first tile from the second block, whose
    // rows see nothing until a later tile.
    {"banded mask with ALiBi, keys past two tiles", 64, 64, 60, 1100, 4, 2, 1, GGML_TYPE_F16, true, 1, 0.125f, 8.0f,
     0.0f, 150, 0.0f, 0},
    // Scores hundreds of powers of two apart inside a tile and across tiles: a later tile's maximum leaves the
    // earlier weights at zero, or the later weights are zero.
    {"scores far apart, keys past two tiles", 32, 32, 20, 1100, 2, 1, 1, GGML_TYPE_F32, true, 1, 0.125f, 0.0f, 0.0f,
     0, 200.0f, 0},
    // No mask: whole tiles take their row maxima from the score kernel.
    {"no mask, two query blocks, keys past one tile", 64, 64, 50, 530, 2, 1, 1, GGML_TYPE_F16, false, 1, 40.0f, 0.0f,
     0.0f, 0, 0.0f, 0},
    {"softcap over keys past one tile", 32, 32, 13, 600, 2, 2, 1, GGML_TYPE_F16, true, 1, 0.5f, 0.0f, 5.0f, 0, 0.0f, 0},
    // Decoding from rows that lie apart, as in a cache of several heads; key counts short of, or past, a whole
    // group of rows in flight; head widths not a whole number of vectors; values wider than one pass.
    {"decoding: f16 strided rows, partial row group and vector", 40, 24, 3, 21, 4, 2, 1, GGML_TYPE_F16, true, 1, 0.2f,
     0.0f, 0.0f, 0, 0.0f, 24},
    {"decoding: f32 strided rows, fewer keys than a group, ALiBi", 24, 40, 2, 5, 3, 3, 1, GGML_TYPE_F32, true, 3,
     0.25f, 8.0f, 0.0f, 0, 0.0f, 8},
    {"decoding: f16 softcap with ALiBi", 64, 64, 2, 33, 2, 1, 1, GGML_TYPE_F16, true, 1, 0.5f, 8.0f, 3.0f, 0, 0.0f, 0},
    {"decoding: f16 values wider than one pass, keys past one block", 72, 150, 4, 130, 2, 2, 1, GGML_TYPE_F16, false,
     1, 0.125f, 0.0f, 0.0f, 0, 0.0f, 64},
    {"decoding: f32 values wider than one pass", 17, 200, 1, 67, 1, 1, 1, GGML_TYPE_F32, false, 1, 0.3f, 0.0f, 0.0f,
     0, 0.0f, 0},
    {"decoding: q8_0 heads of 128, grouped, rows a block apart, keys past a group", 128, 128, 2, 203, 4, 2, 1,
     GGML_TYPE_Q8_0, true, 1, 0.1f, 0.0f, 0.0f, 0, 0.0f, 1},
    // Whisper's cross attention and a short self-attention cache over q8_0: several heads, keys past the last whole
    // group of rows, and a tail the mask hides inside the last 64 keys read.
    {"decoding: q8_0 heads of 64 over 1500 keys, the last hidden", 64, 64, 2, 1500, 6, 6, 1, GGML_TYPE_Q8_0, true, 1,
     0.5f, 0.0f, 0.0f, 0, 0.0f, 0, 470},
    {"decoding: q8_0 heads of 64 over 1500 keys, grouped", 64, 64, 1, 1500, 8, 4, 1, GGML_TYPE_Q8_0, false, 1, 0.5f,
     0.0f, 0.0f, 0, 0.0f, 0},
    {"decoding: q8_0 heads of 64 over 64 keys", 64, 64, 1, 64, 6, 6, 1, GGML_TYPE_Q8_0, false, 1, 0.5f, 0.0f, 0.0f, 0,
     0.0f, 0},
    // Query heads that read one key-value head together: seven on each (calls of four, two and one), and a mask
    // with rows of its own per head, whose heads go one at a time.
    {"decoding: seven query heads on each q8_0 head of 128, the last keys hidden", 128, 128, 1, 300, 14, 2, 1,
     GGML_TYPE_Q8_0, true, 1, 0.1f, 0.0f, 0.0f, 0, 0.0f, 0, 70},
    {"decoding: grouped f16 heads, a mask row per head", 64, 64, 2, 90, 4, 2, 1, GGML_TYPE_F16, true, 4, 0.125f, 0.0f,
     0.0f, 0, 2.0f, 0},
};

TEST(FlashAttnExt, MatchesTheReference) {
    for (const FlashCase & c : FLASH_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g(64u << 20, 3);
        ggml_tensor * q = g.random(GGML_TYPE_F32, {c.D, c.Nq, c.H, c.B});
        ggml_tensor * k = c.row_pad > 0 ? g.padded_rows(c.kv, {c.D, c.Nk, c.Hkv, c.B}, c.row_pad)
                                        : g.random(c.kv, {c.D, c.Nk, c.Hkv, c.B});
        ggml_tensor * v = c.row_pad > 0 ? g.padded_rows(c.kv, {c.Dv, c.Nk, c.Hkv, c.B}, c.row_pad)
                                        : g.random(c.kv, {c.Dv, c.Nk, c.Hkv, c.B});
        ggml_tensor * mask = nullptr;
        if (c.mask) {
            const int64_t padded = (c.Nq + 7) / 8 * 8;
            mask = g.random(GGML_TYPE_F16, {c.Nk, padded, c.mask_heads, 1}, 2.0f);
            auto * m = (ggml_fp16_t *)mask->data;
            for (int64_t r = 0; r < padded * c.mask_heads; ++r) {
                m[r * c.Nk + (r * 7) % c.Nk] = ggml_fp32_to_fp16(-INFINITY);
            }
            for (int64_t r = 0; c.band > 0 && r < padded * c.mask_heads; ++r) {
                const int64_t centre = r % padded * c.Nk / c.Nq;
                for (int64_t j = 0; j < c.Nk; ++j) {
                    if (std::abs(j - centre) >= c.band) {
                        m[r * c.Nk + j] = ggml_fp32_to_fp16(-INFINITY);
                    }
                }
            }
            for (int64_t r = 0; c.jump != 0.0f && r < padded * c.mask_heads; ++r) {
                for (int64_t j = r % 2 == 0 ? c.Nk / 2 : 0; j < (r % 2 == 0 ? c.Nk : c.Nk / 2); ++j) {
                    m[r * c.Nk + j] = ggml_fp32_to_fp16(ggml_fp16_to_fp32(m[r * c.Nk + j]) + c.jump);
                }
            }
            for (int64_t r = 0; r < padded * c.mask_heads; ++r) {
                for (int64_t j = c.Nk - c.hidden; j < c.Nk; ++j) {
                    m[r * c.Nk + j] = ggml_fp32_to_fp16(-INFINITY);
                }
            }
            // One query row sees no key at all.
            for (int64_t j = 0; j < c.Nk; ++j) {
                m[(c.Nq - 1) * c.Nk + j] = ggml_fp32_to_fp16(-INFINITY);
            }
        }
        ggml_tensor * out = ggml_flash_attn_ext(g.ctx(), q, k, v, mask, c.scale, c.max_bias, c.softcap);
        ASSERT_NE(out, nullptr);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        ASSERT_TRUE(g.compute(out));
        ASSERT_TRUE(same_dims(out, {c.Dv, c.H, c.Nq, c.B}));
        const std::vector<double> kv = values(k), vv = values(v);
        // Large scales carry the products' rounding into the weights.
        const double tol = 2e-5 * std::max(1.0f, c.scale / 4.0f);
        for (int64_t b = 0; b < c.B; ++b) {
            for (int64_t h = 0; h < c.H; ++h) {
                const int64_t hk = h / (c.H / c.Hkv);
                for (int64_t i = 0; i < c.Nq; ++i) {
                    std::vector<double> s((size_t)c.Nk);
                    for (int64_t j = 0; j < c.Nk; ++j) {
                        double dot = 0;
                        for (int64_t d = 0; d < c.D; ++d) {
                            dot += at(q, d, i, h, b) * kv[(size_t)(((b * c.Hkv + hk) * c.Nk + j) * c.D + d)];
                        }
                        double x = dot * c.scale;
                        if (c.softcap != 0.0f) {
                            x = c.softcap * std::tanh(x / c.softcap);
                        }
                        if (mask) {
                            x += alibi(c.max_bias, h, c.H) * at(mask, j, i, h % c.mask_heads, 0);
                        }
                        s[(size_t)j] = x;
                    }
                    const std::vector<double> want = attend(
                        s, [&](int64_t j, int64_t d) { return vv[(size_t)(((b * c.Hkv + hk) * c.Nk + j) * c.Dv + d)]; },
                        c.Dv);
                    for (int64_t d = 0; d < c.Dv; ++d) {
                        ASSERT_NEAR(at(out, d, h, i, b), want[(size_t)d], tol)
                            << "d " << d << " head " << h << " query " << i << " batch " << b;
                    }
                }
            }
        }
    }
}

// A decoding row's bits are its own: the same alone in its node on one thread as beside three other rows
// spread over three threads, for f16 and f32 caches with strided rows and a mask.
TEST(FlashAttnExt, DecodingRowsDoNotDependOnTheirNeighboursOrThreads) {
    for (enum ggml_type kv : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        SCOPED_TRACE(ggml_type_name(kv));
        OpGraph g(16u << 20, 5);
        const int64_t D = 64, Nq = 4, Nk = 45, H = 2;
        ggml_tensor * q = g.random(GGML_TYPE_F32, {D, Nq, H, 1});
        ggml_tensor * k = g.padded_rows(kv, {D, Nk, H, 1}, 8);
        ggml_tensor * v = g.padded_rows(kv, {D, Nk, H, 1}, 8);
        ggml_tensor * mask = g.random(GGML_TYPE_F16, {Nk, 8, 1, 1});
        ggml_tensor * all = ggml_flash_attn_ext(g.ctx(), q, k, v, mask, 0.125f, 0.0f, 0.0f);
        ASSERT_TRUE(g.compute(all, 3));
        for (int64_t i = 0; i < Nq; ++i) {
            ggml_tensor * qi = ggml_view_4d(g.ctx(), q, D, 1, H, 1, q->nb[1], q->nb[2], q->nb[3], (size_t)i * q->nb[1]);
            ggml_tensor * mi = ggml_view_4d(g.ctx(), mask, Nk, 1, 1, 1, mask->nb[1], mask->nb[2], mask->nb[3],
                                            (size_t)i * mask->nb[1]);
            ggml_tensor * one = ggml_flash_attn_ext(g.ctx(), qi, k, v, mi, 0.125f, 0.0f, 0.0f);
            ASSERT_TRUE(g.compute(one, 1));
            for (int64_t h = 0; h < H; ++h) {
                const auto * want = (const char *)all->data + i * all->nb[2] + h * all->nb[1];
                const auto * got = (const char *)one->data + h * one->nb[1];
                EXPECT_EQ(std::memcmp(want, got, (size_t)D * sizeof(float)), 0) << "query " << i << " head " << h;
            }
        }
    }
}

// A decoding node whose rows are cut between tasks (fewer rows than tasks, many keys) matches one thread within
// f32 rounding of sums over thousands of keys (outputs are weighted means of values within 1), and gives the same bits on every run at one thread count: key counts that fill no
// whole task span nor key group, rows cut into several pieces, heads of 36 and 64, f16 and f32 caches, a mask
// that hides the last keys, and one that lifts a few keys far above the rest (a piece's maximum must reach
// the combine).
TEST(FlashAttnExt, DecodingRowsCutBetweenTasksMatchOneThread) {
    struct Case {
        const char * what;
        int64_t D, Nk, H, Hkv;
        enum ggml_type kv;
        int64_t hidden; // keys at the end the mask hides
        float lift;     // added to the mask of keys 900..909
    };
    const Case cases[] = {
        {"Whisper tiny's cross attention", 64, 1500, 6, 6, GGML_TYPE_F16, 0, 0.0f},
        {"two heads of 36, f32, keys past a group", 36, 1003, 2, 2, GGML_TYPE_F32, 0, 0.0f},
        {"eight heads of 36, the last keys hidden", 36, 4500, 8, 8, GGML_TYPE_F16, 500, 0.0f},
        {"three heads, a few keys far above the rest", 64, 1201, 3, 3, GGML_TYPE_F16, 0, 12.0f},
        {"two q8_0 heads of 128, the last keys hidden", 128, 1100, 2, 2, GGML_TYPE_Q8_0, 300, 0.0f},
        // A Qwen-style step: head pairs on each key-value head, cut into pieces that hold both heads of a pair.
        {"sixteen q8_0 heads of 128 on eight, the last keys hidden", 128, 1100, 16, 8, GGML_TYPE_Q8_0, 300, 0.0f},
        {"seven f16 heads on one, a few keys far above the rest", 64, 1201, 7, 1, GGML_TYPE_F16, 0, 12.0f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        OpGraph g(32u << 20, 11);
        ggml_tensor * q = g.random(GGML_TYPE_F32, {c.D, 1, c.H, 1});
        ggml_tensor * k = g.random(c.kv, {c.D, c.Nk, c.Hkv, 1});
        ggml_tensor * v = g.random(c.kv, {c.D, c.Nk, c.Hkv, 1});
        ggml_tensor * mask = g.random(GGML_TYPE_F16, {c.Nk, 8, 1, 1});
        auto * m = (ggml_fp16_t *)mask->data;
        for (int64_t j = c.Nk - c.hidden; j < c.Nk; ++j) {
            m[j] = ggml_fp32_to_fp16(-INFINITY);
        }
        for (int64_t j = 900; j < 910; ++j) {
            m[j] = ggml_fp32_to_fp16(ggml_fp16_to_fp32(m[j]) + c.lift);
        }
        ggml_tensor * out = ggml_flash_attn_ext(g.ctx(), q, k, v, mask, 0.17f, 0.0f, 0.0f);
        ASSERT_TRUE(g.compute(out, 1));
        const std::vector<float> one((const float *)out->data, (const float *)out->data + ggml_nelements(out));
        for (int threads : {2, 3, 5, 8}) {
            SCOPED_TRACE(threads);
            std::vector<char> first;
            for (int run = 0; run < 2; ++run) {
                std::memset(out->data, 0, ggml_nbytes(out));
                ASSERT_TRUE(g.compute(out, threads));
                if (run == 0) {
                    first.assign((const char *)out->data, (const char *)out->data + ggml_nbytes(out));
                    for (size_t i = 0; i < one.size(); ++i) {
                        ASSERT_NEAR(((const float *)out->data)[i], one[i], 4e-6f) << "element " << i;
                    }
                } else {
                    EXPECT_EQ(std::memcmp(first.data(), out->data, first.size()), 0);
                }
            }
        }
    }
}

// A decoding row over a fixed-capacity cache reads the keys up to the 64-key group of the last one its mask
// shows: rows past it, here NaN, change no bit of the result.
TEST(FlashAttnExt, DecodingRowsReadNoCacheRowPastTheirMask) {
    for (enum ggml_type kv : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        SCOPED_TRACE(ggml_type_name(kv));
        OpGraph g(8u << 20, 9);
        const int64_t D = 64, Nq = 2, Nk = 200, H = 2, shown[Nq] = {70, 131}, read = 192;
        ggml_tensor * q = g.random(GGML_TYPE_F32, {D, Nq, H, 1});
        ggml_tensor * k = g.random(kv, {D, Nk, H, 1});
        ggml_tensor * v = g.random(kv, {D, Nk, H, 1});
        ggml_tensor * mask = g.random(GGML_TYPE_F16, {Nk, 8, 1, 1});
        auto * m = (ggml_fp16_t *)mask->data;
        for (int64_t i = 0; i < Nq; ++i) {
            for (int64_t j = shown[i]; j < Nk; ++j) {
                m[i * Nk + j] = ggml_fp32_to_fp16(-INFINITY);
            }
        }
        ggml_tensor * out = ggml_flash_attn_ext(g.ctx(), q, k, v, mask, 0.125f, 0.0f, 0.0f);
        ASSERT_TRUE(g.compute(out, 1));
        const std::vector<char> clean((const char *)out->data, (const char *)out->data + ggml_nbytes(out));
        for (ggml_tensor * t : {k, v}) {
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t j = read; j < Nk; ++j) {
                    for (int64_t d = 0; d < D; ++d) {
                        const size_t at_row = (size_t)((h * Nk + j) * D + d);
                        if (kv == GGML_TYPE_F16) {
                            ((ggml_fp16_t *)t->data)[at_row] = ggml_fp32_to_fp16(NAN);
                        } else {
                            ((float *)t->data)[at_row] = NAN;
                        }
                    }
                }
            }
        }
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            std::memset(out->data, 0, ggml_nbytes(out));
            ASSERT_TRUE(g.compute(out, threads));
            EXPECT_EQ(std::memcmp(clean.data(), out->data, clean.size()), 0);
        }
    }
}

struct NanQueryCase {
    const char * what;
    int64_t Nq, Nk;
    int threads;
    bool hidden; // the mask hides every key from the row with the NaN
};

const NanQueryCase NAN_QUERY_CASES[] = {
    {"decoding, one query row", 1, 40, 3, false},
    {"decoding, the row cut between tasks", 1, 3000, 8, false},
    {"decoding, several query rows", 3, 70, 3, false},
    {"decoding, several query rows, the row hidden", 3, 70, 3, true},
    {"a block of query rows over two key tiles", 9, 600, 3, false},
    {"a block of query rows, the row hidden", 9, 600, 3, true},
};

// A NaN in a query row makes every score of that row NaN: NaN masks no key, so the row's output is NaN
// throughout (not the zeros of a row that sees no key) and no other row's is. A row the mask hides every
// key from gives zeros, NaN or not.
TEST(FlashAttnExt, ANaNQueryRowGivesThatRowNaNUnlessTheMaskHidesEveryKey) {
    for (const NanQueryCase & c : NAN_QUERY_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g(8u << 20, 5);
        const int64_t D = 64, H = 2, sick = c.Nq / 2;
        ggml_tensor * q = g.random(GGML_TYPE_F32, {D, c.Nq, H, 1});
        ggml_tensor * k = g.random(GGML_TYPE_F16, {D, c.Nk, H, 1});
        ggml_tensor * v = g.random(GGML_TYPE_F16, {D, c.Nk, H, 1});
        ggml_tensor * mask = g.random(GGML_TYPE_F16, {c.Nk, c.Nq, 1, 1});
        for (int64_t j = 0; c.hidden && j < c.Nk; ++j) {
            ((ggml_fp16_t *)mask->data)[sick * c.Nk + j] = ggml_fp32_to_fp16(-INFINITY);
        }
        ((float *)q->data)[(size_t)(sick * D + 7)] = NAN; // head 0
        ggml_tensor * out = ggml_flash_attn_ext(g.ctx(), q, k, v, mask, 0.125f, 0.0f, 0.0f);
        ASSERT_TRUE(g.compute(out, c.threads));
        for (int64_t iq = 0; iq < c.Nq; ++iq) {
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t d = 0; d < D; ++d) {
                    const double got = at(out, d, h, iq, 0);
                    EXPECT_EQ(std::isnan(got), iq == sick && h == 0 && !c.hidden) << "row " << iq << " head " << h;
                    if (iq == sick && c.hidden) {
                        EXPECT_EQ(got, 0.0) << "head " << h;
                    }
                }
            }
        }
    }
}

// A NaN in one head's key row makes that head's decoding output NaN throughout (a written row, not one left as
// it was) and no other head's.
TEST(FlashAttnExt, DecodingCarriesANaNKeyToItsHeadOnly) {
    for (enum ggml_type kv : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        SCOPED_TRACE(ggml_type_name(kv));
        OpGraph g(4u << 20, 7);
        const int64_t D = 64, Nk = 40, H = 4, sick = 2;
        ggml_tensor * q = g.random(GGML_TYPE_F32, {D, 1, H, 1});
        ggml_tensor * k = g.random(kv, {D, Nk, H, 1});
        ggml_tensor * v = g.random(kv, {D, Nk, H, 1});
        const size_t at_nan = (size_t)((sick * Nk + 5) * D + 3);
        if (kv == GGML_TYPE_F16) {
            ((ggml_fp16_t *)k->data)[at_nan] = ggml_fp32_to_fp16(NAN);
        } else {
            ((float *)k->data)[at_nan] = NAN;
        }
        ggml_tensor * out = ggml_flash_attn_ext(g.ctx(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            ASSERT_TRUE(g.compute(out, threads));
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t d = 0; d < D; ++d) {
                    EXPECT_EQ(std::isnan(at(out, d, h, 0, 0)), h == sick) << "head " << h << " d " << d;
                }
            }
            std::memset(out->data, 0, ggml_nbytes(out)); // a row the next run leaves unwritten stays zero
        }
    }
}

TEST(FlashAttnExt, RefusesMismatchedOperands) {
    OpGraph g;
    ggml_tensor * q = g.random(GGML_TYPE_F32, {32, 4, 4, 1});
    ggml_tensor * k = g.random(GGML_TYPE_F16, {32, 8, 2, 1});
    ggml_tensor * v = g.random(GGML_TYPE_F16, {32, 8, 2, 1});
    EXPECT_NE(ggml_flash_attn_ext(g.ctx(), q, k, v, nullptr, 1.0f, 0.0f, 0.0f), nullptr);
    EXPECT_EQ(ggml_flash_attn_ext(g.ctx(), q, k, g.random(GGML_TYPE_F32, {32, 8, 2, 1}), nullptr, 1.0f, 0.0f, 0.0f),
              nullptr)
        << "k and v types differ";
    EXPECT_EQ(ggml_flash_attn_ext(g.ctx(), q, k, g.random(GGML_TYPE_F16, {32, 8, 4, 1}), nullptr, 1.0f, 0.0f, 0.0f),
              nullptr)
        << "k and v head counts differ";
    EXPECT_EQ(ggml_flash_attn_ext(g.ctx(), q, g.random(GGML_TYPE_F16, {32, 8, 3, 1}),
                                  g.random(GGML_TYPE_F16, {32, 8, 3, 1}), nullptr, 1.0f, 0.0f, 0.0f),
              nullptr)
        << "query heads not a multiple of key heads";
    EXPECT_EQ(ggml_flash_attn_ext(g.ctx(), q, k, v, nullptr, 1.0f, 2.0f, 0.0f), nullptr) << "ALiBi needs a mask";
    EXPECT_EQ(ggml_flash_attn_ext(g.ctx(), q, k, v, g.random(GGML_TYPE_F32, {8, 4, 1, 1}), 1.0f, 0.0f, 0.0f),
              nullptr)
        << "mask must be f16";
}

struct RelPosCase {
    const char * what;
    int64_t D, Dv, Nq, Nk, H, Hkv;
    int mask; // 0 none, 1 key mask [Nk, 1, 1], 2 per head [Nk, Nq, H]
};

const RelPosCase REL_POS_CASES[] = {
    {"self attention without mask", 16, 16, 11, 11, 2, 2, 0},
    {"key mask broadcast over queries and heads", 24, 24, 13, 13, 3, 3, 1},
    {"longer keys than queries, mask per head", 16, 32, 5, 70, 2, 2, 2},
    {"grouped heads", 8, 8, 6, 9, 4, 2, 1},
    {"keys past one tile without mask", 16, 16, 7, 520, 2, 2, 0},
    {"queries past one block, a short last row group", 16, 16, 53, 40, 4, 2, 1},
};

ggml_tensor * rel_pos_mask(OpGraph & g, const RelPosCase & c) {
    if (c.mask == 0) {
        return nullptr;
    }
    ggml_tensor * m = c.mask == 1 ? g.random(GGML_TYPE_F32, {c.Nk, 1, 1, 1}) : g.random(GGML_TYPE_F32, {c.Nk, c.Nq, c.H, 1});
    for (int64_t r = 0; r < ggml_nrows(m); ++r) {
        ((float *)m->data)[r * c.Nk + (3 * r + 1) % c.Nk] = -INFINITY;
    }
    return m;
}

// The decomposed block: scores = (k . q_u + shifted(r . q_v)) * scale (+ mask), softmax, times v;
// result [Dv, H, Nq] like the fused op.
ggml_tensor * decomposed(ggml_context * ctx, ggml_tensor * q_u, ggml_tensor * q_v, ggml_tensor * k, ggml_tensor * r,
                         ggml_tensor * v, ggml_tensor * mask, float scale) {
    const int64_t nq = q_u->ne[1], nk = k->ne[1];
    ggml_tensor * ac = ggml_mul_mat(ctx, k, q_u);  // [Nk, Nq, H]
    ggml_tensor * raw = ggml_mul_mat(ctx, r, q_v); // [Nq + Nk - 1, Nq, H]
    ggml_tensor * bd = ggml_view_3d(ctx, raw, nk, nq, raw->ne[2], raw->nb[1] - sizeof(float), raw->nb[2],
                                    (size_t)(nq - 1) * sizeof(float));
    ggml_tensor * scores = ggml_scale(ctx, ggml_add(ctx, ac, bd), scale);
    if (mask) {
        scores = ggml_add(ctx, scores, mask);
    }
    ggml_tensor * p = ggml_soft_max(ctx, scores);
    ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, v));                      // [Nk, Dv, Hkv]
    ggml_tensor * ctx_heads = ggml_mul_mat(ctx, vt, p);                              // [Dv, Nq, H]
    return ggml_cont(ctx, ggml_permute(ctx, ctx_heads, 0, 2, 1, 3));                 // [Dv, H, Nq]
}

TEST(FlashAttnRelPos, MatchesTheReferenceAndTheDecomposedBlock) {
    for (const RelPosCase & c : REL_POS_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g(64u << 20, 5);
        ggml_tensor * q_u = g.random(GGML_TYPE_F32, {c.D, c.Nq, c.H, 1});
        ggml_tensor * q_v = g.random(GGML_TYPE_F32, {c.D, c.Nq, c.H, 1});
        ggml_tensor * k = g.random(GGML_TYPE_F32, {c.D, c.Nk, c.Hkv, 1});
        ggml_tensor * r = g.random(GGML_TYPE_F32, {c.D, c.Nq + c.Nk - 1, c.Hkv, 1});
        ggml_tensor * v = g.random(GGML_TYPE_F32, {c.Dv, c.Nk, c.Hkv, 1});
        ggml_tensor * mask = rel_pos_mask(g, c);
        const float scale = 1.0f / std::sqrt((float)c.D);
        ggml_tensor * fused = ggml_flash_attn_rel_pos(g.ctx(), q_u, q_v, k, r, v, mask, scale);
        ggml_tensor * split = decomposed(g.ctx(), q_u, q_v, k, r, v, mask, scale);
        ASSERT_TRUE(g.compute(fused));
        ASSERT_TRUE(g.compute(split));
        ASSERT_TRUE(same_dims(fused, {c.Dv, c.H, c.Nq, 1}));
        ASSERT_TRUE(same_dims(split, {c.Dv, c.H, c.Nq, 1}));
        expect_matches(fused, [&](int64_t d, int64_t h, int64_t i, int64_t) { return at(split, d, h, i); }, 2e-5);
        const int64_t group = c.H / c.Hkv;
        for (int64_t h = 0; h < c.H; ++h) {
            for (int64_t i = 0; i < c.Nq; ++i) {
                std::vector<double> s((size_t)c.Nk);
                for (int64_t j = 0; j < c.Nk; ++j) {
                    double ac = 0, bd = 0;
                    for (int64_t d = 0; d < c.D; ++d) {
                        ac += at(q_u, d, i, h) * at(k, d, j, h / group);
                        bd += at(q_v, d, i, h) * at(r, d, c.Nq - 1 - i + j, h / group);
                    }
                    s[(size_t)j] = (ac + bd) * scale +
                                   (mask ? at(mask, j, i % mask->ne[1], h % mask->ne[2]) : 0.0);
                }
                const std::vector<double> want =
                    attend(s, [&](int64_t j, int64_t d) { return at(v, d, j, h / group); }, c.Dv);
                for (int64_t d = 0; d < c.Dv; ++d) {
                    ASSERT_NEAR(at(fused, d, h, i), want[(size_t)d], 2e-5) << "d " << d << " head " << h << " query " << i;
                }
            }
        }
    }
}

TEST(FlashAttnRelPos, RefusesAWrongRelativeLengthAndF16Masks) {
    OpGraph g;
    ggml_tensor * q = g.random(GGML_TYPE_F32, {8, 10, 2, 1});
    ggml_tensor * k = g.random(GGML_TYPE_F32, {8, 10, 2, 1});
    ggml_tensor * v = g.random(GGML_TYPE_F32, {8, 10, 2, 1});
    EXPECT_NE(ggml_flash_attn_rel_pos(g.ctx(), q, q, k, g.random(GGML_TYPE_F32, {8, 19, 2, 1}), v, nullptr, 1.0f),
              nullptr);
    EXPECT_EQ(ggml_flash_attn_rel_pos(g.ctx(), q, q, k, g.random(GGML_TYPE_F32, {8, 20, 2, 1}), v, nullptr, 1.0f),
              nullptr);
    EXPECT_EQ(ggml_flash_attn_rel_pos(g.ctx(), q, q, k, g.random(GGML_TYPE_F32, {8, 19, 2, 1}), v,
                                      g.random(GGML_TYPE_F16, {10, 10, 1, 1}), 1.0f),
              nullptr);
    EXPECT_EQ(ggml_flash_attn_rel_pos(g.ctx(), q, q, k, g.random(GGML_TYPE_F32, {8, 19, 2, 1}), v,
                                      g.random(GGML_TYPE_F32, {9, 10, 1, 1}), 1.0f),
              nullptr)
        << "mask shorter than the keys";
}

} // namespace
