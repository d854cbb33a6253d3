/*
 * Runs small ggml graphs on the CPU runner and compares the results with values worked out by
 * hand, along with the exact text of refusals. A typical case takes a runner, begins a graph on
 * it, creates tensors and ops, uploads inputs, computes and reads back. That order matters,
 * because the first upload starts backend allocation and closes the graph to new tensors and ops.
 * Arena tensors follow the same pattern with storage of their own, which a runner graph can use as
 * weights. The last cases read the context log on standard error and check the byte budget from
 * which contexts are sized.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/device_top1.h"
#include "graph_fixture.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;

// y = W x + b for W [4 x 3] (ggml [3, 4]), x two columns of 3, b [4].
TEST(RunnerGraph, LinearLayerEqualsHostReferenceWithAndWithoutScheduler) {
    // Both modes are held to one host reference, so a difference between scheduled and direct
    // compute shows up as a failure in one of the two passes.
    for (bool scheduler : {false, true}) {
        GgmlGraphRunner runner = cpu_runner(scheduler);
        RunnerGraph g = begin(runner);
        // ggml gives the row length first, so (3, 4) is four rows of three values. That is why wv
        // is indexed below as row * 3 + k.
        ggml_tensor* w = f32_2d(g, 3, 4);
        ggml_tensor* x = f32_2d(g, 3, 2);
        ggml_tensor* b = value_of(runner_new_tensor_1d(g, 4, "bias")).tensor;
        ggml_tensor* y = value_of(checked_add(g, value_of(checked_mul_mat(g, w, x, false)).tensor, b)).tensor;

        std::vector<float> wv{1, 2, 3, -1, 0.5f, 2, 0, 0, 1, 4, -2, 0.25f};
        std::vector<float> xv{0.5f, -1, 2, 3, 1, -0.5f};
        std::vector<float> bv{0.1f, 0.2f, -0.3f, 1};
        ASSERT_TRUE(upload_f32_input(g, w, wv, "w"));
        ASSERT_TRUE(upload_f32_input(g, x, xv, "x"));
        ASSERT_TRUE(upload_f32_input(g, b, bv, "b"));
        // The 8 is a count of floats, four result rows for each of two columns. It has to match
        // the output tensor exactly.
        auto out = value_of(compute_graph_output(g, y, 8));
        // No lifecycle observer is installed here, so the output carries no evidence. The observer
        // test further down covers the opposite case.
        EXPECT_FALSE(out.evidence_present);
        for (int col = 0; col < 2; ++col) {
            for (int row = 0; row < 4; ++row) {
                double ref = bv[row];
                // For column 0, row 0 this gives 0.1 + 1*0.5 + 2*(-1) + 3*2 = 4.6. The sum is kept
                // in double while the graph works in float, hence the tolerance in the comparison.
                for (int k = 0; k < 3; ++k) ref += double(wv[row * 3 + k]) * xv[col * 3 + k];
                EXPECT_NEAR(out.values[col * 4 + row], ref, 1e-5) << "scheduler=" << scheduler;
            }
        }
    }
}

TEST(RunnerGraph, OutputRequestsAreCheckedBeforeAnythingIsAllocated) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    ggml_tensor* x = f32_2d(g, 4, 2);
    // A half tensor of the same shape as x, so the refusal below can only come from the element
    // type and not from the count of 8.
    ggml_tensor* h = value_of(runner_new_tensor_2d_f16(g, 4, 2, "half")).tensor;
    auto empty = compute_graph_outputs_f32(g, {});
    EXPECT_EQ(empty.error().to_string(), "ggml cpu graph input tensors are unsupported: at least one output tensor is required");
    EXPECT_EQ(compute_graph_output(g, h, 8).error().to_string(),
              "ggml cpu graph input tensors are unsupported: operation requires a specific tensor element type");
    // Seven floats are 28 bytes while x holds 4 * 2 * 4 = 32. A count that is too small is
    // refused, not treated as a request for a prefix.
    EXPECT_EQ(compute_graph_output(g, x, 7).error().to_string(),
              "ggml cpu graph output byte width mismatch: expected=28, actual=32");
    // Holds after three refused requests, so a caller can still add tensors and ops to the graph
    // once it has corrected its request.
    EXPECT_FALSE(g.allocation_started);
    EXPECT_EQ(compute_row_partitioned_output(g, x, 0, 4).error().reason,
              std::string("row-partitioned output dimensions must be positive"));
}

// Rows come in order whatever the chunk size (one row when a row is wider than the chunk); a
// refused row ends the reading.
TEST(RunnerGraph, ChunkedRowReadBackVisitsEveryRowInOrder) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A row is two floats, 8 bytes. The sizes cover a chunk smaller than a row, one of exactly a
    // row, one of two rows, which does not divide the five rows evenly, and one larger than the
    // whole 40-byte output.
    for (std::uint64_t chunk_bytes : {4u, 8u, 16u, 1u << 20}) {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        ggml_tensor* x = f32_2d(g, 2, 5);
        ggml_tensor* y = value_of(checked_scale(g, x, 2.0f)).tensor;
        ASSERT_TRUE(upload_f32_input(g, x, values, "x"));
        std::vector<std::uint64_t> order;
        std::vector<float> seen;
        auto done = compute_output_rows_chunked(g, y, 5, 2, chunk_bytes, [&](std::uint64_t row, std::span<const float> v) {
            order.push_back(row);
            // The values are copied while the callback runs, so the test does not depend on how
            // long the span stays valid afterwards.
            seen.insert(seen.end(), v.begin(), v.end());
            return true;
        });
        ASSERT_TRUE(done) << done.error().to_string();
        // The result has two levels: the outer one tells whether the compute and reads worked, the
        // inner bool whether the callback accepted every row.
        EXPECT_TRUE(*done);
        EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4})) << chunk_bytes;
        EXPECT_EQ(seen, (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20})) << chunk_bytes;
    }
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    ggml_tensor* x = f32_2d(g, 2, 5);
    ggml_tensor* y = value_of(checked_scale(g, x, 1.0f)).tensor;
    ASSERT_TRUE(upload_f32_input(g, x, values, "x"));
    std::uint64_t visited = 0;
    auto stopped = compute_output_rows_chunked(g, y, 5, 2, 8, [&](std::uint64_t row, auto) {
        ++visited;
        // Rows 0 and 1 are accepted and row 2 is refused, so the callback runs three times and
        // rows 3 and 4 are never visited.
        return row < 2;
    });
    ASSERT_TRUE(stopped);
    // Stopping early is not an error: the call succeeds and holds false. Code that tests only the
    // outer result would take a partial read for a complete one.
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(visited, 3u);
    EXPECT_EQ(compute_output_rows_chunked(g, x, 0, 2, 8, [](std::uint64_t, auto) { return true; }).error().reason,
              std::string("row-partitioned output dimensions must be positive"));
}

TEST(RunnerGraph, OutputsIntoCallerBuffers) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    ggml_tensor* x = f32_2d(g, 3, 1);
    ggml_tensor* doubled = value_of(checked_scale(g, x, 2.0f)).tensor;
    ggml_tensor* negated = value_of(checked_scale(g, x, -1.0f)).tensor;
    EXPECT_EQ(build_compute_outputs(g, {}).error().reason, std::string("at least one output tensor is required"));
    float a[3], b[3];
    // The third member is the room in the caller's buffer counted in floats. Two floats are 8
    // bytes against the 12 of the tensor, so the request is refused even though the array itself
    // has space for three.
    const BufferRequest short_request[] = {{doubled, a, 2}};
    EXPECT_EQ(build_compute_outputs(g, short_request).error().to_string(),
              "ggml cpu graph output byte width mismatch: expected=8, actual=12");
    // Uploaded only after the refusals, and the compute below still succeeds, so a refused request
    // leaves the graph usable.
    ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>{1, 2, 3}, "x"));
    // Two outputs derived from the same input are filled by one call, each into its own buffer.
    const BufferRequest requests[] = {{doubled, a, 3}, {negated, b, 3}};
    ASSERT_TRUE(build_compute_outputs(g, requests));
    EXPECT_EQ(std::vector<float>(a, a + 3), (std::vector<float>{2, 4, 6}));
    EXPECT_EQ(std::vector<float>(b, b + 3), (std::vector<float>{-1, -2, -3}));
}

// A graph whose only effect is a row written into a destination tensor.
TEST(RunnerGraph, SideEffectGraphsArePreparedOnceAndComputed) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    // Preparing and computing both refuse a graph without roots, with the same reason. Such a
    // graph has no output to request, so the marked root is what gives it work to do.
    EXPECT_EQ(prepare_side_effect_graph(g).error().reason, std::string("at least one side-effect root is required"));
    EXPECT_EQ(compute_side_effect_graph(g).error().reason, std::string("at least one side-effect root is required"));
    ggml_tensor* dst = f32_2d(g, 2, 3);
    ggml_tensor* row = f32_2d(g, 2, 1);
    ggml_tensor* at = value_of(runner_new_tensor_1d_i32(g, 1, "at")).tensor;
    // The root has to be marked before the graph is prepared and before any upload, since marking
    // is refused once the graph is frozen.
    ASSERT_TRUE(mark_side_effect_root_plain(g, value_of(checked_set_rows(g, dst, row, at)).tensor));
    ASSERT_TRUE(prepare_side_effect_graph(g));
    ASSERT_NE(g.prepared, nullptr);
    ASSERT_TRUE(upload_f32_input(g, dst, std::vector<float>(6, 0.0f), "dst"));
    ASSERT_TRUE(upload_f32_input(g, row, std::vector<float>{7, 8}, "row"));
    // Only the row index is uploaded again between the computes. The first pass writes {7, 8} to
    // row 2 and the second to row 0. Row 2 keeps its values, because nothing clears dst in
    // between.
    for (int32_t index : {2, 0}) {
        ASSERT_TRUE(upload_i32_input(g, at, std::vector<int32_t>{index}, "at"));
        ASSERT_TRUE(compute_side_effect_graph(g));
    }
    std::vector<float> written(6);
    // The destination is read straight from the backend, as no output was requested. The 24 bytes
    // are six floats.
    ggml_backend_tensor_get(dst, written.data(), 0, 24);
    EXPECT_EQ(written, (std::vector<float>{7, 8, 0, 0, 7, 8}));
}

TEST(RunnerGraph, FirstUploadFreezesTheGraph) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    ggml_tensor* x = f32_2d(g, 2, 2);
    ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>(4, 1.0f), "x"));
    // Counted after the upload, so the comparison at the end covers just the three refused calls
    // and proves that none of them left a tensor behind in the context.
    int before = tensor_count(g.context);
    // Marking an existing tensor as an output adds no tensor, yet it is refused as well: the
    // freeze covers changes to the graph's roles, not just its size.
    auto frozen = checked_set_output(g, x);
    EXPECT_EQ(frozen.error().to_string(),
              "ggml cpu graph cannot add new tensors or ops after backend allocation has started (ggml_set_output)");
    // The reason is the name of the refused operation, so each entry point can be told apart
    // although the cause is the same.
    EXPECT_EQ(mark_side_effect_root(g, x).error().reason, std::string("ggml_build_forward_expand(side_effect)"));
    EXPECT_EQ(runner_new_tensor_1d(g, 3, "late").error().reason, std::string("ggml_new_tensor_1d"));
    EXPECT_EQ(tensor_count(g.context), before);
}

TEST(RunnerGraph, UploadRangesAndTypes) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    ggml_tensor* x = f32_2d(g, 4, 1);
    std::vector<uint8_t> bytes(16, 0);
    // A graph input accepts fewer values than it holds, here one float of four. The typed arena
    // uploads tested below insist on the full size instead.
    EXPECT_TRUE(upload_f32_input(g, x, std::vector<float>(1, 0.0f), "x"));
    // Offset 4 plus length 12 ends exactly at byte 16, the last range that fits. One more byte, as
    // in the next call, reaches 17 and is refused.
    EXPECT_TRUE(upload_tensor_bytes(g, x, bytes.data(), 4, 12, "x"));
    EXPECT_EQ(upload_tensor_bytes(g, x, bytes.data(), 4, 13, "x").error().to_string(),
              "ggml cpu graph tensor byte range out of bounds for 'x': offset=4, len=13, nbytes=16");
    // One i32 would fit by size, so this refusal rests on the element type alone.
    EXPECT_EQ(upload_i32_input(g, x, std::vector<int32_t>{1}, "x").error().reason,
              std::string("tensor upload expects i32 tensor element type"));
    const float two = 2.0f;
    std::vector<uint8_t> raw(16, 0);
    // Byte 12 is where the fourth float begins, so reading that element back shows that the raw
    // bytes landed at the right place.
    std::memcpy(raw.data() + 12, &two, 4);
    ASSERT_TRUE(upload_input_bytes(g, x, raw, "x"));
    float last = 0;
    ggml_backend_tensor_get(x, &last, 12, 4);
    EXPECT_EQ(last, 2.0f);
    raw.push_back(0);
    EXPECT_EQ(upload_input_bytes(g, x, raw, "x").error().to_string(),
              "ggml cpu graph tensor byte range out of bounds for 'x': offset=0, len=17, nbytes=16");
}

TEST(RunnerGraph, ArenaUploadsOfHalvesAndWholeTensors) {
    GgmlGraphRunner runner = cpu_runner();
    auto arena = value_of(create_static_tensor_arena_context(runner, 64 * 1024));
    ggml_tensor* h = value_of(arena_new_tensor_2d(arena, GGML_TYPE_F16, 4, 1, "h"));
    ggml_tensor* w = value_of(arena_new_tensor_1d_f32(arena, 2, "w"));
    // Reads the tensor back as raw 16-bit patterns, so the checks compare exact encodings and not
    // rounded floats.
    auto halves = [&] {
        std::vector<uint16_t> out(4);
        ggml_backend_tensor_get(h, out.data(), 0, 8);
        return out;
    };
    // The sizes in the message are those of the stored halves: two values make 4 bytes, the
    // tensor's four make 8. The width of the source floats plays no part.
    EXPECT_EQ(upload_static_f32_as_f16(arena, h, std::vector<float>{1, 2}, "h").error().to_string(),
              "ggml cpu graph input byte width mismatch for 'h': expected=4, actual=8");
    // The values convert exactly to half precision, so the patterns can be compared bit for bit.
    // 65504 is the largest finite half, 0x7BFF, and marks the upper edge of the range.
    ASSERT_TRUE(upload_static_f32_as_f16(arena, h, std::vector<float>{1, -2, 0.5f, 65504}, "h"));
    EXPECT_EQ(halves(), (std::vector<uint16_t>{0x3C00, 0xC000, 0x3800, 0x7BFF}));
    // The offset counts elements, not bytes: 2 replaces the third half and leaves its neighbours
    // alone. The refusal that follows shows the conversion, with element 3 reported as byte offset
    // 6.
    ASSERT_TRUE(upload_static_at_offset(arena, h, std::vector<uint16_t>{0x4000}, 2, "h"));
    EXPECT_EQ(halves(), (std::vector<uint16_t>{0x3C00, 0xC000, 0x4000, 0x7BFF}));
    EXPECT_EQ(upload_static_at_offset(arena, h, std::vector<uint16_t>{0, 0}, 3, "h").error().to_string(),
              "ggml cpu graph tensor byte range out of bounds for 'h': offset=6, len=4, nbytes=8");
    // Two bytes per element turn 2^63 into 2^64, which wraps to 0 in 64 bits. Without the overflow
    // check the write would appear to start at the first element and pass the range check.
    EXPECT_EQ(upload_static_at_offset(arena, h, std::vector<uint16_t>{0}, uint64_t{1} << 63, "h").error().reason,
              std::string("tensor byte offset overflow"));

    const float values[] = {3, 4};
    const auto* bytes = reinterpret_cast<const uint8_t*>(values);
    EXPECT_EQ(upload_static_arena_tensor(arena, w, std::span(bytes, 4), "w").error().to_string(),
              "ggml cpu graph input byte width mismatch for 'w': expected=4, actual=8");
    ASSERT_TRUE(upload_static_arena_tensor(arena, w, std::span(bytes, 8), "w"));
    // A refusal keeps a name built at run time after the name is gone.
    auto refused = [&] {
        // The string lives only inside the lambda and is destroyed before the error is turned into
        // text. An error holding just the pointer would then read freed memory.
        const std::string name = "layer_" + std::to_string(17) + "_positional_rows";
        return upload_static_arena_tensor(arena, w, std::span(bytes, 4), name.c_str()).error();
    }();
    // A new string of similar length may be given the storage the name has just released, which
    // makes a dangling pointer likely to show up as wrong text in the next check.
    const std::string reused(31, 'x');
    EXPECT_EQ(refused.to_string(), "ggml cpu graph input byte width mismatch for 'layer_17_positional_rows': expected=4, actual=8");
    float read[2];
    ggml_backend_tensor_get(w, read, 0, 8);
    EXPECT_EQ(read[1], 4.0f);
}

// A queued payload goes in by its own kind, f32, f16 or raw bytes, and reports the bytes written.
TEST(RunnerGraph, ArenaPayloadsUploadByTheirKind) {
    GgmlGraphRunner runner = cpu_runner();
    auto arena = value_of(create_static_tensor_arena_context(runner, 64 * 1024));
    const float f32[] = {1.5f, -2};
    // The byte image of the two floats serves both as the raw payload and as the expected content
    // of the f32 tensors.
    const std::vector<uint8_t> raw(reinterpret_cast<const uint8_t*>(f32), reinterpret_cast<const uint8_t*>(f32) + 8);
    // One row of the table: the tensor type to create, the payload to queue and the exact bytes
    // expected in the tensor afterwards.
    struct Case {
        const char* what;
        ggml_type type;
        StaticPayload payload;
        std::vector<uint8_t> stored;
    };
    const std::vector<Case> cases{
        {"f32", GGML_TYPE_F32, std::vector<float>{1.5f, -2}, raw},
        {"f16", GGML_TYPE_F16, std::vector<uint16_t>{0x3C00, 0xC000, 0x3800, 0x7BFF}, {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38, 0xFF, 0x7B}},
        {"bytes", GGML_TYPE_F32, std::make_shared<const std::vector<uint8_t>>(raw), raw},
    };
    // Every tensor is created before the first upload, because uploading allocates the arena and
    // closes it to new tensors. Merging the two loops would fail at the second case.
    std::vector<ggml_tensor*> tensors;
    for (const Case& c : cases) {
        // Four halves or two floats come to 8 bytes either way, which lets the checks below use
        // one size for all cases.
        tensors.push_back(value_of(arena_new_tensor_2d(arena, c.type, c.type == GGML_TYPE_F16 ? 4 : 2, 1, c.what)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto bytes = upload_static_payload(arena, tensors[i], cases[i].payload, cases[i].what);
        ASSERT_TRUE(bytes) << cases[i].what << ": " << bytes.error().to_string();
        EXPECT_EQ(*bytes, 8u) << cases[i].what;
        std::vector<uint8_t> read(8);
        ggml_backend_tensor_get(tensors[i], read.data(), 0, 8);
        EXPECT_EQ(read, cases[i].stored) << cases[i].what;
    }
    // Two halves are 4 bytes against the 8 of the f32 tensor. The refusal is reported as a width
    // mismatch, not as a difference in element type.
    EXPECT_EQ(upload_static_payload(arena, tensors[0], std::vector<uint16_t>{1, 2}, "short").error().to_string(),
              "ggml cpu graph input byte width mismatch for 'short': expected=4, actual=8");
}

TEST(RunnerGraph, ArenaUploadsNeedTheWholeTensorAndCloseTheArena) {
    GgmlGraphRunner runner = cpu_runner();
    EXPECT_EQ(create_static_tensor_arena_context(runner, 0).error().to_string(),
              "ggml cpu graph context bytes must be positive");
    auto arena = value_of(create_static_tensor_arena_context(runner, 64 * 1024));
    ggml_tensor* w = value_of(arena_new_tensor_2d_f32(arena, 4, 2, "weight"));
    EXPECT_EQ(upload_static_f32(arena, w, std::vector<float>(7, 1.0f), "weight").error().to_string(),
              "ggml cpu graph input byte width mismatch for 'weight': expected=28, actual=32");
    std::vector<uint8_t> prefix(28, 0);
    // The raw byte upload accepts the 28-byte prefix that the typed upload has just refused.
    // Callers that need a completely filled tensor get that check from the typed call alone.
    EXPECT_TRUE(upload_static_bytes(arena, w, prefix, 0, "weight"));
    EXPECT_TRUE(arena.allocated());
    // Even a partial upload allocates the arena, so any tensor still to be added has to be created
    // before the first write.
    EXPECT_EQ(arena_new_tensor_1d_f32(arena, 2, "late").error().kind, GraphErrorKind::GraphFrozen);

    // An arena weight used by a runner graph.
    std::vector<float> wv{1, 2, 3, 4, 5, 6, 7, 8};
    // Closing the arena stops new tensors, not new data: the same weight may be written again.
    ASSERT_TRUE(upload_static_f32(arena, w, wv, "weight"));
    RunnerGraph g = begin(runner);
    ggml_tensor* x = f32_2d(g, 4, 1);
    // The weight belongs to the arena and the input to the graph. The arena is already allocated
    // here, so the graph uses the uploaded values in place: rows 1..4 and 5..8 times ones give 10
    // and 26.
    ggml_tensor* y = value_of(checked_mul_mat(g, w, x, false)).tensor;
    ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>{1, 1, 1, 1}, "x"));
    auto out = value_of(compute_graph_output(g, y, 2));
    EXPECT_EQ(out.values, (std::vector<float>{10, 26}));
}

TEST(RunnerGraph, RepeatedComputesOfOneGraphAreRefusedWhenTheContextIsFullNewStepsAreNot) {
    GgmlGraphRunner runner = cpu_runner(false, 4096);
    RunnerGraph g = begin(runner);
    ggml_tensor* x = f32_2d(g, 2, 1);
    ggml_tensor* y = value_of(checked_add(g, x, x)).tensor;
    ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>{1, 2}, "x"));
    std::optional<GgmlCpuGraphError> refusal;
    // Each compute builds a new graph object in the same context, as the failing
    // ggml_new_graph_custom call shows, and that space is not given back between computes. The
    // limit of 100 only keeps the loop finite should no refusal come.
    for (int i = 0; i < 100 && !refusal; ++i) {
        auto out = compute_graph_output(g, y, 2);
        if (!out) refusal = out.error();
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->to_string(), "ggml cpu graph construction failed at 'ggml_new_graph_custom'");

    // Beginning a new graph on the same runner makes the context's space available again, so 100
    // steps pass where 100 computes of one graph could not. Long-running callers should begin a
    // graph for each step.
    for (int step = 0; step < 100; ++step) {
        RunnerGraph s = begin(runner);
        ggml_tensor* a = f32_2d(s, 2, 1);
        ggml_tensor* b = value_of(checked_add(s, a, a)).tensor;
        ASSERT_TRUE(upload_f32_input(s, a, std::vector<float>{float(step), 1}, "a"));
        ASSERT_EQ(value_of(compute_graph_output(s, b, 2)).values[0], 2.0f * step);
    }
}

TEST(RunnerGraph, EvidenceIsPresentAndConsistentUnderAnObserver) {
    auto ledger = std::make_shared<ObservationLedger>(true, 7, 1);
    // The previous observer is kept so that it can be put back below; otherwise the ledger would
    // go on observing the tests that follow.
    auto previous = set_graph_lifecycle_scope(GraphLifecycleObserver{ledger, 7, true});
    {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        ggml_tensor* x = f32_2d(g, 3, 1);
        ggml_tensor* y = value_of(checked_add(g, x, x)).tensor;
        ggml_tensor* z = value_of(checked_mul(g, x, x)).tensor;
        ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>{1, 2, 3}, "x"));
        // Both outputs belong to one compute. Results come back in request order, so the squares
        // are at index 1.
        OutputRequest requests[] = {{y, 3}, {z, 3}};
        auto out = value_of(compute_graph_outputs_f32(g, requests));
        EXPECT_TRUE(out.evidence_present);
        EXPECT_EQ(out.evidence.compute_sequence, 0u);
        EXPECT_EQ(out.values[1], (std::vector<float>{1, 4, 9}));
        // A second compute on the same graph moves the sequence from 0 to 1. Each of the three
        // rows gets evidence of its own, numbered 0 to 2 with a count of 3.
        auto rows = value_of(compute_row_partitioned_output(g, y, 3, 1));
        ASSERT_EQ(rows.evidence.size(), 3u);
        EXPECT_EQ(rows.evidence[2].output_index, 2u);
        EXPECT_EQ(rows.evidence[2].output_count, 3u);
        EXPECT_EQ(rows.evidence[0].compute_sequence, 1u);
    }
    set_graph_lifecycle_observer(previous);
    bool saw_evidence = false;
    for (const auto& e : ledger->entries()) saw_evidence |= e.tag == LedgerTag::OutputEvidence;
    EXPECT_TRUE(saw_evidence);
}

TEST(RunnerGraph, ArgmaxFirstOfRowMatrices) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    ggml_tensor* cube = value_of(runner_new_tensor_3d_f32(g, 4, 2, 2, "cube")).tensor;
    EXPECT_EQ(checked_argmax_first(g, cube).error().reason, std::string("ggml_argmax_first input must be a rank-2 row matrix"));
    ggml_tensor* m = f32_2d(g, 4, 2);
    ggml_tensor* idx = value_of(checked_argmax_first(g, m)).tensor;
    // Ties go to the lowest index. Row {1, 5, 5, 2} gives 1, not 2, and row {9, 0, 9, 9} gives 0
    // although 9 appears twice more.
    ASSERT_TRUE(upload_f32_input(g, m, std::vector<float>{1, 5, 5, 2, 9, 0, 9, 9}, "m"));
    EXPECT_EQ(value_of(compute_i32_output(g, idx, 2)).values, (std::vector<int32_t>{1, 0}));
}

// The device's pick is read back as one id and checked against the vocabulary it picks from.
TEST(RunnerGraph, DeviceTopOneIdIsCheckedAgainstTheVocabulary) {
    // The largest logit is at index 3. With a vocabulary of 4 that id is the last valid one, with
    // 3 it is the first outside. An empty expected text stands for success.
    for (auto [vocab, expected] : {std::pair<std::uint64_t, std::string>{4, ""}, {3, "device top-1 token id is outside vocab size"}}) {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        ggml_tensor* logits = f32_2d(g, 4, 1);
        ggml_tensor* pick = value_of(checked_argmax_first(g, logits)).tensor;
        ASSERT_TRUE(upload_f32_input(g, logits, std::vector<float>{1, 5, 2, 9}, "logits"));
        auto read = read_device_top1_token(g, pick, true, vocab);
        if (expected.empty()) {
            ASSERT_TRUE(read) << read.error().reason;
            EXPECT_EQ(read->top1, 3u);
            // Only the chosen id crosses back to the host, so a caller that needs the scores has
            // to request them separately.
            EXPECT_TRUE(read->logits.empty());
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().reason, expected);
        }
    }
}

// Holds the logging variable set for as long as the fixture object lives. GoogleTest builds a new
// fixture for each test, so the setting does not carry over.
class ContextLog : public ::testing::Test {
protected:
    testing::ScopedEnv env{"VESTRAL_LOG_GGML_CONTEXTS", ""};

    // Reduces captured text to "event label bytes" entries. The pointer must be present but is
    // dropped, since it changes between runs, and unrelated output on standard error is skipped.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        // The pattern also accepts adopt events. None is expected below, so one that did occur
        // would appear as an extra entry and fail the comparison.
        for (const auto& m : testing::find_all(text, "ggml_context (alloc|adopt|free) label=([a-z.\\-]+) bytes=([0-9]+) ptr=0x[0-9a-f]+")) {
            out.push_back(m.str(1) + " " + m.str(2) + " " + m.str(3));
        }
        return out;
    }
};

TEST_F(ContextLog, SessionsParkAndRestoreTheRunnerContext) {
    GgmlGraphRunner runner = cpu_runner(false, 256);
    std::string budget = std::to_string(graph_context_bytes(256));
    // Equal to the runner's budget because the session is opened for the same 256 nodes. The log
    // entries are told apart by label, not by size.
    std::string session_bytes = std::to_string(graph_context_bytes(256));
    ::testing::internal::CaptureStderr();
    { RunnerGraph g = begin(runner); }
    {
        // One node over the runner's capacity is refused before any context is touched; the
        // expected log has no entry for it.
        auto too_big = check_persistent_graph_capacity(runner, 257);
        EXPECT_EQ(too_big.error().reason, std::string("persistent graph node capacity exceeds its runner capacity"));
        // Opening a session first frees the runner's own context and then allocates the session's,
        // so the two budgets are not held at once until a graph is begun inside it.
        auto session = value_of(check_persistent_graph_capacity(runner, 256));
        EXPECT_TRUE(session.graph().capture_allowed);
        RunnerGraph g1 = begin(runner);  // restore
    }
    { RunnerGraph g2 = begin(runner); }  // reused: nothing logged
    {
        auto s1 = value_of(open_persistent_graph_context(runner, 4096, 16, false));  // parks
        auto s2 = value_of(open_persistent_graph_context(runner, 4096, 16, false));  // already parked
    }
    auto log = lines(::testing::internal::GetCapturedStderr());
    // The order is part of the check. The runner context restored by g1 outlives both g1 and the
    // session, which is why g2 logs nothing. It is freed once, when s1 opens, and s2 then finds
    // nothing left to free.
    std::vector<std::string> expected{
        "alloc ggml.runner-context " + budget,
        "free ggml.runner-context " + budget,
        "alloc ggml.persistent-graph-context " + session_bytes,
        "alloc ggml.runner-context " + budget,
        "free ggml.persistent-graph-context " + session_bytes,
        "free ggml.runner-context " + budget,
        "alloc ggml.persistent-graph-context 4096",
        "alloc ggml.persistent-graph-context 4096",
        "free ggml.persistent-graph-context 4096",
        "free ggml.persistent-graph-context 4096",
    };
    EXPECT_EQ(log, expected);
}

TEST_F(ContextLog, NothingIsWrittenWhenTheSwitchIsUnset) {
    // Unsets the variable that the fixture has set. It is destroyed before the fixture's member,
    // so the two settings are undone in reverse order.
    testing::ScopedEnv unset{"VESTRAL_LOG_GGML_CONTEXTS", std::nullopt};
    ::testing::internal::CaptureStderr();
    { GgmlGraphRunner runner = cpu_runner(); RunnerGraph g = begin(runner); }
    EXPECT_TRUE(lines(::testing::internal::GetCapturedStderr()).empty());
}

TEST(GraphContextBudget, CapsSmallGraphsAtOneMebibyte) {
    // Zero nodes are budgeted like one, so an empty request still yields a usable size.
    EXPECT_EQ(graph_context_bytes(0), graph_context_bytes(1));
    EXPECT_LT(graph_context_bytes(1), 1048576u);
    // Shows that the tensor overhead of 4096 nodes alone exceeds 1 MiB. Without this, the next
    // equality could hold by chance and would not prove that a cap applies.
    ASSERT_GT(4096 * ggml_tensor_overhead(), 1048576u);
    EXPECT_EQ(graph_context_bytes(4096), 1048576u);
    // One node past 4096 the cap ends and the full sum of tensor and graph overhead applies, so
    // the budget jumps here instead of growing smoothly.
    EXPECT_EQ(graph_context_bytes(4097), 4097 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4097, false));
    // The product would not fit in 64 bits. The result stays at the maximum, whereas a wrapped
    // value would look like a small, valid budget.
    EXPECT_EQ(graph_context_bytes(UINT64_MAX / 2), UINT64_MAX);
}

}  // namespace
}  // namespace vestral::ggml_runtime
