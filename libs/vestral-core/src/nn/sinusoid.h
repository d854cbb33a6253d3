#pragma once
// Sinusoidal position tables: the host-side inverse frequencies and the graph step that turns
// frequencies and positions into sines and cosines.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "nn/labelled.h"

namespace vestral::nn {

// f_i = 10000^(-2i/dim), i < dim/2.
std::vector<float> sinusoid_inverse_frequencies(uint64_t dim);
// f_i = exp(-ln(10000)·i / max(dim/2 - 1, 1)), i < dim/2.
std::vector<float> sinusoid_log_inverse_frequencies(uint64_t dim);

// Interleaved: rows 2i, 2i+1 hold sin, cos of f_i·pos. Concatenated: all sines, then all cosines.
enum class SinusoidLayout : uint8_t { Interleaved, Concatenated };

// Labels of the angle product, the sines, the cosines and their joining; one label names them all.
struct SinusoidLabels {
    const char *angles, *sin, *cos, *join;
    SinusoidLabels(const char* all) : angles(all), sin(all), cos(all), join(all) {}
    SinusoidLabels(const char* a, const char* s, const char* c, const char* j) : angles(a), sin(s), cos(c), join(j) {}
};

// inv_freq f32 [1, n_freq], positions f32 [1, n_positions] → [2·n_freq, n_positions].
ggml_tensor* sinusoid_positions(GraphBuilder& b, ggml_tensor* inv_freq, ggml_tensor* positions, uint64_t n_freq,
                                uint64_t n_positions, SinusoidLayout layout, const SinusoidLabels& labels);
CheckedTensor build_sinusoid_position_tensor(RunnerGraph& graph, ggml_tensor* inv_freq, ggml_tensor* positions,
                                             uint64_t n_freq, uint64_t n_positions, SinusoidLayout layout);

// A SAN-M encoder's input built on the host: the prompt rows before the LFR rows, all scaled by
// sqrt(d_model), plus sines then cosines of positions 1..T over the first 2·(width/2) columns.
struct PositionEncodedRows {
    std::vector<float> values;
    std::uint64_t rows = 0;
    std::uint64_t width = 0;
};

std::expected<PositionEncodedRows, std::string> sanm_position_encoding(std::span<const std::vector<float>> prompt_rows, std::span<const float> lfr,
                                                                     std::uint64_t feature_dim, std::uint64_t d_model);

}  // namespace vestral::nn
