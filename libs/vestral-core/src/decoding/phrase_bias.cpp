#include "decoding/phrase_bias.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "decoding/row_scan.h"

namespace vestral::decoding {

namespace {

constexpr float kCompetitiveWindow = 12.0f;
constexpr float kScaledBoostCap = 20.0f;

bool ends_with(std::span<const std::uint32_t> ids, std::span<const std::uint32_t> tail) {
    return ids.size() >= tail.size() && std::equal(tail.begin(), tail.end(), ids.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

}  // namespace

void apply_phrase_bias(std::span<float> row, std::span<const std::uint32_t> generated,
                       std::span<const PhraseBiasEntry> entries) {
    if (entries.empty()) return;
    const float best = row_max_finite(row);
    const float threshold = best - kCompetitiveWindow;

    // Ordered by id so the additions never depend on hash order.
    std::map<std::uint32_t, float> boosts;
    for (const auto& entry : entries) {
        const float w = entry.weight;
        for (const auto& seq : entry.sequences) {
            const std::size_t k = seq.size();
            if (k == 0) continue;
            if (ends_with(generated, seq)) continue;  // just completed
            for (std::size_t c = std::min(generated.size(), k - 1) + 1; c-- > 0;) {
                if (!ends_with(generated, std::span(seq).first(c))) continue;
                const std::uint32_t t = seq[c];
                const float logit = t < row.size() ? row[t] : -std::numeric_limits<float>::infinity();
                float e = w;
                if (c > 0 && (logit >= threshold || !(w > 0))) {
                    e = std::clamp(w * static_cast<float>(c + 1), -kScaledBoostCap, kScaledBoostCap);
                }
                auto it = boosts.try_emplace(t, 0.0f).first;
                if (std::fabs(e) > std::fabs(it->second)) it->second = e;
                break;
            }
        }
    }
    for (const auto& [t, boost] : boosts) {
        if (t < row.size() && std::isfinite(row[t])) row[t] += boost;
    }
}

}  // namespace vestral::decoding
