#pragma once
// Fresh resident planes filled from host caches: per layer one host buffer per plane holding every
// sequence slot (each slot's first written rows copied, the rest zero), uploaded once.
#include <cstdint>
#include <expected>

#include "models/qwen_decoder/reuse_graph.h"

namespace vestral::models::qwen_decoder {

// Host f32 into resident f16 (round to nearest even) or host q8_0 into resident q8_0 (bytes as
// they are); the seed must cover every sequence of the planes.
std::expected<void, GgmlCpuGraphError> seed_batched_resident_kv(const QwenDecoderRuntime& runtime, nn::ResidentKvCache& planes,
                                                                std::uint64_t span, const ResidentKvSeed& seed);

// Row `row` of the installed batched graph's planes from the first `prefix` positions of one
// host cache (the rest of the row zero), one upload per plane and layer; the other rows stay.
std::expected<void, GgmlCpuGraphError> seed_resident_kv_slot_from_host(QwenDecoderRuntime& runtime, std::uint64_t row, std::uint64_t span,
                                                                       const QwenHostKvCache& host, std::uint64_t prefix);

}  // namespace vestral::models::qwen_decoder
