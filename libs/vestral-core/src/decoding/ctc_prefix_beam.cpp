#include "decoding/ctc_prefix_beam.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace vestral::decoding {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::size_t kTopPerFrame = 8;
constexpr float kHotwordWindow = 12.0f;

using Prefix = std::vector<std::uint32_t>;

struct TokenTime {
    std::size_t frame;
    std::uint32_t token;
    float log_probability;
};

struct Hypothesis {
    std::vector<TokenTime> times;
    std::size_t state = 0;
    float blank = kNegInf;
    float non_blank = kNegInf;
    float bias = 0;
    float total() const { return log_add_exp(blank, non_blank); }
};

// Ordered by prefix (ids compared one by one, a prefix before its extensions): the visit order
// that decides which parent writes a shared entry, and the tie order of pruning.
using Beam = std::map<Prefix, Hypothesis>;

std::vector<float> log_softmax(std::span<const float> row) {
    const float m = *std::max_element(row.begin(), row.end());
    float s = 0.0f;
    for (float v : row) s += std::exp(v - m);
    const float shift = m + std::log(s);
    std::vector<float> lp(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) lp[i] = row[i] - shift;
    return lp;
}

std::vector<std::uint32_t> frame_candidates(const std::vector<float>& lp, std::uint32_t blank, const HotwordAutomaton& automaton) {
    std::vector<std::uint32_t> top;  // ascending by log-probability
    for (std::uint32_t id = 0; id < lp.size(); ++id) {
        if (id == blank) continue;
        if (top.size() < kTopPerFrame) {
            top.push_back(id);
            if (top.size() == kTopPerFrame) {
                std::stable_sort(top.begin(), top.end(), [&](auto a, auto b) { return lp[a] < lp[b]; });
            }
            continue;
        }
        if (!(lp[id] > lp[top[0]])) continue;
        top[0] = id;
        for (std::size_t i = 0; i + 1 < top.size() && lp[top[i + 1]] < lp[top[i]]; ++i) std::swap(top[i], top[i + 1]);
    }
    const float best = *std::max_element(lp.begin(), lp.end());
    for (std::uint32_t id : automaton.tokens()) {
        if (id != blank && id < lp.size() && lp[id] >= best - kHotwordWindow) top.push_back(id);
    }
    std::sort(top.begin(), top.end());
    top.erase(std::unique(top.begin(), top.end()), top.end());
    return top;
}

// The entry of `prefix`, created from `parent`'s record with both scores at minus infinity.
Hypothesis& entry_from(Beam& next, const Prefix& prefix, const Hypothesis& parent) {
    auto [it, created] = next.try_emplace(prefix);
    if (created) {
        it->second.times = parent.times;
        it->second.state = parent.state;
        it->second.bias = parent.bias;
    }
    return it->second;
}

void extend(Beam& next, const Beam& beam, const std::vector<float>& lp, std::uint32_t blank,
            const std::vector<std::uint32_t>& candidates, const HotwordAutomaton& automaton, std::size_t frame) {
    for (const auto& [prefix, h] : beam) {
        Hypothesis& same = entry_from(next, prefix, h);
        same.blank = log_add_exp(log_add_exp(same.blank, lp[blank] + h.blank), lp[blank] + h.non_blank);
        const bool has_last = !prefix.empty();
        if (has_last) same.non_blank = log_add_exp(same.non_blank, lp[prefix.back()] + h.non_blank);
        const float total = h.total();
        Prefix longer = prefix;
        longer.push_back(0);
        for (std::uint32_t c : candidates) {
            const float base = has_last && prefix.back() == c ? h.blank : total;
            longer.back() = c;
            auto [it, created] = next.try_emplace(longer);
            Hypothesis& child = it->second;
            if (created) {
                child.times = h.times;
                child.times.push_back({frame, c, lp[c]});
                child.state = automaton.transition(h.state, c);
                const bool stays = child.state == h.state && !h.times.empty() && h.times.back().token == c;
                child.bias = h.bias + automaton.prefix_score(child.state) - automaton.prefix_score(h.state) +
                             (stays ? 0.0f : automaton.output_bonus(child.state));
            }
            child.non_blank = log_add_exp(child.non_blank, lp[c] + base);
        }
    }
}

void prune(Beam& beam) {
    if (beam.size() <= kCtcBeamWidth) return;
    std::vector<Beam::iterator> order;
    for (auto it = beam.begin(); it != beam.end(); ++it) order.push_back(it);
    // Stable on the prefix order the map already gives.
    std::stable_sort(order.begin(), order.end(),
                     [](auto a, auto b) { return a->second.total() + a->second.bias > b->second.total() + b->second.bias; });
    Beam kept;
    for (std::size_t i = 0; i < kCtcBeamWidth; ++i) kept.insert(beam.extract(order[i]));
    beam = std::move(kept);
}

}  // namespace

float log_add_exp(float a, float b) {
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    const float m = std::isnan(a) ? b : std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

HotwordAutomaton::HotwordAutomaton(std::span<const PhraseBiasEntry> entries) {
    nodes_.emplace_back();
    for (const auto& entry : entries) {
        if (!(entry.weight > 0)) continue;
        for (const auto& seq : entry.sequences) {
            if (seq.empty()) continue;
            std::size_t node = 0;
            for (std::uint32_t token : seq) {
                auto it = nodes_[node].children.find(token);
                if (it != nodes_[node].children.end()) {
                    node = it->second;
                    nodes_[node].weight = std::max(nodes_[node].weight, entry.weight);
                } else {
                    const std::size_t child = nodes_.size();
                    nodes_[node].children.emplace(token, child);
                    nodes_.emplace_back();
                    nodes_[child].weight = entry.weight;
                    node = child;
                }
            }
            const float bonus = static_cast<float>(seq.size()) * entry.weight;
            if (bonus > nodes_[node].end_bonus) nodes_[node].end_bonus = bonus;
        }
    }
    // Breadth-first: prefix scores, fail links and output bonuses.
    std::deque<std::size_t> queue = {0};
    while (!queue.empty()) {
        const std::size_t u = queue.front();
        queue.pop_front();
        for (const auto& [token, n] : nodes_[u].children) {
            tokens_.push_back(token);
            nodes_[n].prefix_score = nodes_[u].prefix_score + nodes_[n].weight;
            std::size_t fail = 0;
            if (u != 0) {
                for (std::size_t v = nodes_[u].fail;; v = nodes_[v].fail) {
                    auto it = nodes_[v].children.find(token);
                    if (it != nodes_[v].children.end()) {
                        fail = it->second;
                        break;
                    }
                    if (v == 0) break;
                }
            }
            nodes_[n].fail = fail;
            nodes_[n].output_bonus = nodes_[n].end_bonus + nodes_[fail].output_bonus;
            queue.push_back(n);
        }
    }
    std::sort(tokens_.begin(), tokens_.end());
    tokens_.erase(std::unique(tokens_.begin(), tokens_.end()), tokens_.end());
}

std::size_t HotwordAutomaton::transition(std::size_t state, std::uint32_t token) const {
    for (std::size_t node = state;; node = nodes_[node].fail) {
        auto it = nodes_[node].children.find(token);
        if (it != nodes_[node].children.end()) return it->second;
        if (node == 0) return 0;
    }
}

std::expected<CtcDecodeOutput, CtcGreedyDecodeError> decode_ctc_with_phrase_bias(CtcDecodeConfig config, CtcFrames frames,
                                                                                 const CtcTextDecoder& decode_text,
                                                                                 const CtcProgress& progress) {
    using K = CtcGreedyDecodeError::Kind;
    if (config.blank_token_id >= config.vocab_size) {
        return std::unexpected(CtcGreedyDecodeError::blank_out_of_range(config.blank_token_id, config.vocab_size));
    }
    const HotwordAutomaton automaton(config.phrase_bias);
    if (automaton.node_count() == 1) return ctc_greedy_decode(std::move(config), frames, decode_text, progress);
    if (frames.empty()) return std::unexpected(CtcGreedyDecodeError{K::NoFrameLogits});

    const std::uint32_t blank = config.blank_token_id;
    Beam beam;
    beam[Prefix{}] = Hypothesis{{}, 0, 0.0f, kNegInf, 0.0f};
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (auto ok = check_ctc_frame(frames[f], f, config.vocab_size); !ok) return std::unexpected(std::move(ok.error()));
        const auto lp = log_softmax(frames[f]);
        Beam next;
        extend(next, beam, lp, blank, frame_candidates(lp, blank, automaton), automaton, f);
        prune(next);
        beam = std::move(next);
        if (progress) progress(f + 1, frames.size());
    }

    const Beam::value_type* chosen = nullptr;
    float chosen_score = kNegInf;
    for (const auto& entry : beam) {  // ascending prefixes: ">=" keeps the greater prefix on ties
        const float score = entry.second.total() + entry.second.bias - automaton.prefix_score(entry.second.state);
        if (chosen == nullptr || score >= chosen_score) {
            chosen = &entry;
            chosen_score = score;
        }
    }
    if (chosen == nullptr) return std::unexpected(CtcGreedyDecodeError{K::NoFrameLogits});

    CtcDecodeOutput out;
    out.frame_count = frames.size();
    const auto& times = chosen->second.times;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::size_t start = times[i].frame;
        const std::size_t end = i + 1 < times.size() ? times[i + 1].frame : frames.size();
        out.token_ids.push_back(times[i].token);
        out.token_spans.push_back({start, std::max(end, start + 1), times[i].token, std::min(1.0f, std::exp(times[i].log_probability))});
    }
    auto text = decode_text(out.token_ids);
    if (!text) return std::unexpected(CtcGreedyDecodeError::detokenize_failed(std::move(text.error())));
    out.text = std::move(*text);
    return out;
}

}  // namespace vestral::decoding
