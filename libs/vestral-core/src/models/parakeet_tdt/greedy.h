#pragma once
// Greedy token-and-duration decoding over the joint features of one utterance: at each visited
// frame the joint scores every token and duration; a non-blank token is emitted and fed to the
// predictor, and the duration says how many frames to skip.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/parakeet/pack_contract.h"
#include "models/parakeet/tokenizer.h"
#include "models/parakeet_tdt/predictor.h"

namespace vestral::models::parakeet_tdt {

using parakeet::ParakeetTdtRuntimeConfig;
using parakeet::ParakeetTdtToken;

struct TdtJointWeights {
    std::vector<float> pred_weight;  // joint_hidden rows of pred_hidden
    std::vector<float> pred_bias;
    std::vector<float> out_weight;   // vocab + durations rows of joint_hidden
    std::vector<float> out_bias;
    std::uint64_t joint_hidden = 0;
};

using TdtCancelQuery = std::function<bool()>;
using TdtProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The highest finite value, the highest index on ties (-0 below +0); none when nothing is finite.
std::optional<std::size_t> tdt_finite_argmax(std::span<const float> values);
// Softmax probability of `token` among the logits; 0 when it cannot be computed.
float tdt_token_confidence(std::span<const float> logits, std::size_t token);

// The three operations the greedy loop asks of a predictor and joint, on the host or a device.
struct TdtDecoderSteps {
    std::size_t width = 0;  // joint outputs: vocab + durations
    std::function<std::expected<void, std::string>(std::uint32_t)> reset_and_prefill;
    std::function<std::expected<void, std::string>(std::uint32_t)> advance;
    std::function<std::expected<std::span<const float>, std::string>(std::span<const float>)> joint;
};

// The host back end: predictor state, its output and projection, the joint's hidden and logits,
// each step's weight rows split over `threads` helper threads kept for the decoder's life.
class TdtHostDecoder {
public:
    TdtHostDecoder(const TdtPredictorWeights& predictor, const TdtJointWeights& joint, std::uint64_t threads);
    std::size_t width() const { return j_.out_bias.size(); }
    std::expected<void, std::string> reset_and_prefill(std::uint32_t token);
    std::expected<void, std::string> advance(std::uint32_t token);
    std::expected<std::span<const float>, std::string> joint(std::span<const float> frame);
    const ParakeetTdtPredictorState& state() const { return state_; }
    const RowWorkers* workers() const { return workers_.get(); }

private:
    const TdtPredictorWeights& p_;
    const TdtJointWeights& j_;
    std::unique_ptr<RowWorkers> workers_;  // none on one thread
    ParakeetTdtPredictorState state_;
    std::vector<float> output_, projected_, hidden_, logits_;
};

std::expected<std::vector<ParakeetTdtToken>, std::string> decode_tdt_greedy(std::span<const float> encoder, std::uint64_t frames,
                                                                            const ParakeetTdtRuntimeConfig& config, TdtDecoderSteps& decoder,
                                                                            const TdtCancelQuery& cancelled, const TdtProgress& progress);
std::expected<std::vector<ParakeetTdtToken>, std::string> decode_tdt_greedy_host(std::span<const float> encoder, std::uint64_t frames,
                                                                                 const ParakeetTdtRuntimeConfig& config,
                                                                                 const TdtPredictorWeights& predictor,
                                                                                 const TdtJointWeights& joint, const TdtCancelQuery& cancelled,
                                                                                 const TdtProgress& progress, std::uint64_t threads = 1);

}  // namespace vestral::models::parakeet_tdt
