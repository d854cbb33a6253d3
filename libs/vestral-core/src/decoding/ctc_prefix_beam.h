#pragma once
// The CTC decode entry: a prefix beam search boosted by a hotword automaton when the request's
// phrase bias can favour anything, greedy decoding otherwise.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "decoding/ctc_greedy.h"

namespace vestral::decoding {

// A trie of the positive-weight hotword sequences with failure links (Aho-Corasick).
class HotwordAutomaton {
public:
    explicit HotwordAutomaton(std::span<const PhraseBiasEntry> entries);

    std::size_t node_count() const { return nodes_.size(); }
    std::size_t transition(std::size_t state, std::uint32_t token) const;
    float prefix_score(std::size_t node) const { return nodes_[node].prefix_score; }
    float output_bonus(std::size_t node) const { return nodes_[node].output_bonus; }
    float node_weight(std::size_t node) const { return nodes_[node].weight; }
    float end_bonus(std::size_t node) const { return nodes_[node].end_bonus; }
    std::size_t fail_link(std::size_t node) const { return nodes_[node].fail; }
    const std::vector<std::uint32_t>& tokens() const { return tokens_; }  // every edge label, ascending

private:
    struct Node {
        std::map<std::uint32_t, std::size_t> children;
        float weight = 0;
        float end_bonus = 0;
        float prefix_score = 0;
        std::size_t fail = 0;
        float output_bonus = 0;
    };
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> tokens_;
};

inline constexpr std::size_t kCtcBeamWidth = 8;

std::expected<CtcDecodeOutput, CtcGreedyDecodeError> decode_ctc_with_phrase_bias(CtcDecodeConfig config, CtcFrames frames,
                                                                                 const CtcTextDecoder& decode_text,
                                                                                 const CtcProgress& progress);

// log(exp(a) + exp(b)) with minus infinity as its identity.
float log_add_exp(float a, float b);

}  // namespace vestral::decoding
