#pragma once
// The live decoder of a Zipformer stream: pushed samples become log-mel rows as frames complete,
// every complete chunk window is decoded as it arrives, and the new tokens become text. Finishing
// appends 0.8 s of silence and decodes chunk by chunk until nothing new comes after a sentence end.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/xasr_zipformer/frontend/fbank.h"
#include "models/xasr_zipformer/runtime/chunk_driver.h"
#include "registry/transducer_stream.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::size_t kXasrCommitKeptTokens = 16;
inline constexpr std::string_view kXasrActorTerminated = "xasr runtime actor terminated";

class XasrLiveDecoder final : public streaming::TransducerStream {
public:
    // The runtime is used on the calling thread and must outlive the decoder.
    explicit XasrLiveDecoder(XasrZipformerPreparedRuntime& runtime);

    std::expected<std::string, std::string> push(std::span<const float> samples) override;
    std::expected<std::string, std::string> finish() override;
    std::expected<void, std::string> query_decoder_state() override;
    std::expected<void, std::string> return_to_start() override;
    std::expected<void, std::string> warm_up() override;
    // After a segment's final text: the token history keeps its last 16 delivered entries and the
    // next segment's text starts empty, spaced after the last character.
    std::expected<void, std::string> commit();

    std::uint64_t delivered_tokens() const { return detokenized_; }
    const std::optional<XasrDecodeState>& decode_state() const { return state_; }

private:
    std::expected<std::string, std::string> advance(bool final);
    std::expected<void, std::string> ensure_features(std::uint64_t frames);
    std::expected<std::string, std::string> append_text();
    void trim();

    XasrZipformerPreparedRuntime& runtime_;
    XasrFbankFrontend frontend_;
    std::optional<XasrDecodeState> state_;
    std::vector<float> audio_, features_;
    std::uint64_t buffered_frames_ = 0, dropped_samples_ = 0, dropped_frames_ = 0, detokenized_ = 0;
    XasrTokenTextState text_;
};

}  // namespace vestral::models::xasr_zipformer
