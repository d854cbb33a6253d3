/*
 * Refuses a MOSS request whose audio, position budget or planned cache cannot fit the decoder,
 * with the text the caller sees. The position plan comes first, and its result is what the cache
 * check compares the planner's spans with. Both derive the cap from max_positions, so a request
 * must pass the same value to the two.
 */
#include "models/moss_td/executor/request_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/first_failure.h"
#include "models/moss_td/decoder/kv_capacity.h"

namespace vestral::models::moss_td {

std::expected<void, std::string> check_moss_td_audio(std::uint64_t samples) {
    FirstFailure<std::string> audio;
    audio.refuse_if(samples == 0, [] { return std::string("moss-transcribe-diarize requires non-empty audio"); });
    audio.refuse_if(samples > kMossTdMaxSamples, [&] {
        return fmt::format("moss-transcribe-diarize one invocation contains {} samples, exceeding the product envelope {} samples", samples, kMossTdMaxSamples);
    });
    return std::move(audio).status();
}

// The total is prompt plus budget and may equal the cap. With a cap of 8,192, a prompt of 8,000
// and a budget of 500 need 8,500 positions and are refused; the text then names (8,192 − 500) /
// 12.5 / 60, about 10 minutes.
std::expected<MossTdRequestPositions, std::string> plan_moss_td_request_positions(std::uint64_t samples, std::uint64_t prompt, std::uint64_t max_positions) {
    const std::uint64_t cap = moss_td_context_cap(max_positions);
    FirstFailure<std::string> plan;
    const std::uint64_t budget = plan.then([&] { return moss_td_decode_token_budget(samples, prompt, cap); }, [](const decoding::GenerationBudgetError& e) {
        return "moss-transcribe-diarize decode budget is unavailable: " + decoding::fmt_generation_budget_error(e);
    });
    std::uint64_t total = 0;
    // The overflow is refused before the total is compared, since a wrapped total would look small
    // enough for the cap.
    plan.refuse_if(__builtin_add_overflow(prompt, budget, &total),
                   [] { return std::string("moss-transcribe-diarize decode budget is unavailable: prompt plus generation position count overflowed"); });
    plan.refuse_if(budget == 0 || total > cap, [&] {
        // A budget above the cap would wrap the unsigned difference, so it counts as zero minutes.
        const double minutes = std::max(0.0, static_cast<double>(cap > budget ? cap - budget : 0) / 12.5 / 60.0);
        return fmt::format("moss-transcribe-diarize audio is too long: its {}-token audio prompt plus the {}-token decode budget needs {} "
                           "positions within the {}-position decoder context (about {:.0f} min of audio); split the input into shorter files",
                           prompt, budget, total, cap, minutes);
    });
    return std::move(plan).result(MossTdRequestPositions{budget, total});
}

std::expected<void, std::string> check_moss_td_planned_kv(std::uint64_t logical, std::uint64_t resident, const MossTdRequestPositions& p,
                                                          std::uint64_t max_positions) {
    const std::uint64_t cap = moss_td_context_cap(max_positions);
    FirstFailure<std::string> plan;
    const auto contract = prefixed("moss-transcribe-diarize decoder-state capacity contract failed: ");
    plan.refuse_if(logical == 0, [&] { return contract("causal decoder logical KV span must be positive"); });
    plan.refuse_if(resident < logical, [&] { return contract(fmt::format("causal decoder resident KV span {} does not cover logical span {}", resident, logical)); });
    // A prompt of 1,000 with a budget of 500 gives a total of 1,500 and a logical span of 1,499. A
    // planned budget is at least 1, so the subtraction cannot wrap.
    plan.refuse_if(logical != p.total - 1,
                   [&] { return contract(fmt::format("causal decoder runtime measured {} KV positions, but the planner proved {}", p.total - 1, logical)); });
    plan.refuse_if(resident > cap, [&] {
        return fmt::format("moss-transcribe-diarize runtime metadata contract failed: planned resident KV span {} exceeds the validated MOSS cap {}", resident, cap);
    });
    return std::move(plan).status();
}

}  // namespace vestral::models::moss_td
