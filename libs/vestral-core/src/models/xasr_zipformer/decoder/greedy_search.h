#pragma once
// Greedy transducer search over one chunk's encoder frames, on the host decoder and joiner or on
// the device head: a blank moves to the next frame, any other token is emitted and the same frame
// asked again, at most eight times.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "models/xasr_zipformer/decoder/device_head.h"
#include "models/xasr_zipformer/decoder/stateless_decoder.h"

namespace vestral::models::xasr_zipformer {

// What a search appends to: the context it updates and the three lists of emissions.
struct XasrEmissions {
    XasrDecoderContext context;
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint64_t> frames;  // global encoder frame of each token
    std::vector<float> probabilities;
};

// Where emissions stood: going back to it drops what was appended since and restores the context.
struct XasrEmissionsMark {
    std::size_t tokens = 0;
    XasrDecoderContext context;
};
XasrEmissionsMark mark_xasr_emissions(const XasrEmissions& emissions);
void rewind_xasr_emissions(XasrEmissions& emissions, const XasrEmissionsMark& mark);

struct XasrGreedyChunk {
    std::span<const float> frames;  // frame-major
    std::uint64_t frame_count = 0, width = 0;
    std::uint64_t frame_offset = 0;  // global index of the first frame
};

// The number of tokens appended. A failure (a cancel included) drops what this chunk appended and
// restores the context, so the chunk can be decoded again without duplicating text.
std::expected<std::uint64_t, std::string> decode_xasr_greedy_host(const XasrGreedyChunk& chunk, const XasrHostDecoding& decoding,
                                                                  std::size_t max_symbols, XasrEmissions& emissions,
                                                                  const std::function<bool()>& canceled);

// The same on the device head: with its speculative graph it first tests a chunk's worth of the
// next frames for blanks at once and skips the leading run, then decodes one frame symbol by symbol.
std::expected<std::uint64_t, std::string> decode_xasr_greedy_device(const XasrGreedyChunk& chunk, XasrDeviceHead& head, std::size_t max_symbols,
                                                                    XasrEmissions& emissions, const std::function<bool()>& canceled);

}  // namespace vestral::models::xasr_zipformer
