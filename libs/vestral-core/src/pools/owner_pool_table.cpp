/*
 * Holds the limits of the owner pools and host caches in two constant tables and looks rows up by
 * name. Whole tables go out as spans over static storage, single rows as copies found by one
 * shared linear search. The tables never change, so lookups need no lock. Only the memory budget
 * is read at run time, and it reaches a pool beside its row's limits.
 */
#include "pools/owner_pool_table.h"

#include <algorithm>
#include <array>
#include <limits>

#include "memory_admission/host_readings.h"

namespace vestral::pools {

namespace {

// Columns are owner name, idle owner limit and permits per key, so the whisper encoder row reads 8
// idle owners and 2 permits. Keep the array size equal to the row count: a larger size still
// compiles and appends rows with empty names and zero limits.
constexpr std::array<OwnerPoolRow, 34> kOwnerPools{{
    {"vestral-moonshine-encoder-owner", 4, 2},
    {"vestral-moonshine-decoder-owner", 4, 2},
    {"vestral-moonshine-unified-gpu-owner", 4, 2},
    {"vestral-mimo-asr-runtime-owner", 2, 2},
    {"vestral-cohere-encoder-owner", 4, 2},
    {"vestral-cohere-decoder-owner", 4, 2},
    {"vestral-cohere-unified-gpu-owner", 4, 2},
    {"vestral-moss-td-encoder-owner", 4, 2},
    {"vestral-moss-td-decoder-owner", 4, 2},
    {"vestral-moss-td-unified-owner", 4, 2},
    {"vestral-whisper-encoder-owner", 8, 2},
    {"vestral-whisper-decoder-owner", 8, 8},
    {"vestral-whisper-unified-gpu-owner", 8, 2},
    {"vestral-xasr-runtime-owner", 4, 4},
    {"vestral-funasr-nano-encoder-adapter-owner", 4, 2},
    {"vestral-funasr-nano-decoder-owner", 4, 2},
    {"vestral-funasr-nano-unified-gpu-owner", 4, 2},
    {"vestral-firered-aed-encoder-owner", 4, 2},
    {"vestral-firered-aed-decoder-owner", 4, 2},
    {"vestral-firered-aed-unified-gpu-owner", 4, 2},
    {"vestral-parakeet-ctc-runtime-owner", 4, 4},
    {"vestral-wav2vec2-ctc-runtime-owner", 4, 4},
    {"vestral-granite-speech-runtime-owner", 4, 2},
    {"vestral-firered-llm-decoder-owner", 4, 2},
    {"vestral-firered-llm-unified-gpu-owner", 4, 1},
    {"vestral-qwen3-audio-encoder-owner", 4, 2},
    {"vestral-qwen3-decoder-owner", 4, 2},
    {"vestral-qwen3-unified-gpu-owner", 4, 2},
    {"vestral-sensevoice-runtime-owner", 4, 4},
    {"vestral-parakeet-tdt-runtime-owner", 4, 4},
    {"vestral-dolphin-runtime-owner", 4, 2},
    {"vestral-redimnet-owner", 4, 4},
    {"vestral-wespeaker-owner", 4, 4},
    {"vestral-firered-vad-realtime-owner", 1, 4},
}};

constexpr std::array<HostCacheRow, 12> kHostCaches{{
    {"whisper", 4, "whisper runtime cache slot unavailable (poisoned lock or a caught build panic); retry"},
    {"qwen3-asr", 4, "qwen runtime cache slot unavailable (poisoned lock or a caught build panic); retry"},
    {"cohere", 4, "cohere runtime cache slot unavailable (poisoned lock or a caught build panic); retry"},
    {"moonshine", 4, "moonshine runtime cache slot unavailable (poisoned lock or a caught build panic); retry"},
    {"moss", 4, "prepared-runtime cache lock poisoned"},
    {"moonshine-adapter", 4, "adapter resolution cache is poisoned"},
    {"qwen3-asr-adapter", 4, "adapter resolution cache is poisoned"},
    {"dolphin-weights", 4, "dolphin runtime weight cache lock is poisoned"},
    {"execution-services", 8, std::nullopt},
    {"vestral-firered-punc-owner", 4, std::nullopt},
    {"vestral-diarizen-owner", 4, std::nullopt},
    {"vestral-pyannote-owner", 4, std::nullopt},
}};

// Callers name Row explicitly because a std::array argument cannot deduce the span's element type.
// The member pointer lets one search serve both row types.
template <class Row>
std::optional<Row> find_row(std::span<const Row> rows, std::string_view name, std::string_view Row::*field) {
    // The match is exact and case-sensitive, and the first hit wins, so a duplicate name further
    // down would never be found.
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.*field == name; });
    if (it == rows.end()) return std::nullopt;
    return *it;
}

}  // namespace

std::span<const OwnerPoolRow> owner_pool_rows() { return kOwnerPools; }
std::span<const HostCacheRow> host_cache_rows() { return kHostCaches; }

std::optional<OwnerPoolRow> owner_pool_row(std::string_view owner_name) {
    return find_row<OwnerPoolRow>(kOwnerPools, owner_name, &OwnerPoolRow::owner_name);
}

std::optional<HostCacheRow> host_cache_row(std::string_view name) {
    return find_row<HostCacheRow>(kHostCaches, name, &HostCacheRow::name);
}

// Only a missing reading becomes the maximum; a reading of 0 stays 0. As a default argument of
// new_named_owner_pool it is evaluated again on each call that omits the limit.
std::uint64_t available_memory_budget() {
    return execution::host_available_physical_memory().value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace vestral::pools
