// Fused attention: flash_attn_ext and the relative-position form. Keys and values are converted once
// per node into the work buffer, the keys transposed into panels of `width` keys that lie whole in
// memory; a block of query rows of one head then goes through the keys in tiles with an online softmax,
// so no full score matrix ever exists. Conversion units and query blocks are handed out from one count
// to whichever thread asks: a block waits only for its own head's conversion, not for all threads. A few
// query rows (a decode step) read the key and value rows in place instead.
#include "../cpu-impl.h"
#include "../simd/kernels.h"
#include "../threadpool.h"
#include "alibi.h"
#include "tensor_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace ggml_cpu {

namespace {

constexpr int64_t KEY_TILE = 512; // keys per softmax step: its bookkeeping spread over more products
constexpr int64_t QUERY_BLOCK = 8 * GEMM_ROWS;
constexpr int64_t L1_KEYS = 64; // keys (and their values) that the query block's row groups share from L1
constexpr int64_t REL_ROWS = 256;   // relative positions per conversion unit
constexpr size_t LINE = 64;

int64_t round_up(int64_t n, int64_t m) {
    return (n + m - 1) / m * m;
}

struct Attn {
    bool rel_pos;
    const struct ggml_tensor *q, *q_v, *k, *r, *v, *mask, *dst;
    int64_t D, Dv, Nq, Nk, H, Hkv, B;
    int64_t nk_pad, dv_pad, r_pad; // padded key count, value width and relative positions
    int64_t width;                 // keys per panel of the transposed keys
    float scale, max_bias, softcap;

    size_t kt_floats() const { return (size_t)(D * nk_pad); }
    size_t v_floats() const { return (size_t)(nk_pad * dv_pad); }
    size_t rt_floats() const { return rel_pos ? (size_t)(D * r_pad) : 0; }
    size_t head_floats() const { return kt_floats() + v_floats() + rt_floats(); }
};

Attn attn_of(const struct ggml_tensor * dst, int width) {
    Attn a{};
    a.rel_pos = dst->op == GGML_OP_FLASH_ATTN_REL_POS;
    a.dst = dst;
    a.q = dst->src[0];
    if (a.rel_pos) {
        a.q_v = dst->src[1];
        a.k = dst->src[2];
        a.r = dst->src[3];
        a.v = dst->src[4];
        a.mask = dst->src[5];
        std::memcpy(&a.scale, &dst->op_params[0], sizeof(float));
    } else {
        a.k = dst->src[1];
        a.v = dst->src[2];
        a.mask = dst->src[3];
        std::memcpy(&a.scale, &dst->op_params[0], sizeof(float));
        std::memcpy(&a.max_bias, &dst->op_params[1], sizeof(float));
        std::memcpy(&a.softcap, &dst->op_params[2], sizeof(float));
    }
    a.D = a.q->ne[0];
    a.Dv = a.v->ne[0];
    a.Nq = a.q->ne[1];
    a.Nk = a.k->ne[1];
    a.H = a.q->ne[2];
    a.Hkv = a.k->ne[2];
    a.B = a.q->ne[3];
    a.width = width;
    a.nk_pad = round_up(a.Nk, width);
    // Values in whole vectors, not whole panels: a head of 36 pads to 40 on eight lanes, not to 48.
    a.dv_pad = round_up(a.Dv, width / 2);
    // A row group's relative scores read one window of up to width positions past the last row's.
    a.r_pad = round_up(a.Nq + a.nk_pad - 1, width) + width;
    return a;
}

// The thread's scratch through an opaque call: a thread_local named in the loops has its address looked up
// again after every kernel call.
template <typename T> [[gnu::noinline]] T & thread_scratch() {
    thread_local T scratch;
    return scratch;
}

// One row of keys or values as f32.
void load_kv_row(const struct ggml_tensor * t, const char * src, float * out) {
    switch (t->type) {
    case GGML_TYPE_F32:
        std::memcpy(out, src, (size_t)t->ne[0] * sizeof(float));
        break;
    case GGML_TYPE_F16:
        kernels().fp16_to_fp32((const ggml_fp16_t *)src, out, t->ne[0]);
        break;
    default:
        ggml_get_type_traits(t->type)->to_float(src, out, t->ne[0]);
        break;
    }
}

int64_t kv_heads(const Attn & a) {
    return a.Hkv * a.k->ne[3];
}

// Conversion units of one kv head: its key panels, then its relative embeddings in runs of REL_ROWS.
int64_t head_units(const Attn & a) {
    return a.nk_pad / a.width + (a.rel_pos ? (a.r_pad + REL_ROWS - 1) / REL_ROWS : 0);
}

// The start of the work buffer: the count of handed-out units, then per kv head the count of its
// converted units, a line each; the heads' converted keys and values follow.
struct Counts {
    std::atomic<int64_t> & taken;
    Signal * converted; // LINE apart
};

Counts counts_of(void * wdata) {
    return {*(std::atomic<int64_t> *)wdata, (Signal *)((char *)wdata + LINE)};
}

Signal & converted(const Counts & c, int64_t hb) {
    return *(Signal *)((char *)c.converted + hb * (int64_t)LINE);
}

size_t counts_bytes(const Attn & a) {
    return LINE * (size_t)(1 + kv_heads(a));
}

struct PanelRows {
    std::vector<float> rows;
};

// Converts unit u of kv head hb into the work buffer: a panel of `width` keys (transposed, their rows
// through the kernel set's register transposes) with their values, or a run of relative embeddings.
void convert_unit(const Attn & a, float * work, int64_t hb, int64_t u) {
    const KernelTable & k = kernels();
    const int64_t panels = a.nk_pad / a.width;
    float * head = work + hb * a.head_floats();
    if (u >= panels) {
        float * rt = head + a.kt_floats() + a.v_floats();
        const int64_t p0 = (u - panels) * REL_ROWS, p1 = std::min(p0 + REL_ROWS, a.r_pad);
        const int64_t p_end = std::clamp(a.r->ne[1], p0, p1);
        // Through the register transposes: element by element, the stores a row apart missed cache each time,
        // and the conversion took an eighth of the node on one thread.
        if (p_end > p0) {
            k.transpose_32((const uint32_t *)row_at(a.r, p0, hb % a.Hkv, hb / a.Hkv), (int64_t)(a.r->nb[1] / 4),
                           p_end - p0, a.D, (uint32_t *)(rt + p0), a.r_pad);
        }
        for (int64_t d = 0; p_end < p1 && d < a.D; ++d) {
            std::fill(rt + d * a.r_pad + p_end, rt + d * a.r_pad + p1, 0.0f);
        }
        return;
    }
    std::vector<float> & rows = thread_scratch<PanelRows>().rows;
    rows.resize((size_t)(a.width * a.D));
    const float * row_ptrs[MAX_WIDTH];
    for (int64_t i = 0; i < a.width; ++i) {
        const int64_t j = u * a.width + i;
        float * row = rows.data() + i * a.D;
        float * v = head + a.kt_floats() + j * a.dv_pad;
        row_ptrs[i] = row;
        if (j >= a.Nk) {
            std::fill(row, row + a.D, 0.0f);
            std::memset(v, 0, (size_t)a.dv_pad * sizeof(float));
            continue;
        }
        const char * key = row_at(a.k, j, hb % a.Hkv, hb / a.Hkv);
        if (a.k->type == GGML_TYPE_F32) {
            row_ptrs[i] = (const float *)key;
        } else {
            load_kv_row(a.k, key, row);
        }
        load_kv_row(a.v, row_at(a.v, j, hb % a.Hkv, hb / a.Hkv), v);
        std::memset(v + a.Dv, 0, (size_t)(a.dv_pad - a.Dv) * sizeof(float));
    }
    k.interleave_rows(row_ptrs, (int)a.width, a.D, head + u * a.width * a.D);
}

// Scores run in base-2 units (times log2 e), so the softmax takes powers of two: the factor rides on the
// query scale, or after the soft cap's tanh.
constexpr float LOG2E = 1.44269504088896341f;

const char * mask_row(const Attn & a, int64_t iq, int64_t h, int64_t b) {
    const int64_t mrow = a.rel_pos ? iq % a.mask->ne[1] : iq;
    return row_at(a.mask, mrow, h % a.mask->ne[2], b % a.mask->ne[3]);
}

// Whether mask row mp hides key j: its mask value is -inf.
bool key_hidden(const Attn & a, const char * mp, int64_t j) {
    const ggml_fp16_t f16_neg_inf = 0xFC00;
    return a.mask->type == GGML_TYPE_F16 ? ((const ggml_fp16_t *)mp)[j] == f16_neg_inf
                                         : ((const float *)mp)[j] == -INFINITY;
}

// Whether the mask hides keys [j0, j0 + n) from every query row of a block: such a tile adds nothing, and
// causal or windowed masks hide many whole tiles.
bool tile_hidden(const Attn & a, int64_t q0, int rows, int64_t j0, int64_t n, int64_t h, int64_t b) {
    if (!a.mask) {
        return false;
    }
    const int64_t valid = a.Nk - j0 < n ? a.Nk - j0 : n;
    for (int i = 0; i < rows; ++i) {
        const char * mp = mask_row(a, q0 + i, h, b);
        for (int64_t j = 0; j < valid; ++j) {
            if (!key_hidden(a, mp, j0 + j)) {
                return false;
            }
        }
    }
    return true;
}

// Scores of query row iq against keys [j0, j0 + n): scaled, soft-capped and masked, in base-2 units; keys
// past Nk get -inf.
void finish_scores(const Attn & a, float * s, int64_t j0, int64_t n, int64_t iq, int64_t h, int64_t b, float scale,
                   float slope) {
    const int64_t valid = a.Nk - j0 < n ? a.Nk - j0 : n;
    if (scale != 1.0f) {
        for (int64_t j = 0; j < valid; ++j) {
            s[j] *= scale;
        }
    }
    if (!a.rel_pos && a.softcap != 0.0f) {
        for (int64_t j = 0; j < valid; ++j) {
            s[j] = a.softcap * LOG2E * std::tanh(s[j]);
        }
    }
    if (a.mask) {
        const char * mp = mask_row(a, iq, h, b);
        if (a.mask->type == GGML_TYPE_F16) {
            std::vector<float> & row = thread_scratch<std::vector<float>>();
            row.resize((size_t)valid);
            kernels().fp16_to_fp32((const ggml_fp16_t *)mp + j0, row.data(), valid);
            for (int64_t j = 0; j < valid; ++j) {
                s[j] += slope * LOG2E * row[(size_t)j];
            }
        } else {
            for (int64_t j = 0; j < valid; ++j) {
                s[j] += LOG2E * ((const float *)mp)[j0 + j];
            }
        }
    }
    for (int64_t j = valid; j < n; ++j) {
        s[j] = -INFINITY;
    }
}

float slope_of(const Attn & a, int64_t h) {
    return a.rel_pos ? 1.0f : alibi_slope(a.max_bias, h, a.H);
}

// The factor on the query-key products: with a soft cap, the tanh's argument.
float score_scale(const Attn & a) {
    return (!a.rel_pos && a.softcap != 0.0f) ? a.scale / a.softcap : a.scale * LOG2E;
}

// Whether scores [j0, j0 + n) of query row iq hold a NaN of a key the mask shows. The row maxima pass NaN
// scores by, so scores that show nothing may still hold one: a NaN masks nothing, and its row comes out NaN
// rather than as a row that sees no key (a key the mask hides stays hidden, whatever its score).
bool shows_nan(const Attn & a, const float * s, int64_t j0, int64_t n, int64_t iq, int64_t h, int64_t b) {
    const char * mp = a.mask ? mask_row(a, iq, h, b) : nullptr;
    for (int64_t j = 0; j < n; ++j) {
        if (std::isnan(s[j]) && !(mp && key_hidden(a, mp, j0 + j))) {
            return true;
        }
    }
    return false;
}

// State of one block of query rows.
struct Block {
    std::vector<float> s, o, m, l, tile_max, q_scaled, rel;
    std::vector<const float *> q, qv, kt;
};

// Adds the relative terms of keys [j0, j0 + n) to the block's scores. Row i reads the positions from
// Nq - 1 - i + j0, one before the row above it: a row group takes one window that covers all its rows, each
// position loaded once for the group, and each row adds its part of it. Position by position per row, the
// loads (one per row, none on a line's start) took three times the key scores' time.
void add_rel_scores(const Attn & a, const float * rt, int64_t q0, int rows, int64_t j0, int64_t n, Block & blk) {
    const KernelTable & k = kernels();
    for (int g = 0; g < rows; g += GEMM_ROWS) {
        const int gr = rows - g < GEMM_ROWS ? rows - g : GEMM_ROWS;
        const int64_t span = round_up(n + gr - 1, a.width);
        const float * first = rt + (a.Nq - 1 - (q0 + g + gr - 1)) + j0;
        for (int i = 0; i < gr; ++i) {
            blk.kt[(size_t)i] = first;
        }
        k.attn_scores(gr, blk.qv.data() + g, blk.kt.data(), a.r_pad, a.width, a.D, span, blk.rel.data(),
                      KEY_TILE + a.width, false, nullptr);
        for (int i = 0; i < gr; ++i) {
            float * s = blk.s.data() + (g + i) * KEY_TILE;
            k.add_f32(s, blk.rel.data() + i * (KEY_TILE + a.width) + (gr - 1 - i), s, n);
        }
    }
}

void attend_block(const Attn & a, const float * head, int64_t h, int64_t b, int64_t q0, int rows, Block & blk) {
    const KernelTable & k = kernels();
    const float * kt = head;
    const float * v = head + a.kt_floats();
    const float * rt = v + a.v_floats();
    const float slope = slope_of(a, h);
    const float scale = score_scale(a);
    std::fill(blk.o.begin(), blk.o.begin() + rows * a.dv_pad, 0.0f);
    std::fill(blk.m.begin(), blk.m.begin() + rows, -INFINITY);
    std::fill(blk.l.begin(), blk.l.begin() + rows, 0.0f);
    // Query rows taken times the score scale, so the scores come out scaled.
    blk.q_scaled.resize((size_t)(2 * rows * a.D));
    for (int i = 0; i < rows; ++i) {
        float * qs = blk.q_scaled.data() + 2 * i * a.D;
        const auto * q = (const float *)row_at(a.q, q0 + i, h, b);
        for (int64_t d = 0; d < a.D; ++d) {
            qs[d] = q[d] * scale;
        }
        blk.q[(size_t)i] = qs;
        if (a.rel_pos) {
            const auto * qv = (const float *)row_at(a.q_v, q0 + i, h, b);
            for (int64_t d = 0; d < a.D; ++d) {
                qs[a.D + d] = qv[d] * scale;
            }
            blk.qv[(size_t)i] = qs + a.D;
        }
    }
    for (int64_t j0 = 0; j0 < a.nk_pad; j0 += KEY_TILE) {
        const int64_t n = a.nk_pad - j0 < KEY_TILE ? a.nk_pad - j0 : KEY_TILE;
        if (tile_hidden(a, q0, rows, j0, n, h, b)) {
            continue;
        }
        // Scores that need no finishing (no mask, no soft cap, no padded keys, no relative terms added after
        // them) bring their row maxima from the score kernel.
        float * tile_max =
            !a.rel_pos && !a.mask && a.softcap == 0.0f && j0 + n <= a.Nk ? blk.tile_max.data() : nullptr;
        if (tile_max) {
            std::fill(tile_max, tile_max + rows, -INFINITY);
        }
        // Every row group takes a slice of keys while it is in L1, before the next slice.
        for (int64_t c = 0; c < n; c += L1_KEYS) {
            const int64_t nc = n - c < L1_KEYS ? n - c : L1_KEYS;
            for (int g = 0; g < rows; g += GEMM_ROWS) {
                const int gr = rows - g < GEMM_ROWS ? rows - g : GEMM_ROWS;
                float * s = blk.s.data() + g * KEY_TILE + c;
                for (int i = 0; i < gr; ++i) {
                    blk.kt[(size_t)i] = kt + (j0 + c) * a.D;
                }
                k.attn_scores(gr, blk.q.data() + g, blk.kt.data(), a.width, a.D * a.width, a.D, nc, s, KEY_TILE,
                              false, tile_max ? tile_max + g : nullptr);
            }
        }
        if (a.rel_pos) {
            add_rel_scores(a, rt, q0, rows, j0, n, blk);
        }
        for (int i = 0; i < rows; ++i) {
            float * s = blk.s.data() + i * KEY_TILE;
            if (!tile_max) {
                finish_scores(a, s, j0, n, q0 + i, h, b, 1.0f, slope);
            }
            const float top = tile_max ? tile_max[i] : k.max_f32(s, n);
            // The running maximum moves in whole steps: the row's sums rescale only when a tile raises it
            // past the next integer, and then by a power of two.
            const float m_old = blk.m[(size_t)i];
            const float m_new = std::fmax(m_old, std::ceil(top));
            float & l = blk.l[(size_t)i];
            if (m_new == -INFINITY) {
                l = shows_nan(a, s, j0, std::min(n, a.Nk - j0), q0 + i, h, b) ? NAN : l;
                std::memset(s, 0, (size_t)n * sizeof(float)); // nothing visible yet
                continue;
            }
            if (m_new != m_old && m_old != -INFINITY) {
                const float alpha = std::exp2(m_old - m_new);
                k.scale_f32(blk.o.data() + i * a.dv_pad, a.dv_pad, alpha);
                l *= alpha;
            }
            l += k.exp2_sub_sum(s, n, m_new);
            blk.m[(size_t)i] = m_new;
        }
        if (j0 + n == a.nk_pad) {
            // The output rows are written next: fetched while the last values are summed.
            for (int i = 0; i < rows; ++i) {
                const char * out = row_at(a.dst, h, q0 + i, b);
                for (int64_t off = 0; off < a.Dv * (int64_t)sizeof(float); off += 64) {
                    __builtin_prefetch(out + off, 1);
                }
            }
        }
        for (int64_t c = 0; c < n; c += L1_KEYS) {
            const int64_t nc = n - c < L1_KEYS ? n - c : L1_KEYS;
            for (int g = 0; g < rows; g += GEMM_ROWS) {
                const int gr = rows - g < GEMM_ROWS ? rows - g : GEMM_ROWS;
                k.attn_values(gr, blk.s.data() + g * KEY_TILE + c, KEY_TILE, nc, v + (j0 + c) * a.dv_pad, a.dv_pad,
                              a.dv_pad, blk.o.data() + g * a.dv_pad, a.dv_pad);
            }
        }
    }
}


// Few query rows (decoding): each row's scores come straight from the key rows and its output from the
// value rows, several rows per kernel call with f16 and q8_0 converted on the way; converting and transposing
// every key first would cost more than the product itself. Other key and value types go through f32 rows.
constexpr int64_t DIRECT_MAX_QUERIES = 4;
constexpr int64_t PREFETCH_ROWS = 8;

bool direct(const Attn & a) {
    return !a.rel_pos && a.Nq <= DIRECT_MAX_QUERIES;
}

struct DirectRow {
    std::vector<float> s, o, k, v, top, sum;
};

// Keys [0, n) of a query row: past the last key its mask lets through, keys weigh exactly nothing, so a step
// over a fixed-capacity cache reads only the rows written so far. n is a whole number of 64 keys (or all of
// them): the kept keys go through the row kernels in the same groups as over all keys, so the sums are the
// same to the bit.
constexpr int64_t VISIBLE_ROUND = 64;

int64_t visible_keys(const Attn & a, int64_t iq, int64_t h, int64_t b) {
    if (!a.mask) {
        return a.Nk;
    }
    const char * mp = mask_row(a, iq, h, b);
    int64_t n = a.Nk;
    while (n > 0 && key_hidden(a, mp, n - 1)) {
        --n;
    }
    const int64_t rounded = round_up(n, VISIBLE_ROUND);
    return rounded < a.Nk ? rounded : a.Nk;
}

// The value rows a call's key scores bring into L2 for the value sums after them: only as many as stay there
// until then (ALONG_MAX_BYTES).
RowsAlong values_along(const Attn & a, int64_t hk, int64_t kb, int64_t j0, int64_t nk) {
    const size_t bytes = ggml_row_size(a.v->type, a.Dv);
    if ((size_t)nk * bytes > ALONG_MAX_BYTES) {
        return {nullptr, 0, 0};
    }
    return {row_at(a.v, j0, hk, kb), a.v->nb[1], bytes};
}

int64_t direct_rows(const Attn & a) {
    return a.B * a.H * a.Nq;
}

// The query heads that read one key-value head go through its rows together, each key and value row loaded
// once for all of them; not where the mask has rows of its own per head (their visible keys may differ). A unit
// is one query row of such a group of heads: unit u = (b * (H / R) + head group) * Nq + iq holds the direct rows
// t = (b * H + h) * Nq + iq of its R heads.
int64_t unit_heads(const Attn & a) {
    return a.mask && a.mask->ne[2] > 1 ? 1 : a.H / a.Hkv;
}

struct Unit {
    int64_t h0, b, iq; // its first head
    int64_t hk, kb;    // the keys' head and batch
};

Unit unit_of(const Attn & a, int64_t u) {
    const int64_t groups = a.H / unit_heads(a);
    Unit x{};
    x.iq = u % a.Nq;
    x.h0 = (u / a.Nq) % groups * unit_heads(a);
    x.b = u / (groups * a.Nq);
    x.hk = x.h0 / (a.H / a.Hkv);
    x.kb = x.b / (a.B / a.k->ne[3]);
    return x;
}

int64_t direct_units(const Attn & a) {
    return direct_rows(a) / unit_heads(a);
}

int64_t row_of(const Attn & a, const Unit & x, int64_t i) {
    return (x.b * a.H + x.h0 + i) * a.Nq + x.iq;
}

// The key rows of unit `next`, from its first, brought into L2 while the rows [0, nk) of a unit before it sum
// their values: none past the last unit, for a unit that reads the same keys, or for more than stay there.
// Only where a head's key rows lie together (a head-major store): a head's rows between the other heads' (a
// position's heads side by side) read no faster so, and a cache of 1,500 f16 positions took 1.05x the time.
RowsAlong next_keys_along(const Attn & a, const Unit & x, int64_t next, int64_t nk) {
    const size_t bytes = ggml_row_size(a.k->type, a.D);
    if (next < 0 || next >= direct_units(a) || a.k->nb[1] != bytes || (size_t)nk * bytes > ALONG_MAX_BYTES) {
        return {nullptr, 0, 0};
    }
    const Unit y = unit_of(a, next);
    if (y.hk == x.hk && y.kb == x.kb) {
        return {nullptr, 0, 0};
    }
    return {row_at(a.k, 0, y.hk, y.kb), a.k->nb[1], bytes};
}

// Scores of keys [j0, j0 + nk) into buf.s, the unit's heads' rows Nk apart.
void direct_scores(const Attn & a, const Unit & x, int64_t j0, int64_t nk, DirectRow & buf) {
    const KernelTable & k = kernels();
    const int64_t R = unit_heads(a);
    const auto * q = (const float *)row_at(a.q, x.iq, x.h0, x.b);
    float * s = buf.s.data();
    const char * keys = row_at(a.k, j0, x.hk, x.kb);
    const RowsAlong along = values_along(a, x.hk, x.kb, j0, nk);
    const QueryRows heads{(int)R, a.q->nb[2] / sizeof(float), (size_t)a.Nk};
    if (a.k->type == GGML_TYPE_F16) {
        k.key_scores_f16((const ggml_fp16_t *)keys, a.k->nb[1], nk, q, a.D, s, along, heads);
        return;
    }
    if (a.k->type == GGML_TYPE_F32) {
        k.key_scores_f32((const float *)keys, a.k->nb[1], nk, q, a.D, s, along, heads);
        return;
    }
    if (a.k->type == GGML_TYPE_Q8_0) {
        k.key_scores_q8_0(keys, a.k->nb[1], nk, q, a.D, s, along, heads);
        return;
    }
    buf.k.resize((size_t)a.D);
    const size_t key_bytes = ggml_row_size(a.k->type, a.D);
    for (int64_t i = 0; i < R; ++i) {
        const auto * qi = (const float *)row_at(a.q, x.iq, x.h0 + i, x.b);
        for (int64_t j = 0; j < nk; ++j) {
            if (j + PREFETCH_ROWS < nk) {
                // Key rows are strided by the heads between them: fetch ahead of the dependent dots.
                const char * ahead = row_at(a.k, j0 + j + PREFETCH_ROWS, x.hk, x.kb);
                for (size_t off = 0; off < key_bytes; off += 64) {
                    __builtin_prefetch(ahead + off);
                }
            }
            load_kv_row(a.k, row_at(a.k, j0 + j, x.hk, x.kb), buf.k.data());
            s[i * a.Nk + j] = k.dot_f32(buf.k.data(), qi, a.D);
        }
    }
}

// buf.o (the unit's heads' rows Dv apart) += the value rows [j0, j0 + nk) weighted by buf.s, the key rows of
// unit `next` fetched beside them.
void direct_values(const Attn & a, const Unit & x, int64_t j0, int64_t nk, int64_t next, DirectRow & buf) {
    const KernelTable & k = kernels();
    const int64_t R = unit_heads(a);
    const float * p = buf.s.data();
    float * o = buf.o.data();
    const char * values = row_at(a.v, j0, x.hk, x.kb);
    const RowsAlong along = next_keys_along(a, x, next, nk);
    const QueryRows heads{(int)R, (size_t)a.Nk, (size_t)a.Dv};
    if (a.v->type == GGML_TYPE_F16) {
        k.value_sum_f16(p, nk, (const ggml_fp16_t *)values, a.v->nb[1], a.Dv, o, along, heads);
        return;
    }
    if (a.v->type == GGML_TYPE_F32) {
        k.value_sum_f32(p, nk, (const float *)values, a.v->nb[1], a.Dv, o, along, heads);
        return;
    }
    if (a.v->type == GGML_TYPE_Q8_0) {
        k.value_sum_q8_0(p, nk, values, a.v->nb[1], a.Dv, o, along, heads);
        return;
    }
    buf.v.resize((size_t)(KEY_TILE * a.Dv));
    for (int64_t t0 = 0; t0 < nk; t0 += KEY_TILE) {
        const int64_t n = nk - t0 < KEY_TILE ? nk - t0 : KEY_TILE;
        for (int64_t j = 0; j < n; ++j) {
            load_kv_row(a.v, row_at(a.v, j0 + t0 + j, x.hk, x.kb), buf.v.data() + j * a.Dv);
        }
        k.value_sum_f32(p + t0, n, buf.v.data(), (size_t)a.Dv * sizeof(float), a.Dv, o, {}, heads);
    }
}

// Each head's scores of keys [j0, j0 + nk) finished and turned into weights: its maximum into buf.top and the
// weights' sum into buf.sum (a head that shows no key: top -inf, sum 0, or NaN for NaN scores it shows). Their
// output rows in buf.o start at 0. True when a head shows a key.
bool direct_weights(const Attn & a, const Unit & x, int64_t j0, int64_t nk, DirectRow & buf) {
    const KernelTable & k = kernels();
    const int64_t R = unit_heads(a);
    buf.o.assign((size_t)(R * a.Dv), 0.0f);
    buf.top.resize((size_t)R);
    buf.sum.resize((size_t)R);
    float * top = buf.top.data();
    float * sum = buf.sum.data();
    bool any = false;
    for (int64_t i = 0; i < R; ++i) {
        float * s = buf.s.data() + i * a.Nk;
        const int64_t h = x.h0 + i;
        finish_scores(a, s, j0, nk, x.iq, h, x.b, score_scale(a), slope_of(a, h));
        top[i] = k.max_f32(s, nk);
        if (top[i] == -INFINITY) {
            sum[i] = shows_nan(a, s, j0, nk, x.iq, h, x.b) ? NAN : 0.0f;
            // Weights of nothing: the value sums the heads share leave this head's output unread.
            std::fill(s, s + nk, 0.0f);
        } else {
            sum[i] = k.exp2_sub_sum(s, nk, top[i]);
            any = true;
        }
    }
    return any;
}

// Direct unit u whole; `next` is the unit the thread takes after it (-1: none).
void attend_unit_direct(const Attn & a, int64_t u, int64_t next, DirectRow & buf) {
    const Unit x = unit_of(a, u);
    const int64_t R = unit_heads(a);
    const int64_t nk = visible_keys(a, x.iq, x.h0, x.b);
    buf.s.resize((size_t)(R * a.Nk));
    direct_scores(a, x, 0, nk, buf);
    if (direct_weights(a, x, 0, nk, buf)) {
        direct_values(a, x, 0, nk, next, buf);
    }
    for (int64_t i = 0; i < R; ++i) {
        auto * out = (float *)row_at(a.dst, x.h0 + i, x.iq, x.b);
        if (buf.top[(size_t)i] == -INFINITY) {
            std::fill(out, out + a.Dv, buf.sum[(size_t)i]); // nothing visible (0), or NaN
            continue;
        }
        const float inv = 1.0f / buf.sum[(size_t)i];
        for (int64_t d = 0; d < a.Dv; ++d) {
            out[d] = buf.o[(size_t)(i * a.Dv + d)] * inv;
        }
    }
}

// A decode node's units, their visible keys laid end to end, cut into one span per task: a node of fewer units
// than tasks (cross attention, 6 heads on 8 threads) kept the threads past the units idle, and a thread with
// two heads where the others had one held every thread up. A unit cut between tasks gets a piece per task,
// each with its own maximum, sum and weighted values per row, which the task that finishes the row's last piece
// combines. The cuts follow the task count alone, so the bits are the same on every run at one thread count.
// A piece keeps the kernels' runs long: fewer keys per task than SPLIT_MIN_KEYS leave the units whole.
constexpr int64_t SPLIT_MIN_KEYS = 256;
constexpr int64_t CUT_KEYS = 16; // a cut inside a unit falls on a whole group of keys

size_t part_floats(const Attn & a) {
    return (size_t)(2 + a.Dv);
}

// Work of a split decode: a finished-piece count per row, a line each, then per row a slot for each task's
// piece: its maximum, sum and weighted values.
size_t direct_work_bytes(const Attn & a, int n_threads) {
    const int64_t rows = direct_rows(a);
    return n_threads < 2 ? 0 : LINE * (size_t)rows + (size_t)(rows * n_threads) * part_floats(a) * sizeof(float);
}

struct Cuts {
    std::vector<int64_t> ends; // ends[u]: the end of unit u's keys, end to end
    std::vector<int64_t> at;   // at[i]: where task i's span starts; at[tasks]: the end of all keys
    int64_t start(int64_t u) const { return u ? ends[(size_t)u - 1] : 0; }
};

// False when the units stay whole.
bool cut_units(const Attn & a, int64_t tasks, Cuts & c) {
    const int64_t units = direct_units(a);
    c.ends.resize((size_t)units);
    // The rows of a query share one mask row unless the mask has heads or batches of its own: each task
    // looks its visible keys up once, not once per head.
    const bool shared = !a.mask || (a.mask->ne[2] == 1 && a.mask->ne[3] == 1);
    int64_t per_query[DIRECT_MAX_QUERIES];
    for (int64_t iq = 0; shared && iq < a.Nq; ++iq) {
        per_query[iq] = visible_keys(a, iq, 0, 0);
    }
    int64_t total = 0;
    for (int64_t u = 0; u < units; ++u) {
        const Unit x = unit_of(a, u);
        total += shared ? per_query[x.iq] : visible_keys(a, x.iq, x.h0, x.b);
        c.ends[(size_t)u] = total;
    }
    if (tasks < 2 || total < tasks * SPLIT_MIN_KEYS) {
        return false;
    }
    c.at.resize((size_t)tasks + 1);
    int64_t u = 0;
    for (int64_t i = 0; i < tasks; ++i) {
        const int64_t x = total * i / tasks;
        while (c.ends[(size_t)u] <= x) {
            ++u;
        }
        c.at[(size_t)i] = c.start(u) + (x - c.start(u)) / CUT_KEYS * CUT_KEYS;
    }
    c.at[(size_t)tasks] = total;
    return true;
}

// Keys [j0, j0 + n) of unit u, the piece of task p (counted from the unit's first task) of its n_pieces; for
// each of its rows the last piece to finish writes the row. `next` as for a whole unit.
void attend_piece_direct(const Attn & a, void * wdata, int64_t tasks, int64_t u, int64_t j0, int64_t n, int64_t p,
                         int64_t n_pieces, int64_t next, DirectRow & buf) {
    const Unit x = unit_of(a, u);
    const int64_t R = unit_heads(a);
    buf.s.resize((size_t)(R * a.Nk));
    direct_scores(a, x, j0, n, buf);
    if (direct_weights(a, x, j0, n, buf)) {
        direct_values(a, x, j0, n, next, buf);
    }
    for (int64_t i = 0; i < R; ++i) {
        const int64_t t = row_of(a, x, i);
        auto * partials = (float *)((char *)wdata + LINE * (size_t)direct_rows(a)) + (size_t)(t * tasks) * part_floats(a);
        float * mine = partials + (size_t)p * part_floats(a);
        mine[0] = buf.top[(size_t)i];
        mine[1] = buf.sum[(size_t)i]; // no key shown: 0, or NaN
        std::memcpy(mine + 2, buf.o.data() + i * a.Dv, (size_t)a.Dv * sizeof(float));
        auto & finished = *(std::atomic<int64_t> *)((char *)wdata + LINE * (size_t)t);
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 != n_pieces) {
            continue;
        }
        // The last piece: every piece's values rescaled to the row's maximum (scores are in base-2 units).
        float m = -INFINITY;
        bool nan = false;
        for (int64_t e = 0; e < n_pieces; ++e) {
            m = std::max(m, partials[(size_t)e * part_floats(a)]);
            nan = nan || std::isnan(partials[(size_t)e * part_floats(a) + 1]);
        }
        auto * out = (float *)row_at(a.dst, x.h0 + i, x.iq, x.b);
        if (m == -INFINITY || nan) {
            std::fill(out, out + a.Dv, nan ? NAN : 0.0f); // nothing visible, or NaN scores
            continue;
        }
        float l = 0.0f;
        std::vector<float> & o = buf.v;
        o.assign((size_t)a.Dv, 0.0f);
        for (int64_t e = 0; e < n_pieces; ++e) {
            const float * piece = partials + (size_t)e * part_floats(a);
            if (piece[0] == -INFINITY) {
                continue;
            }
            const float w = std::exp2(piece[0] - m);
            l += piece[1] * w;
            for (int64_t d = 0; d < a.Dv; ++d) {
                o[(size_t)d] += piece[2 + d] * w;
            }
        }
        const float inv = 1.0f / l;
        for (int64_t d = 0; d < a.Dv; ++d) {
            out[d] = o[(size_t)d] * inv;
        }
    }
}

// Task ith's span of the cut units: whole units computed as one, pieces through their rows' slots.
void attend_span_direct(const compute_params * params, const Attn & a, const Cuts & c, DirectRow & buf) {
    const int64_t tasks = params->nth, units = direct_units(a);
    const int64_t c0 = c.at[(size_t)params->ith], c1 = c.at[(size_t)params->ith + 1];
    for (int64_t u = 0; u < units; ++u) {
        const int64_t r0 = c.start(u), r1 = c.ends[(size_t)u];
        if (r0 == r1 ? u % tasks != params->ith : r1 <= c0 || r0 >= c1) {
            continue; // an empty unit is its task's by number, as no span holds it
        }
        if (should_stop(params)) {
            return;
        }
        const int64_t j0 = std::max(c0, r0) - r0, j1 = std::min(c1, r1) - r0;
        // A span that goes on past this unit goes on from the next unit's first key.
        const int64_t next = c1 > r1 ? u + 1 : -1;
        if (r0 == r1 || (j0 == 0 && j1 == r1 - r0)) {
            attend_unit_direct(a, u, next, buf);
            continue;
        }
        int64_t first = -1, n_pieces = 0;
        for (int64_t i = 0; i < tasks; ++i) {
            if (c.at[(size_t)i] < r1 && c.at[(size_t)i + 1] > r0) {
                first = first < 0 ? i : first;
                ++n_pieces;
            }
        }
        attend_piece_direct(a, params->wdata, tasks, u, j0, j1 - j0, params->ith - first, n_pieces, next, buf);
    }
}

// Heads whose widths are no whole number of vectors (36 on eight lanes) run with the query rows in the
// vector lanes instead: a block of LANE_QUERIES rows transposed, f32 keys and values read as rows where
// they lie, no lane padded and no conversion. Only without mask, soft cap or relative positions.
constexpr int64_t LANE_QUERIES = 48; // a whole number of vectors on every kernel set
constexpr int64_t LANE_KEYS = 64;    // keys per softmax step: the step's scores stay in L1

bool in_lanes(const Attn & a) {
    const int64_t half = a.width / 2;
    return !a.rel_pos && !a.mask && a.softcap == 0.0f && a.k->type == GGML_TYPE_F32 &&
           a.v->type == GGML_TYPE_F32 && (a.D % half != 0 || a.Dv % half != 0);
}

struct LaneBlock {
    std::vector<float> qt, s, ot, m, l, top;
};

// Lines of rows [q0, q0 + rows) of head h, batch b of t (query or output rows), fetched ahead.
void prefetch_rows(const struct ggml_tensor * t, bool out, int64_t h, int64_t b, int64_t q0, int64_t rows, int64_t bytes) {
    for (int64_t i = 0; i < rows; ++i) {
        const char * row = out ? row_at(t, h, q0 + i, b) : row_at(t, q0 + i, h, b);
        for (int64_t off = 0; off < bytes; off += (int64_t)LINE) {
            // The access kind must be a constant, which only optimised builds fold `out` into.
            if (out) {
                __builtin_prefetch(row + off, 1);
            } else {
                __builtin_prefetch(row + off, 0);
            }
        }
    }
}

struct LaneUnit {
    int64_t h, b, q0;
    int rows; // 0: none
};

// One block of query rows; `next` is the block this thread takes after it, whose query rows are fetched
// during the last step, as are this block's output rows.
void attend_lanes(const Attn & a, const LaneUnit & u, const LaneUnit & next, LaneBlock & blk) {
    const int64_t h = u.h, b = u.b, q0 = u.q0;
    const int rows = u.rows;
    const KernelTable & k = kernels();
    const int64_t C = LANE_QUERIES;
    blk.qt.assign((size_t)(a.D * C), 0.0f);
    blk.s.resize((size_t)(LANE_KEYS * C));
    blk.ot.assign((size_t)(a.Dv * C), 0.0f);
    blk.m.assign((size_t)C, -INFINITY);
    blk.l.assign((size_t)C, 0.0f);
    blk.top.resize((size_t)C);
    const float scale = score_scale(a);
    for (int i = 0; i < rows; ++i) {
        const auto * q = (const float *)row_at(a.q, q0 + i, h, b);
        for (int64_t d = 0; d < a.D; ++d) {
            blk.qt[(size_t)(d * C + i)] = q[d] * scale;
        }
    }
    const int64_t hk = h / (a.H / a.Hkv), kb = b / (a.B / a.k->ne[3]);
    for (int64_t j0 = 0; j0 < a.Nk; j0 += LANE_KEYS) {
        const int64_t n = a.Nk - j0 < LANE_KEYS ? a.Nk - j0 : LANE_KEYS;
        if (j0 + n == a.Nk) {
            prefetch_rows(a.dst, true, h, b, q0, rows, a.Dv * (int64_t)sizeof(float));
            prefetch_rows(a.q, false, next.h, next.b, next.q0, next.rows, a.D * (int64_t)sizeof(float));
        }
        std::fill(blk.top.begin(), blk.top.end(), -INFINITY);
        k.lanes_scores(blk.qt.data(), C, C, (const float *)row_at(a.k, j0, hk, kb), a.k->nb[1], n, a.D, blk.s.data(), C,
                       blk.top.data());
        // As in the panel path: the running maximum moves in whole steps, and the sums rescale by a power
        // of two only when a step raises it.
        k.lanes_softmax(blk.s.data(), C, n, C, blk.top.data(), blk.m.data(), blk.l.data(), blk.ot.data(), C, a.Dv);
        k.lanes_values(blk.s.data(), C, C, n, (const float *)row_at(a.v, j0, hk, kb), a.v->nb[1], a.Dv, blk.ot.data(), C);
    }
    for (int i = 0; i < rows; ++i) {
        const float l = blk.l[(size_t)i];
        const float inv = l == 0.0f ? 0.0f : 1.0f / l;
        auto * out = (float *)row_at(a.dst, h, q0 + i, b);
        for (int64_t d = 0; d < a.Dv; ++d) {
            out[d] = blk.ot[(size_t)(d * C + i)] * inv;
        }
    }
}

} // namespace

bool supports_flash_attn(const struct ggml_tensor * dst) {
    const int n_src = dst->op == GGML_OP_FLASH_ATTN_REL_POS ? 5 : 3;
    for (int i = 0; i < n_src; ++i) {
        if (!dst->src[i] || !ggml_is_contiguous_rows(dst->src[i])) {
            return false;
        }
    }
    return dst->type == GGML_TYPE_F32 && ggml_is_contiguous(dst);
}

size_t work_size_flash_attn(const struct ggml_tensor * dst, int n_threads) {
    const Attn a = attn_of(dst, kernels().width);
    if (direct(a)) {
        return direct_work_bytes(a, n_threads);
    }
    if (in_lanes(a)) {
        return LINE; // the count of handed-out blocks
    }
    return counts_bytes(a) + (size_t)kv_heads(a) * a.head_floats() * sizeof(float);
}

void prepare_flash_attn(const compute_params * params, struct ggml_tensor * dst) {
    const Attn a = attn_of(dst, kernels().width);
    if (direct(a)) {
        if (params->nth > 1) {
            for (int64_t t = 0; t < direct_rows(a); ++t) {
                new ((char *)params->wdata + LINE * (size_t)t) std::atomic<int64_t>(0);
            }
        }
        return;
    }
    new (params->wdata) std::atomic<int64_t>(0);
    if (in_lanes(a)) {
        return;
    }
    for (int64_t hb = 0; hb < kv_heads(a); ++hb) {
        new ((char *)params->wdata + LINE * (size_t)(1 + hb)) Signal();
    }
}

void forward_flash_attn(const compute_params * params, struct ggml_tensor * dst) {
    const Attn a = attn_of(dst, kernels().width);
    if (direct(a)) {
        DirectRow & buf = thread_scratch<DirectRow>();
        Cuts & cuts = thread_scratch<Cuts>();
        if (cut_units(a, params->nth, cuts)) {
            attend_span_direct(params, a, cuts, buf);
            return;
        }
        const int64_t units = direct_units(a);
        for (int64_t u = params->ith; u < units; u += params->nth) {
            if (should_stop(params)) {
                return;
            }
            attend_unit_direct(a, u, u + params->nth, buf);
        }
        return;
    }
    if (in_lanes(a)) {
        LaneBlock & blk = thread_scratch<LaneBlock>();
        const int64_t q_blocks = (a.Nq + LANE_QUERIES - 1) / LANE_QUERIES;
        const int64_t units = a.B * a.H * q_blocks;
        auto unit = [&](int64_t t) {
            if (t >= units) {
                return LaneUnit{0, 0, 0, 0};
            }
            const int64_t q0 = (t % q_blocks) * LANE_QUERIES;
            return LaneUnit{(t / q_blocks) % a.H, t / (a.H * q_blocks), q0,
                            (int)(a.Nq - q0 < LANE_QUERIES ? a.Nq - q0 : LANE_QUERIES)};
        };
        // Blocks from one count to whichever thread asks; a thread takes its next block before it starts
        // the one in hand, so it knows which query rows to fetch ahead.
        auto & taken = *(std::atomic<int64_t> *)params->wdata;
        for (int64_t t = taken.fetch_add(1, std::memory_order_relaxed); t < units;) {
            if (should_stop(params)) {
                return;
            }
            const int64_t next = taken.fetch_add(1, std::memory_order_relaxed);
            attend_lanes(a, unit(t), unit(next), blk);
            t = next;
        }
        return;
    }
    // Units from one count: every head's conversion first, in head order, then the query blocks. A
    // converting unit never waits, so a block's wait for its head ends; units taken are always counted
    // as converted, so a stop leaves no block waiting.
    const Counts c = counts_of(params->wdata);
    auto * work = (float *)((char *)params->wdata + counts_bytes(a));
    const int64_t per_head = head_units(a);
    const int64_t heads = kv_heads(a);
    const int64_t converts = heads * per_head;
    const int64_t q_blocks = (a.Nq + QUERY_BLOCK - 1) / QUERY_BLOCK;
    const int64_t units = converts + a.B * a.H * q_blocks;
    const int64_t group = a.H / a.Hkv;
    Block & blk = thread_scratch<Block>();
    for (int64_t t = c.taken.fetch_add(1, std::memory_order_relaxed); t < units;
         t = c.taken.fetch_add(1, std::memory_order_relaxed)) {
        if (t < converts) {
            if (!stopped(params)) {
                convert_unit(a, work, t / per_head, t % per_head);
            }
            converted(c, t / per_head).add(1);
            continue;
        }
        if (should_stop(params)) {
            return;
        }
        const int64_t tb = t - converts;
        const int64_t b = tb / (a.H * q_blocks), h = (tb / q_blocks) % a.H, q0 = (tb % q_blocks) * QUERY_BLOCK;
        const int rows = (int)(a.Nq - q0 < QUERY_BLOCK ? a.Nq - q0 : QUERY_BLOCK);
        const int64_t hb = b / (a.B / a.k->ne[3]) * a.Hkv + h / group;
        Signal & ready = converted(c, hb);
        for (uint32_t n = ready.load(); n < (uint32_t)per_head; n = ready.load()) {
            ready.wait_while(n);
        }
        blk.s.resize((size_t)(QUERY_BLOCK * KEY_TILE));
        blk.o.resize((size_t)(QUERY_BLOCK * a.dv_pad));
        blk.m.resize(QUERY_BLOCK);
        blk.l.resize(QUERY_BLOCK);
        blk.tile_max.resize(QUERY_BLOCK);
        blk.rel.resize((size_t)(GEMM_ROWS * (KEY_TILE + a.width)));
        blk.q.resize(QUERY_BLOCK);
        blk.qv.resize(QUERY_BLOCK);
        blk.kt.resize(GEMM_ROWS);
        attend_block(a, work + hb * (int64_t)a.head_floats(), h, b, q0, rows, blk);
        for (int i = 0; i < rows; ++i) {
            const float l = blk.l[(size_t)i];
            const float inv = l == 0.0f ? 0.0f : 1.0f / l;
            auto * out = (float *)row_at(dst, h, q0 + i, b);
            const float * o = blk.o.data() + i * a.dv_pad;
            for (int64_t d = 0; d < a.Dv; ++d) {
                out[d] = o[d] * inv;
            }
        }
    }
}

} // namespace ggml_cpu
