#pragma once
// A whole request run as the kernel runs it (the registry's dispatch onto the family's executor,
// its owners and the greedy loop) with every greedy step seen on the way, and its check against a
// torch reference of the same request: at every step the logits within the tolerance of the
// largest reference value, the picked token the reference's wherever its top-1 margin is clear.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint_pack.h"
#include "decoding/step_observer.h"
#include "pack_import/local_source_request.h"
#include "served_pack.h"

namespace vestral::testing {

struct ObservedStep {
    std::vector<float> logits;
    std::uint32_t token = 0;
};

struct ObservedRequest {
    std::expected<registry::TranscriptionResult, std::string> result = std::unexpected(std::string("not run"));
    std::vector<ObservedStep> steps;
};

// `samples` at 16 kHz, mono, transcribed from the pack at `pack` on the CPU.
inline ObservedRequest run_observed_request(const std::filesystem::path& pack, std::vector<float> samples,
                                            const registry::TranscriptionOptions& options = {}) {
    ObservedRequest out;
    ServedPack served;
    served.open(pack);
    if (!served.verified) return out;
    std::mutex mutex;
    const decoding::ScopedStepObserver observer([&](std::size_t step, std::span<const float> row, std::uint32_t token) {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(step, out.steps.size()) << "one decode, its steps in order";
        out.steps.push_back({{row.begin(), row.end()}, token});
    });
    auto result = served.transcribe(std::move(samples), options);
    if (result) {
        out.result = std::move(*result);
    } else {
        out.result = std::unexpected(result.error().to_string());
    }
    return out;
}

// What the reference's greedy decode recorded (scripts/greedy_steps.py): per step its logits, the
// id it picked (the stop id last) and its top-1 margin over the row's largest magnitude.
struct ReferenceSteps {
    std::vector<std::vector<float>> logits;
    std::vector<std::uint32_t> tokens;
    std::vector<float> margins;
};

// The records "<prefix>.tokens", ".margins" and ".logits.<step>" of a goldens file.
template <class Records>
ReferenceSteps reference_steps(const Records& records, const std::string& prefix) {
    ReferenceSteps out;
    for (float t : records[prefix + ".tokens"].values) out.tokens.push_back(static_cast<std::uint32_t>(t));
    out.margins = records[prefix + ".margins"].values;
    for (std::size_t i = 0; i < out.tokens.size(); ++i) out.logits.push_back(records[prefix + ".logits." + std::to_string(i)].values);
    return out;
}

// The smallest top-1 margin of the reference's decode.
inline float smallest_margin(const ReferenceSteps& reference) {
    float m = INFINITY;
    for (float v : reference.margins) m = std::min(m, v);
    return m;
}

// Step by step while the tokens agree: the logits within `tolerance` of the largest reference
// value, the token the reference's where its margin exceeds twice the tolerance. A token that
// differs where the margin is not clear ends the comparison there (the inputs part after it); the
// number of steps compared is returned.
inline std::size_t expect_steps_match(const ObservedRequest& observed, const ReferenceSteps& reference, double tolerance) {
    std::size_t step = 0;
    for (; step < reference.tokens.size() && step < observed.steps.size(); ++step) {
        const ObservedStep& seen = observed.steps[step];
        EXPECT_LE(relative_error(seen.logits, reference.logits[step]), tolerance) << "step " << step;
        if (reference.margins[step] > 2 * tolerance) {
            EXPECT_EQ(seen.token, reference.tokens[step]) << "step " << step;
        }
        if (seen.token != reference.tokens[step]) return step + 1;
    }
    EXPECT_EQ(observed.steps.size(), reference.tokens.size()) << "the decode ends where the reference's does";
    return step;
}

// One row of a family's table of requests: the pack's weights, their tolerance and the clip.
struct RequestCase {
    const char* storage;  // "f32", "f16" or "q8_0"
    double tolerance;
    const char* clip;
    pack_import::ImportQuantization quantization() const {
        return std::string_view(storage) == "q8_0" ? pack_import::ImportQuantization::Q8_0 : pack_import::ImportQuantization::None;
    }
};
inline void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.storage << " " << c.clip; }
inline std::string request_case_name(const ::testing::TestParamInfo<RequestCase>& info) {
    return std::string(info.param.storage) + "_" + info.param.clip;
}

// The request of `samples` on `pack` held against the reference's steps "<prefix>.*" of `records`,
// and what it gave for the family's own checks. With `every_token`, each of the reference's margins
// must be clear, so that every token is compared.
template <class Records>
ObservedRequest request_against_references(const Records& records, const std::string& prefix, const std::filesystem::path& pack,
                                           std::vector<float> samples, double tolerance, bool every_token) {
    const ReferenceSteps reference = reference_steps(records, prefix);
    if (every_token) {
        EXPECT_GT(smallest_margin(reference), 2 * tolerance) << "every token is compared";
    }
    ObservedRequest observed = run_observed_request(pack, std::move(samples));
    if (!observed.result) {
        ADD_FAILURE() << observed.result.error();
        return observed;
    }
    EXPECT_EQ(expect_steps_match(observed, reference, tolerance), reference.tokens.size());
    return observed;
}

// ... and its text the reference's (".text", its UTF-8 bytes).
template <class Records>
void expect_request_is_the_references(const Records& records, const std::string& prefix, const std::filesystem::path& pack,
                                      std::vector<float> samples, double tolerance, bool every_token) {
    const ObservedRequest observed = request_against_references(records, prefix, pack, std::move(samples), tolerance, every_token);
    if (!observed.result) return;
    std::string text;
    for (float v : records[prefix + ".text"].values) text.push_back(static_cast<char>(v));
    EXPECT_EQ(observed.result->text, text);
}

}  // namespace vestral::testing
