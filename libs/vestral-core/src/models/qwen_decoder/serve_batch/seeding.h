#pragma once
// Seeding the batched resident key-value planes from host memory whenever the batch installs
// them for a width: a live row from its slot's host cache, a free row from a dummy seed of one
// zero position. Decode steps write only the resident planes, so before a width change each live
// slot's host cache is first brought up to date by replaying its generated tokens on the host.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "models/qwen_decoder/serve_batch/batch_types.h"

namespace vestral::models::qwen_decoder {

// One written zero position per layer, admitted like a slot's cache.
using QwenDummySeed = QwenHostKvCacheOwner;
using QwenDummySeeds = std::vector<std::optional<QwenDummySeed>>;

std::expected<QwenDummySeed, ServeBatchError> build_qwen_serve_batch_dummy_seed(const QwenDecoderContractGeometry& geometry,
                                                                              BackendClass backend_class, std::uint64_t span);
// One seed per empty entry, in the geometry of the first live slot.
std::expected<QwenDummySeeds, ServeBatchError> build_dummy_seeds_for_empty_slots(const QwenSlots& slots, std::uint64_t span);

enum class QwenSeedingKind : std::uint8_t { Initial, Rebucketed };
// The host cache of every row in slot order: the slot's own, or the empty row's dummy seed.
std::expected<std::vector<const QwenHostKvCache*>, ServeBatchError> qwen_seed_rows(const QwenSlots& slots, const QwenDummySeeds& seeds,
                                                                                  QwenSeedingKind kind);

// Positions of a live slot whose keys and values the resident planes hold: the prompt and every
// generated token but the last.
std::expected<std::uint64_t, ServeBatchError> qwen_replay_target(const QwenSlotDecodeState& state);

// Replays every live slot's missing positions into its host cache, then rebuilds the decoder's
// batched graph at the array's width seeded from the rows.
std::expected<void, ServeBatchError> replay_qwen_host_kv(QwenSlots& slots, QwenDecoderRuntime& decoder, std::uint64_t span);

}  // namespace vestral::models::qwen_decoder
