#pragma once
// The live decoder of a Zipformer stream, on the session's thread: pushed samples become log-mel
// rows as frames complete, and every complete chunk window is decoded by a job on the runtime's
// thread, which also turns the new tokens into text. Finishing appends 0.8 s of silence and
// decodes chunk by chunk until nothing new comes after a sentence end; a finish that failed is
// not padded again, and the text a failed push or finish had decoded comes with the next one that
// succeeds. The decode state and the rows go to the runtime with each job and come back with it;
// a failed call loses the decode state until a reset gets a fresh one. A text job's tokens join
// the text only once all of them are in, so a failed one leaves the text as it was. A push whose
// chunk job fails keeps the rows for the next push until three chunk windows wait: then the oldest
// go undecoded, so a job that keeps failing holds no more than that; the chunks after them decode
// as a stream starting there, their first token starting a word and their tokens' frames counting
// the audio let go. Delivered tokens go with the next job, as consumed rows and samples do (the
// search reads only its context), and of the delivered text only its end stays, for the
// sentence-end test: a stream that runs all day holds what one push decodes.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/xasr_zipformer/executor/chunk_driver.h"
#include "models/xasr_zipformer/frontend/fbank.h"
#include "registry/transducer_stream.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::string_view kXasrActorTerminated = "xasr runtime actor terminated";

class XasrLiveDecoder final : public streaming::TransducerStream {
public:
    using RuntimeCall = streaming::RuntimeJobCall<XasrZipformerPreparedRuntime>;

    // A decoder holding a fresh decode state of the runtime that `call` reaches.
    static std::expected<std::unique_ptr<XasrLiveDecoder>, std::string> open(RuntimeCall call);

    std::expected<std::string, std::string> push(std::span<const float> samples) override;
    std::expected<std::string, std::string> finish() override;
    std::expected<void, std::string> query_decoder_state() override;
    std::expected<void, std::string> return_to_start() override;
    std::expected<void, std::string> warm_up() override;

    const std::optional<XasrDecodeState>& decode_state() const { return state_; }
    const XasrTokenTextState& text_state() const { return text_; }
    // The samples pushed and not yet let go.
    std::size_t held_samples() const { return audio_.size(); }
    // The feature rows computed and not yet let go.
    std::size_t held_rows() const { return buffered_frames_; }

private:
    XasrLiveDecoder(RuntimeCall call, XasrDecodeState state);

    // The decode state and the rows lent to a job on the runtime, and back; `job` answers the tokens
    // it emitted, or none when no chunk was due.
    using ChunkJob = std::function<std::expected<std::optional<std::uint64_t>, std::string>(XasrDecodeState&, XasrZipformerPreparedRuntime&,
                                                                                            const XasrFeatures&)>;
    std::expected<std::optional<std::uint64_t>, std::string> lend(const ChunkJob& job);
    std::expected<void, std::string> advance();
    std::expected<void, std::string> ensure_features(std::uint64_t frames);
    // Appends the new tokens' text to the stream text and to the text not yet delivered.
    std::expected<void, std::string> append_text();
    // The text not yet delivered once `step` succeeded: a failed push or finish keeps what its
    // steps before the failure added, for the next one that succeeds.
    std::expected<std::string, std::string> delivered(std::expected<void, std::string> step);
    void trim();

    RuntimeCall call_;
    XasrFbankFrontend frontend_;
    std::optional<XasrDecodeState> state_;
    std::vector<float> audio_, features_;
    std::uint64_t buffered_frames_ = 0, dropped_samples_ = 0, dropped_frames_ = 0, detokenized_ = 0;
    XasrTokenTextState text_;
    std::string undelivered_;
    std::optional<std::uint64_t> padded_end_;  // where the audio ended once a finish padded it
};

}  // namespace vestral::models::xasr_zipformer
