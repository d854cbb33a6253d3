/*
 * Lets a test run network blocks on a CPU graph and compare what comes out with golden tensors
 * read from disk, or check that a wrong operand is refused with the expected label and text. A
 * test adds its operands through Inputs, builds its ops on the returned tensors and calls compute,
 * which uploads the held values, runs the graph and returns f32 vectors for expect_close. The
 * refusal helpers need no compute, since they look at the error of the build call itself. The
 * generated streams and the error relative to the largest value serve tests that bring their own
 * reference.
 */
#pragma once
// Shared helpers of the network-block tests: the torch goldens, graph inputs uploaded after the
// graph is built, operand tensors for refusal checks and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../graph/graph_fixture.h"
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::nn::test {

using namespace ggml_runtime;
using namespace ggml_runtime::test;

// Tests compare whole error strings, so this prefix must match the runtime's wording to the
// character.
inline std::string U(const char* reason) { return std::string("ggml cpu graph input tensors are unsupported: ") + reason; }

inline std::string goldens_dir() { return std::string(VESTRAL_TEST_SOURCE_DIR) + "/goldens"; }

struct GoldenTensor {
    // A golden of 33 rows with 64 values each has dims {64, 33}.
    std::vector<int64_t> dims;  // fastest axis first
    std::vector<float> values;
};

// One file written by scripts/nn_goldens.py.
class Goldens {
public:
    // Reads the magic, a u32 record count, then per record a u32 name length, the name, a u32
    // rank, the rank's int64 dims and the f32 values. Fields go straight into memory, so the file
    // must have the host's byte order. The checks are EXPECT because a fatal gtest assertion
    // cannot be used in a constructor.
    explicit Goldens(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        char magic[4] = {};
        uint32_t count = 0;
        in.read(magic, 4).read(reinterpret_cast<char*>(&count), 4);
        EXPECT_TRUE(in && std::string(magic, 4) == "VNNG") << path;
        for (uint32_t r = 0; in && r < count; ++r) {
            uint32_t len = 0, rank = 0;
            in.read(reinterpret_cast<char*>(&len), 4);
            std::string name(len, '\0');
            in.read(name.data(), len).read(reinterpret_cast<char*>(&rank), 4);
            GoldenTensor t;
            t.dims.resize(rank);
            in.read(reinterpret_cast<char*>(t.dims.data()), rank * 8);
            // Starting at 1 gives a rank of 0 one value; dims {64, 33} give 2112 values, read as
            // 8448 bytes.
            size_t n = 1;
            for (int64_t d : t.dims) n *= static_cast<size_t>(d);
            t.values.resize(n);
            in.read(reinterpret_cast<char*>(t.values.data()), static_cast<std::streamsize>(n * 4));
            // A later record of the same name replaces the earlier one.
            tensors_[name] = std::move(t);
        }
        // A short read leaves the stream failed, which ends the loop at its next test and is
        // reported here.
        EXPECT_TRUE(in) << path;
    }
    static Goldens load(const char* file) { return Goldens(goldens_dir() + "/" + file); }

    // The reference points into this object, so the Goldens must outlive its use.
    const GoldenTensor& operator[](const std::string& name) const {
        auto it = tensors_.find(name);
        EXPECT_NE(it, tensors_.end()) << name;
        return it->second;
    }
    const std::map<std::string, GoldenTensor>& all() const { return tensors_; }

private:
    std::map<std::string, GoldenTensor> tensors_;
};

// Rows lie one after the other along the first axis, so 7 rows of width 64 are the first 448
// values. The tensor must hold at least that many rows.
inline std::vector<float> leading_rows(const GoldenTensor& t, size_t rows) {
    size_t width = static_cast<size_t>(t.dims[0]);
    return {t.values.begin(), t.values.begin() + static_cast<ptrdiff_t>(rows * width)};
}

inline void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance,
                         const std::string& what = "") {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // Absolute below 1, relative above: f16 storage rounds relative to the value.
    double worst = 0;
    // Index of the largest error, kept so that the failure message can show both values there.
    size_t at = 0;
    // An expected 0.5 read as 0.501 counts as 0.001, while an expected 200 read as 200.1 counts as
    // 0.1 / 200 = 0.0005.
    for (size_t i = 0; i < actual.size(); ++i) {
        // Equal values pass outright: masks hold infinities.
        double d = actual[i] == expected[i]
                       ? 0.0
                       : std::abs(double(actual[i]) - double(expected[i])) / std::max(1.0, std::abs(double(expected[i])));
        if (!(d <= worst)) worst = d, at = i;
    }
    EXPECT_LE(worst, tolerance) << what << " worst at " << at << ": " << actual[at] << " vs " << expected[at];
}

// Graph inputs whose values are uploaded once the whole graph is built.
struct Inputs {
    // Held by reference: the graph must outlive this object.
    RunnerGraph& g;
    // Tensors paired with their values, one list per element type because each type has its own
    // upload call. Compute does not clear them.
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> f32;
    std::vector<std::pair<ggml_tensor*, std::vector<uint16_t>>> f16;
    std::vector<std::pair<ggml_tensor*, std::vector<int32_t>>> i32;

    // The four extents must multiply to the number of values: 448 values fit [64, 7].
    ggml_tensor* add(std::vector<float> values, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        ggml_tensor* t = value_of(runner_new_tensor_4d(g, GGML_TYPE_F32, ne0, ne1, ne2, ne3, "input")).tensor;
        EXPECT_EQ(static_cast<size_t>(ggml_nelements(t)), values.size());
        // The input flag makes ggml's graph allocator place the tensor with the other inputs,
        // apart from their memory, so uploads do not overwrite one another.
        ggml_set_input(t);
        f32.emplace_back(t, std::move(values));
        return t;
    }
    ggml_tensor* add(const GoldenTensor& golden) {
        // Missing axes become 1, so {64, 33} is added as [64, 33, 1, 1]. The array has four
        // places, so a golden may have at most four axes.
        int64_t d[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < golden.dims.size(); ++i) d[i] = golden.dims[i];
        return add(golden.values, d[0], d[1], d[2], d[3]);
    }
    // The values are 16-bit patterns of half floats; the caller converts them beforehand.
    ggml_tensor* add_f16(std::vector<uint16_t> values, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
        ggml_tensor* t = value_of(runner_new_tensor_4d(g, GGML_TYPE_F16, ne0, ne1, ne2, ne3, "mask")).tensor;
        ggml_set_input(t);
        f16.emplace_back(t, std::move(values));
        return t;
    }
    ggml_tensor* add_i32(std::vector<int32_t> values) {
        ggml_tensor* t = value_of(runner_new_tensor_1d_i32(g, values.size(), "rows")).tensor;
        ggml_set_input(t);
        i32.emplace_back(t, std::move(values));
        return t;
    }
    // Requests each output in full and returns one vector per output, in the order asked for.
    // Uploads come before the compute, which reads them.
    std::vector<std::vector<float>> compute(std::vector<ggml_tensor*> outputs) {
        std::vector<OutputRequest> requests;
        for (ggml_tensor* t : outputs) requests.push_back({t, static_cast<uint64_t>(ggml_nelements(t))});
        for (auto& [t, v] : f32) EXPECT_TRUE(upload_f32_input(g, t, v, "input"));
        for (auto& [t, v] : f16) EXPECT_TRUE(upload_f16_input(g, t, v, "mask"));
        for (auto& [t, v] : i32) EXPECT_TRUE(upload_i32_input(g, t, v, "rows"));
        return value_of(compute_graph_outputs_f32(g, requests)).values;
    }
    // The vector is spelled out because a bare {out} would choose this overload again.
    std::vector<float> compute(ggml_tensor* out) { return compute(std::vector{out})[0]; }
};

template <class R>
void expect_refused(const R& result, const char* label, const std::string& text) {
    // Fatal, because reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_STREQ(result.error().label, label);
    EXPECT_EQ(result.error().error.to_string(), text) << label;
}

// One weight slot of a block replaced per case; building must fail with the case's label and text.
template <class Weights>
struct SlotRefusal {
    // A pointer to member, so one table of cases can name different slots of the same struct.
    ggml_tensor* Weights::*slot;
    ggml_tensor* operand;
    const char* label;
    std::string text;
};

template <class Weights, size_t N, class Build>
void expect_slot_refusals(const Weights& base, const SlotRefusal<Weights> (&cases)[N], Build build) {
    for (const SlotRefusal<Weights>& c : cases) {
        // Each case starts from a fresh copy of the base, so a replaced slot does not carry over
        // to the next case.
        Weights w = base;
        w.*c.slot = c.operand;
        expect_refused(build(w), c.label, c.text);
    }
}

// The splitmix stream of the decoder and encoder scripts (qwen_decoder/make_decoder.py): count values in [-1, 1) · scale + offset, rounded like numpy's f32.
inline std::vector<float> stream_values(std::uint64_t stream, std::uint64_t count, double scale, double offset) {
    std::vector<float> out(count);
    // Scale and offset are narrowed to f32 before use, so the arithmetic starts from f32 operands.
    const float s = static_cast<float>(scale), o = static_cast<float>(offset);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The stream number fills the upper 32 bits and the index the lower ones. Value i depends
        // on the stream and i alone, so a longer count extends a shorter one without changing it.
        std::uint64_t z = (stream << 32) + i + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The upper 53 bits fit a double exactly, so u lies in [0, 1): a shifted value of 2^52
        // gives 0.5, which becomes 0 in r.
        const double u = static_cast<double>(z >> 11) * 0x1p-53;
        const float r = static_cast<float>(2.0 * u - 1.0);
        // The product is rounded to f32 before the sum is formed. Joining both into one expression
        // would round once and could change the last bit.
        const float p = static_cast<float>(double(r) * double(s));
        out[i] = static_cast<float>(double(p) + double(o));
    }
    return out;
}

// max |actual - expected| over max |expected|.
inline double relative_to_largest(const std::vector<float>& actual, const std::vector<float>& expected) {
    // Not fatal, since the function returns a value; on a size mismatch the common leading part is
    // still measured.
    EXPECT_EQ(actual.size(), expected.size());
    double largest = 0, worst = 0;
    for (float e : expected) largest = std::max(largest, std::abs(double(e)));
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        const double d = std::abs(double(actual[i]) - double(expected[i]));
        if (!(d <= worst)) worst = d;
    }
    // Expected {2, -4} against actual {2.1, -4} gives 0.1 / 4 = 0.025. When all expected values
    // are zero there is nothing to divide by, and the absolute error is returned.
    return largest == 0 ? worst : worst / largest;
}

}  // namespace vestral::nn::test
