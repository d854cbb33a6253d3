#include "pools/owner_pool_table.h"

#include <algorithm>
#include <array>
#include <limits>

#include "memory_admission/host_readings.h"

namespace vestral::pools {

namespace {

using L = OwnerKeyLayout;

constexpr std::array<OwnerPoolRow, 34> kOwnerPools{{
    {"vestral-moonshine-encoder-owner", 4, 2, L::Own},
    {"vestral-moonshine-decoder-owner", 4, 2, L::Own},
    {"vestral-moonshine-unified-gpu-owner", 4, 2, L::Own},
    {"vestral-mimo-asr-runtime-owner", 2, 2, L::B},
    {"vestral-cohere-encoder-owner", 4, 2, L::A},
    {"vestral-cohere-decoder-owner", 4, 2, L::D},
    {"vestral-cohere-unified-gpu-owner", 4, 2, L::E},
    {"vestral-moss-td-encoder-owner", 4, 2, L::Own},
    {"vestral-moss-td-decoder-owner", 4, 2, L::Own},
    {"vestral-moss-td-unified-owner", 4, 2, L::Own},
    {"vestral-whisper-encoder-owner", 8, 2, L::C},
    {"vestral-whisper-decoder-owner", 8, 8, L::F},
    {"vestral-whisper-unified-gpu-owner", 8, 2, L::F},
    {"vestral-xasr-runtime-owner", 4, 4, L::C},
    {"vestral-funasr-nano-encoder-adapter-owner", 4, 2, L::A},
    {"vestral-funasr-nano-decoder-owner", 4, 2, L::C},
    {"vestral-funasr-nano-unified-gpu-owner", 4, 2, L::C},
    {"vestral-firered-aed-encoder-owner", 4, 2, L::A},
    {"vestral-firered-aed-decoder-owner", 4, 2, L::D},
    {"vestral-firered-aed-unified-gpu-owner", 4, 2, L::E},
    {"vestral-parakeet-ctc-runtime-owner", 4, 4, L::A},
    {"vestral-wav2vec2-ctc-runtime-owner", 4, 4, L::A},
    {"vestral-granite-speech-runtime-owner", 4, 2, L::B},
    {"vestral-firered-llm-decoder-owner", 4, 2, L::B},
    {"vestral-firered-llm-unified-gpu-owner", 4, 1, L::B},
    {"vestral-qwen3-audio-encoder-owner", 4, 2, L::A},
    {"vestral-qwen3-decoder-owner", 4, 2, L::Own},
    {"vestral-qwen3-unified-gpu-owner", 4, 2, L::G},
    {"vestral-sensevoice-runtime-owner", 4, 4, L::G},
    {"vestral-parakeet-tdt-runtime-owner", 4, 4, L::C},
    {"vestral-dolphin-runtime-owner", 4, 2, L::A},
    {"vestral-redimnet-owner", 4, 4, L::None},
    {"vestral-wespeaker-owner", 4, 4, L::None},
    {"vestral-firered-vad-realtime-owner", 1, 4, L::Own},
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

template <class Row>
std::optional<Row> find_row(std::span<const Row> rows, std::string_view name, std::string_view Row::*field) {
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

std::uint64_t available_memory_budget() {
    return execution::host_available_physical_memory().value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace vestral::pools
