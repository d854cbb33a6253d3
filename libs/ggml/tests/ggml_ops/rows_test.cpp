// get_rows from every stored type into f32, and set_rows into f32, f16 and q8_0 with broadcast indices.
#include "op_harness.h"

#include <cstring>

using namespace ops_test;

namespace {

ggml_tensor * indices(OpGraph & g, Dims ne, int64_t range) {
    ggml_tensor * t = ggml_new_tensor(g.ctx(), GGML_TYPE_I32, 4, ne.data());
    std::uniform_int_distribution<int32_t> pick(0, (int32_t)range - 1);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        ((int32_t *)t->data)[i] = pick(g.rng());
    }
    return t;
}

const enum ggml_type GET_ROWS_TYPES[] = {GGML_TYPE_F32, GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0,
                                         GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

TEST(GetRows, GathersRowsOfEveryTypeAsF32) {
    for (enum ggml_type type : GET_ROWS_TYPES) {
        for (bool batched : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (batched ? " batched" : ""));
            OpGraph g;
            const int64_t n0 = ggml_blck_size(type) == 1 ? 40 : 256;
            const Dims a_ne = batched ? Dims{n0, 9, 2, 3} : Dims{n0, 9, 1, 1};
            ggml_tensor * a = g.padded_rows(type, a_ne, 1);
            ggml_tensor * idx = indices(g, {6, a_ne[2], a_ne[3], 1}, a_ne[1]);
            ggml_tensor * out = ggml_get_rows(g.ctx(), a, idx);
            ASSERT_TRUE(g.compute(out));
            ASSERT_EQ(out->type, GGML_TYPE_F32);
            ASSERT_TRUE(same_dims(out, {n0, 6, a_ne[2], a_ne[3]}));
            const std::vector<double> av = values(a);
            expect_matches(
                out,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    const int64_t row = (int64_t)at(idx, i1, i2, i3);
                    return av[(size_t)(((i3 * a_ne[2] + i2) * a_ne[1] + row) * n0 + i0)];
                },
                0.0);
        }
    }
}

TEST(GetRows, AnIndexOutsideTheTableGivesAZeroRow) {
    OpGraph g;
    ggml_tensor * a = g.random(GGML_TYPE_F32, {4, 3, 1, 1});
    ggml_tensor * idx = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, 3);
    const int32_t rows[3] = {2, 3, -1};
    std::copy(rows, rows + 3, (int32_t *)idx->data);
    ggml_tensor * out = ggml_get_rows(g.ctx(), a, idx);
    ASSERT_TRUE(g.compute(out));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at(out, i, 0), at(a, i, 2));
        EXPECT_EQ(at(out, i, 1), 0.0);
        EXPECT_EQ(at(out, i, 2), 0.0);
    }
}

TEST(SetRows, WritesRowsQuantisingOnWriteAndReturnsAViewOfTheDestination) {
    for (enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        OpGraph g;
        const Dims dst_ne = {64, 10, 4, 2};
        ggml_tensor * dst = g.random(type, dst_ne);
        const std::vector<double> before = values(dst);
        ggml_tensor * src = g.random(GGML_TYPE_F32, {64, 3, 4, 2});
        // Distinct rows per (dim 2 mod 2, dim 3), broadcast over the source's dims 2 and 3.
        ggml_tensor * idx = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_I32, 3, 2, 1);
        const int32_t rows[6] = {7, 0, 9, 2, 5, 3};
        std::copy(rows, rows + 6, (int32_t *)idx->data);
        ggml_tensor * out = ggml_set_rows(g.ctx(), dst, src, idx);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->view_src, dst);
        ASSERT_TRUE(g.compute(out));
        // f16 rows hold the source rounded to nearest even, to the bit.
        const double tol = type == GGML_TYPE_Q8_0 ? 1.0 / 127.0 : 0.0;
        expect_matches(
            dst,
            [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                for (int64_t s = 0; s < 3; ++s) {
                    if (rows[(i2 % 2) * 3 + s] == i1) {
                        const double x = at(src, i0, s, i2, i3);
                        return type == GGML_TYPE_F16 ? (double)ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)x)) : x;
                    }
                }
                return before[(size_t)(((i3 * dst_ne[2] + i2) * dst_ne[1] + i1) * dst_ne[0] + i0)];
            },
            tol);
    }
}

// A set_rows node writing a streamed product's result (a decode step's key or value heads into their cache
// plane) runs in the product's tasks, each writing its part: the planes get the bits of the product and the
// write run one after the other, on every thread count. Keys and values side by side, or as two parts of one
// product of stacked weights, as a decode step writes them, each find their product. A quantised plane, or
// heads that do not lie in the product's order, keep the write a node.
struct CacheWriteCase {
    const char * what;
    enum ggml_type weights, plane;
    int64_t D, H, T; // head width, heads, tokens
    bool bias, pair; // a bias add after each product; keys and values
    bool moved;
    bool stacked = false; // keys and values the second and third parts of one product (queries, keys, values)
};

const CacheWriteCase CACHE_WRITE_CASES[] = {
    {"f16 plane, product without bias", GGML_TYPE_F16, GGML_TYPE_F16, 16, 4, 1, false, false, true},
    {"keys and values, the values with a bias", GGML_TYPE_F16, GGML_TYPE_F16, 16, 6, 1, true, true, true},
    {"f32 plane, q8_0 weights", GGML_TYPE_Q8_0, GGML_TYPE_F32, 32, 3, 1, true, false, true},
    {"q8_0 plane stays a node", GGML_TYPE_F16, GGML_TYPE_Q8_0, 32, 2, 1, false, false, false},
    {"two tokens' heads out of order stay a node", GGML_TYPE_F16, GGML_TYPE_F16, 16, 4, 2, true, true, false},
    {"keys and values parts of one product", GGML_TYPE_F16, GGML_TYPE_F16, 16, 6, 1, true, true, true, true},
    {"parts of one f32 product into f32 planes", GGML_TYPE_F32, GGML_TYPE_F32, 8, 5, 1, false, true, true, true},
};

// The graph of roots, in order, on n_threads; the set_rows op's time with op times on.
uint64_t compute_roots(OpGraph & g, std::initializer_list<ggml_tensor *> roots, int n_threads) {
    ggml_cgraph * graph = ggml_new_graph(g.ctx());
    for (ggml_tensor * t : roots) {
        ggml_build_forward_expand(graph, t);
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, n_threads);
    ggml_cpu_op_times_enable(true);
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    std::vector<uint64_t> ns(GGML_OP_COUNT);
    ggml_cpu_op_times_read(ns.data());
    ggml_cpu_op_times_enable(false);
    ggml_backend_free(backend);
    return ns[GGML_OP_SET_ROWS];
}

std::vector<char> plane_bytes(const ggml_tensor * t) {
    return std::vector<char>((const char *)t->data, (const char *)t->data + ggml_nbytes(t));
}

TEST(SetRows, OfAStreamedProductRunsInItsTasksWithTheSameBits) {
    for (const CacheWriteCase & c : CACHE_WRITE_CASES) {
        SCOPED_TRACE(c.what);
        const int64_t K = 96, M = c.D * c.H, P = 9;
        OpGraph g;
        ggml_tensor * x = g.random(GGML_TYPE_F32, {K, c.T, 1, 1});
        const int64_t rows = c.stacked ? 3 * M : M;
        ggml_tensor * w[2] = {g.random(c.weights, {K, rows, 1, 1}), g.random(c.weights, {K, rows, 1, 1})};
        ggml_tensor * b = g.random(GGML_TYPE_F32, {rows, 1, 1, 1});
        ggml_tensor * start[2] = {g.random(c.plane, {c.D, P, c.H, 1}), g.random(c.plane, {c.D, P, c.H, 1})};
        ggml_tensor * idx = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, c.T);
        for (int64_t t = 0; t < c.T; ++t) {
            ((int32_t *)idx->data)[t] = (int32_t)(5 - 3 * t);
        }
        const int n = c.pair ? 2 : 1;
        auto product = [&](int i, ggml_tensor * from) {
            ggml_tensor * y = ggml_mul_mat(g.ctx(), w[c.stacked ? 0 : i], from);
            return c.bias && (c.stacked || i == n - 1) ? ggml_add(g.ctx(), y, b) : y;
        };
        // Plane i's heads of product result y (its part i + 1 of three where stacked).
        auto heads = [&](ggml_tensor * y, int i) {
            if (c.stacked) {
                y = ggml_view_2d(g.ctx(), y, M, c.T, y->nb[1], (size_t)((i + 1) * M) * sizeof(float));
            }
            return ggml_permute(g.ctx(), ggml_reshape_3d(g.ctx(), y, c.D, c.H, c.T), 0, 2, 1, 3);
        };
        auto fresh_plane = [&](int i) {
            ggml_tensor * p = ggml_dup_tensor(g.ctx(), start[i]);
            std::memcpy(p->data, start[i]->data, ggml_nbytes(p));
            return p;
        };
        // The products alone, then the writes from copies of their results.
        std::vector<char> expected[2];
        for (int i = 0; i < n; ++i) {
            ggml_tensor * y = product(i, x); // the same product for both planes where stacked
            compute_roots(g, {y}, 1);
            ggml_tensor * copy = ggml_dup_tensor(g.ctx(), y);
            std::memcpy(copy->data, y->data, ggml_nbytes(y));
            ggml_tensor * p = fresh_plane(i);
            compute_roots(g, {ggml_set_rows(g.ctx(), p, heads(copy, i), idx)}, 1);
            expected[i] = plane_bytes(p);
        }
        for (int threads = 1; threads <= 8; ++threads) {
            SCOPED_TRACE(threads);
            ggml_tensor * y[2] = {product(0, x), n > 1 && !c.stacked ? product(1, x) : nullptr};
            y[1] = c.stacked ? y[0] : y[1];
            ggml_tensor * p[2] = {fresh_plane(0), fresh_plane(1)};
            ggml_tensor * written[2] = {ggml_set_rows(g.ctx(), p[0], heads(y[0], 0), idx),
                                        n > 1 ? ggml_set_rows(g.ctx(), p[1], heads(y[1], 1), idx) : nullptr};
            const uint64_t write_ns = n > 1 ? compute_roots(g, {y[0], y[1], written[0], written[1]}, threads)
                                            : compute_roots(g, {y[0], written[0]}, threads);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(plane_bytes(p[i]), expected[i]) << "plane " << i;
            }
            if (threads == 1) {
                EXPECT_EQ(write_ns == 0, c.moved) << "the write " << (write_ns == 0 ? "ran" : "did not run") << " in the product";
            }
        }
    }
}

} // namespace
