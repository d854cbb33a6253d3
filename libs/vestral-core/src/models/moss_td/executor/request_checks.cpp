#include "models/moss_td/executor/request_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "models/moss_td/decoder/kv_capacity.h"

namespace vestral::models::moss_td {

std::expected<void, std::string> check_moss_td_audio(std::uint64_t samples) {
    if (samples == 0) return std::unexpected(std::string("moss-transcribe-diarize requires non-empty audio"));
    if (samples > kMossTdMaxSamples) {
        return std::unexpected(fmt::format("moss-transcribe-diarize one invocation contains {} samples, exceeding the product envelope {} samples", samples,
                                           kMossTdMaxSamples));
    }
    return {};
}

std::expected<MossTdRequestPositions, std::string> plan_moss_td_request_positions(std::uint64_t samples, std::uint64_t prompt, std::uint64_t max_positions) {
    const std::uint64_t cap = moss_td_context_cap(max_positions);
    auto budget = moss_td_decode_token_budget(samples, prompt, cap);
    if (!budget) return std::unexpected("moss-transcribe-diarize decode budget is unavailable: " + decoding::fmt_generation_budget_error(budget.error()));
    std::uint64_t total = 0;
    if (__builtin_add_overflow(prompt, *budget, &total)) {
        return std::unexpected(std::string("moss-transcribe-diarize decode budget is unavailable: prompt plus generation position count overflowed"));
    }
    if (*budget == 0 || total > cap) {
        const double minutes = std::max(0.0, static_cast<double>(cap > *budget ? cap - *budget : 0) / 12.5 / 60.0);
        return std::unexpected(fmt::format("moss-transcribe-diarize audio is too long: its {}-token audio prompt plus the {}-token decode budget needs {} "
                                           "positions within the {}-position decoder context (about {:.0f} min of audio); split the input into shorter files",
                                           prompt, *budget, total, cap, minutes));
    }
    return MossTdRequestPositions{*budget, total};
}

std::expected<void, std::string> check_moss_td_planned_kv(std::uint64_t logical, std::uint64_t resident, const MossTdRequestPositions& p,
                                                          std::uint64_t max_positions) {
    const std::string prefix = "moss-transcribe-diarize decoder-state capacity contract failed: ";
    if (logical == 0) return std::unexpected(prefix + "causal decoder logical KV span must be positive");
    if (resident < logical) return std::unexpected(prefix + fmt::format("causal decoder resident KV span {} does not cover logical span {}", resident, logical));
    if (logical != p.total - 1) {
        return std::unexpected(prefix + fmt::format("causal decoder runtime measured {} KV positions, but the planner proved {}", p.total - 1, logical));
    }
    const std::uint64_t cap = moss_td_context_cap(max_positions);
    if (resident > cap) {
        return std::unexpected(fmt::format("moss-transcribe-diarize runtime metadata contract failed: planned resident KV span {} exceeds the validated MOSS cap {}",
                                           resident, cap));
    }
    return {};
}

}  // namespace vestral::models::moss_td
