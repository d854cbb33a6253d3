#pragma once
// The other live worker contract: a streaming transducer's stream, which the live session drives
// itself, each frame's samples straight in and the text deltas out; its runtime's work goes to the
// runtime's own thread, one job at a time.
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace vestral::streaming {

// Runs one job on the thread that owns the runtime and waits for it; the failure is the call's
// (the job itself reports through what it captures).
template <class Runtime>
using RuntimeJobCall = std::function<std::expected<void, std::string>(const std::function<void(Runtime&)>&)>;

// Failures are texts.
class TransducerStream {
public:
    virtual ~TransducerStream() = default;
    // The text the samples added. A push that fails after taking the samples keeps them, and the
    // next push decodes them: the session counts such a frame as taken.
    virtual std::expected<std::string, std::string> push(std::span<const float> samples) = 0;
    // Decodes what remains; the text that added.
    virtual std::expected<std::string, std::string> finish() = 0;
    virtual std::expected<void, std::string> query_decoder_state() = 0;
    virtual std::expected<void, std::string> return_to_start() = 0;
    // Runs zero samples through the stream and returns it to its start.
    virtual std::expected<void, std::string> warm_up() = 0;
};

}  // namespace vestral::streaming
