#pragma once
// The trained tiny checkpoint's stages called one after the other on a kept prelude runtime,
// encoder session and decoder, with no executor, owner or kernel around them: what a request costs the engine itself.
// Their weights are read in place from the pack's mapping, as the executor reads them on the CPU.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/audio_buffer.h"

namespace bench {

struct StageSeconds {
    double mel = 0, prelude = 0, encoder = 0, decode = 0;
    std::size_t tokens = 0;
    double total() const { return mel + prelude + encoder + decode; }
};

class DirectStages {
public:
    // The pack at `pack` materialised; runners take the calling thread's thread count.
    static std::expected<DirectStages, std::string> open(const std::filesystem::path& pack);
    DirectStages(DirectStages&&) noexcept;
    ~DirectStages();

    // One window (at most 30 s) in English through mel, prelude, encoder and decode.
    std::expected<StageSeconds, std::string> run(const vestral::audio::AudioBuffer& audio);

private:
    struct State;
    explicit DirectStages(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace bench
