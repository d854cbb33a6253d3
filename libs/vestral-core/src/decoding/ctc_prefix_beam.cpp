/*
 * Runs a CTC prefix beam search whose scores are raised by hotwords, and turns the winning prefix
 * into tokens, frame spans and text. The entry function builds an automaton from the phrase bias,
 * leaves to the greedy decoder when that is empty, and otherwise checks each frame, normalises it
 * and passes it to the search. A step extends the beam into next_, prunes that back into beam_ and
 * may then compact the arenas. The beam stays in ascending prefix order between steps, which the
 * pairwise relations, record sharing and tie-breaking rely on. Scores are natural logarithms, with
 * minus infinity for probability zero.
 */
#include "decoding/ctc_prefix_beam.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

namespace vestral::decoding {

namespace {

// Probability zero. log_add_exp treats it as the identity, so fresh records start here and
// accumulate alignments.
constexpr float kLogZero = -std::numeric_limits<float>::infinity();
constexpr std::size_t kTopPerFrame = 8;
constexpr float kHotwordWindow = 12.0f;

// Marks the end of a token-time list, the root's missing parent, and arena slots that compaction
// drops.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Blank and non-blank scores are kept apart because a repeated token means different things after
// each: it starts a second token after a blank, but continues the same one otherwise. The bias
// stays outside both scores, so it affects ranking without changing the acoustic sums.
struct Hypothesis {
    std::size_t node;   // the prefix, a trie node
    std::size_t times;  // head of its token-time list (kNone: empty)
    std::size_t state;  // hotword automaton state
    float blank;        // log score of the alignments ending in a blank
    float non_blank;    // ... ending in the prefix's last token
    float bias;         // accumulated hotword bonus
};

// Needs a non-empty row of finite values, which the caller checks first. Subtracting the maximum
// keeps exp at or below 1, so large logits cannot overflow: for {1000, 1000} the sum is 2 and both
// results are about -0.693.
std::vector<float> log_softmax(std::span<const float> row) {
    const float m = *std::max_element(row.begin(), row.end());
    float s = 0.0f;
    for (float v : row) s += std::exp(v - m);
    const float shift = m + std::log(s);
    std::vector<float> lp(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) lp[i] = row[i] - shift;
    return lp;
}

// Picks the tokens worth extending with: the best eight non-blank ones, plus hotword tokens that
// are not hopelessly unlikely. The result is ascending by id and free of duplicates.
std::vector<std::uint32_t> frame_candidates(const std::vector<float>& lp, std::uint32_t blank, const HotwordAutomaton& automaton) {
    std::vector<std::uint32_t> top;  // ascending by log-probability
    for (std::uint32_t id = 0; id < lp.size(); ++id) {
        if (id == blank) continue;
        if (top.size() < kTopPerFrame) {
            top.push_back(id);
            // Sorted once, when the list fills up, so that top[0] is the weakest. With fewer than
            // eight non-blank tokens this never runs, and the final sort by id is enough.
            if (top.size() == kTopPerFrame) {
                std::stable_sort(top.begin(), top.end(), [&](auto a, auto b) { return lp[a] < lp[b]; });
            }
            continue;
        }
        // The strict comparison lets the lower id, seen earlier, keep its place against an equal
        // newcomer.
        if (!(lp[id] > lp[top[0]])) continue;
        top[0] = id;
        // Moves the newcomer up past weaker entries, so the list is ascending again and top[0] is
        // once more the one to beat.
        for (std::size_t i = 0; i + 1 < top.size() && lp[top[i + 1]] < lp[top[i]]; ++i) std::swap(top[i], top[i + 1]);
    }
    // The best score includes the blank. With a best of -0.5, a hotword token is admitted down to
    // -12.5, so a bias can rescue it from outside the top eight.
    const float best = *std::max_element(lp.begin(), lp.end());
    for (std::uint32_t id : automaton.tokens()) {
        if (id != blank && id < lp.size() && lp[id] >= best - kHotwordWindow) top.push_back(id);
    }
    // A hotword token may already be among the top eight. Sorting brings the duplicates together
    // for unique, and a duplicate left in would add its probability to the child twice.
    std::sort(top.begin(), top.end());
    top.erase(std::unique(top.begin(), top.end()), top.end());
    return top;
}

// The search keeps prefixes as nodes of a trie and token times as persistent lists, so a frame
// costs the same however long the prefixes have grown; both arenas are compacted to what the
// beam still reaches whenever they have doubled.
class PrefixBeamSearch {
public:
    // Starts from the empty prefix with probability one, held as a blank ending of log score 0.
    // The automaton is kept by reference and must outlive the search.
    PrefixBeamSearch(const HotwordAutomaton& automaton, std::uint32_t blank) : automaton_(automaton), blank_(blank) {
        nodes_.push_back({kNone, 0, 0});
        beam_.push_back({0, kNone, 0, 0.0f, kLogZero, 0.0f});
    }

    // Advances the beam by one frame. Frames must come in order, since their numbers become the
    // token times.
    void step(std::size_t frame, const std::vector<float>& lp) {
        const auto candidates = frame_candidates(lp, blank_, automaton_);
        // Ranks and relations describe the current beam, so they are computed before pruning
        // replaces it.
        relate_beam();
        next_.clear();
        index_.clear();
        for (const auto& h : beam_) {  // ascending prefixes: the first parent writes a shared record
            // The root's stored token is 0, which is also a valid token id, so the root has to be
            // recognised by its node index.
            const bool has_last = h.node != 0;
            const std::uint32_t last = nodes_[h.node].token;
            {
                // The prefix stays the same when the frame emits a blank or repeats the last
                // token. This reference must not outlive the block: the push_back below can
                // reallocate next_. The record may already exist, made by a shorter prefix earlier
                // in the beam, in which case the scores are added to it.
                Hypothesis& same = entry(h.node, h);
                same.blank = log_add_exp(log_add_exp(same.blank, lp[blank_] + h.blank), lp[blank_] + h.non_blank);
                if (has_last) same.non_blank = log_add_exp(same.non_blank, lp[last] + h.non_blank);
            }
            const float total = log_add_exp(h.blank, h.non_blank);
            for (std::uint32_t c : candidates) {
                // Repeating the last token makes a new token only after a blank: "a, blank, a"
                // reads as "aa", while "a, a" is still "a" and was counted above. Other tokens
                // extend both kinds of ending.
                const float base = has_last && last == c ? h.blank : total;
                const std::size_t node = child_of(h.node, c);
                auto [it, created] = index_.try_emplace(node, next_.size());
                if (created) {
                    // times_.size() is the index that the push_back on the next line will fill.
                    Hypothesis child{node, times_.size(), automaton_.transition(h.state, c), kLogZero, kLogZero, 0.0f};
                    times_.push_back({h.times, frame, c, lp[c]});
                    // A repeat of the last token that leaves the automaton where it was does not
                    // earn the output bonus a second time.
                    const bool stays = child.state == h.state && h.times != kNone && times_[h.times].token == c;
                    // The prefix score is a loan: progress within a hotword adds it, and a failed
                    // match takes it back through the difference. For a two-token hotword of
                    // weight 2, the steps add 2, then 2 plus the output bonus of 4, making 8.
                    // Falling back to the root afterwards subtracts 4 and leaves the earned 4.
                    child.bias = h.bias + automaton_.prefix_score(child.state) - automaton_.prefix_score(h.state) +
                                 (stays ? 0.0f : automaton_.output_bonus(child.state));
                    next_.push_back(child);
                }
                Hypothesis& e = next_[it->second];
                e.non_blank = log_add_exp(e.non_blank, lp[c] + base);
            }
        }
        // The order is fixed: pruning reads next_, ranks and relations through the current node
        // numbers, and compaction renumbers the nodes.
        prune();
        compact_if_grown();
    }

    // The highest final score; equal scores take the greater prefix.
    const Hypothesis* best() const {
        // Subtracts the prefix score of the current state, so that an unfinished hotword keeps no
        // credit at the end. The pointer refers into beam_ and is valid until the next step.
        const Hypothesis* chosen = nullptr;
        float chosen_score = kLogZero;
        for (const auto& h : beam_) {  // ascending prefixes, so ">=" keeps the greater one
            const float score = log_add_exp(h.blank, h.non_blank) + h.bias - automaton_.prefix_score(h.state);
            if (chosen == nullptr || score >= chosen_score) {
                chosen = &h;
                chosen_score = score;
            }
        }
        return chosen;
    }

    struct Time {
        std::size_t prev;
        std::size_t frame;
        std::uint32_t token;
        float log_probability;
    };
    std::vector<Time> times_of(const Hypothesis& h) const {
        std::vector<Time> out;
        // The list links each token to the one before it, so the walk yields the latest first and
        // is then reversed. Lists share their older parts between hypotheses, so they must not be
        // altered in place.
        for (std::size_t t = h.times; t != kNone; t = times_[t].prev) out.push_back(times_[t]);
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    struct Node {
        std::size_t parent;
        std::uint32_t token;
        std::size_t depth;
    };

    // One node per prefix: a prefix reached again (say after it left the beam while an extension
    // stayed) finds the node it had.
    std::size_t child_of(std::size_t parent, std::uint32_t token) {
        // Node indices grow from parent to child, which the single forward pass of compaction
        // depends on.
        auto [it, created] = children_.try_emplace({parent, token}, nodes_.size());
        if (created) nodes_.push_back({parent, token, nodes_[parent].depth + 1});
        return it->second;
    }

    // Finds or creates the record of an unchanged prefix. A new one inherits times, state and
    // bias, since no token was added, and starts with zero probability.
    Hypothesis& entry(std::size_t node, const Hypothesis& parent) {
        auto [it, created] = index_.try_emplace(node, next_.size());
        if (created) next_.push_back({node, parent.times, parent.state, kLogZero, kLogZero, parent.bias});
        return next_[it->second];
    }

    // Where beam prefix j stands relative to beam prefix i < j (ascending): either i is an ancestor
    // of j, followed on j's path by `next_token`, or the two diverge.
    struct Relation {
        bool ancestor = false;
        std::uint32_t next_token = 0;
    };

    // Entries of a frame are a beam prefix, or a beam prefix plus one token: ranks and the pairwise
    // relations of the (at most 8) beam prefixes order them in constant time.
    struct EntryKey {
        std::size_t rank;
        bool extended;
        std::uint32_t token;
    };

    // Compares each pair of beam prefixes once. As the beam is ascending, the earlier of two can
    // be an ancestor of the later but not the reverse, so half of the matrix stays unused.
    void relate_beam() {
        rank_.clear();
        for (std::size_t r = 0; r < beam_.size(); ++r) rank_.emplace(beam_[r].node, r);
        relations_.assign(beam_.size() * beam_.size(), Relation{});
        for (std::size_t i = 0; i < beam_.size(); ++i) {
            for (std::size_t j = i + 1; j < beam_.size(); ++j) {
                const std::size_t a = beam_[i].node;
                std::size_t b = beam_[j].node;
                if (nodes_[b].depth <= nodes_[a].depth) continue;
                std::size_t below = b;
                // Climbs from the deeper prefix to the depth of the other. The last node left on
                // the way up holds the token that follows the ancestor: for [5] and [5, 9, 2] this
                // is 9.
                while (nodes_[b].depth > nodes_[a].depth) {
                    below = b;
                    b = nodes_[b].parent;
                }
                if (b == a) relations_[i * beam_.size() + j] = {true, nodes_[below].token};
            }
        }
    }

    EntryKey key_of(std::size_t node) const {
        // The beam look-up must come first. A node can be both a beam prefix and the extension of
        // another, and needs one key however it was reached.
        if (auto it = rank_.find(node); it != rank_.end()) return {it->second, false, 0};
        return {rank_.at(nodes_[node].parent), true, nodes_[node].token};
    }

    // Lexicographic order of two entries' prefixes, a prefix before its extensions.
    bool key_less(const EntryKey& x, const EntryKey& y) const {
        // Both come from the same beam prefix: the unextended one goes first, then extensions by
        // token.
        if (x.rank == y.rank) return !x.extended ? y.extended : y.extended && x.token < y.token;
        if (x.rank > y.rank) return !key_less(y, x);  // entries of distinct nodes never tie
        const Relation rel = relations_[x.rank * beam_.size() + y.rank];
        // If the two beam prefixes diverge, the first differing token decides and an extension
        // cannot change it. An unextended ancestor also precedes whatever lies below it.
        if (!rel.ancestor || !x.extended) return true;
        // With beam prefixes [5] and [5, 9], the extension [5, 7] goes before [5, 9], and [5, 12]
        // after it.
        return x.token <= rel.next_token;  // equal: a proper prefix of y's path
    }

    void prune() {
        std::vector<std::pair<EntryKey, std::size_t>> order;  // key, entry of next_
        order.reserve(next_.size());
        for (std::size_t i = 0; i < next_.size(); ++i) order.emplace_back(key_of(next_[i].node), i);
        const auto by_prefix = [&](const auto& a, const auto& b) { return key_less(a.first, b.first); };
        std::sort(order.begin(), order.end(), by_prefix);
        if (order.size() > kCtcBeamWidth) {
            // Stable on the prefix order: equal scores keep the smaller prefixes.
            const auto score = [&](const auto& e) {
                const Hypothesis& h = next_[e.second];
                return log_add_exp(h.blank, h.non_blank) + h.bias;
            };
            std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return score(a) > score(b); });
            order.resize(kCtcBeamWidth);
            // The score order served to choose the survivors. The beam must be ascending by prefix
            // again for the next step and for best().
            std::sort(order.begin(), order.end(), by_prefix);
        }
        beam_.clear();
        for (const auto& [key, i] : order) beam_.push_back(next_[i]);
    }

    void compact_if_grown() {
        // The constant spares small arenas: the first compaction waits for 4096 entries in total,
        // and after one that leaves 1000 the next comes at 6096.
        if (nodes_.size() + times_.size() < 2 * live_after_compaction_ + 4096) return;
        std::vector<std::size_t> node_map(nodes_.size(), kNone), time_map(times_.size(), kNone);
        // During marking, 0 just means "keep"; the real new index is written in the passes below.
        // Marking the root first also ends the walks up the parents.
        node_map[0] = 0;
        for (const auto& h : beam_) {
            // Stops at the first marked node, because its ancestors were marked with it. Ancestors
            // stay even when they have left the beam themselves.
            for (std::size_t n = h.node; node_map[n] == kNone; n = nodes_[n].parent) node_map[n] = 0;
            for (std::size_t t = h.times; t != kNone && time_map[t] == kNone; t = times_[t].prev) time_map[t] = 0;
        }
        // Parents and earlier times have smaller indices, so one forward pass renumbers them.
        std::vector<Node> nodes;
        // The keys hold old parent indices, so the table is rebuilt from the nodes that are kept.
        children_.clear();
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (node_map[i] == kNone) continue;
            node_map[i] = nodes.size();
            nodes.push_back({i == 0 ? kNone : node_map[nodes_[i].parent], nodes_[i].token, nodes_[i].depth});
            if (i != 0) children_.emplace(std::pair{nodes.back().parent, nodes.back().token}, node_map[i]);
        }
        std::vector<Time> times;
        for (std::size_t i = 0; i < times_.size(); ++i) {
            if (time_map[i] == kNone) continue;
            time_map[i] = times.size();
            times.push_back({times_[i].prev == kNone ? kNone : time_map[times_[i].prev], times_[i].frame, times_[i].token,
                             times_[i].log_probability});
        }
        // The beam holds the references that live on to the next step. index_, rank_ and next_
        // still use old numbers, but step() clears or rebuilds them before reading.
        for (auto& h : beam_) {
            h.node = node_map[h.node];
            if (h.times != kNone) h.times = time_map[h.times];
        }
        nodes_ = std::move(nodes);
        times_ = std::move(times);
        live_after_compaction_ = nodes_.size() + times_.size();
    }

    const HotwordAutomaton& automaton_;
    std::uint32_t blank_;
    std::vector<Node> nodes_;    // node 0: the empty prefix
    std::vector<Time> times_;
    std::vector<Hypothesis> beam_;  // ascending prefixes
    std::vector<Hypothesis> next_;
    struct ChildHash {
        std::size_t operator()(const std::pair<std::size_t, std::uint32_t>& k) const noexcept {
            return std::hash<std::size_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
        }
    };
    std::unordered_map<std::pair<std::size_t, std::uint32_t>, std::size_t, ChildHash> children_;  // look-ups only
    std::unordered_map<std::size_t, std::size_t> index_;  // prefix node -> entry of next_ (look-ups only)
    std::unordered_map<std::size_t, std::size_t> rank_;   // beam prefix node -> its rank (look-ups only)
    std::vector<Relation> relations_;
    std::size_t live_after_compaction_ = 0;
};

}  // namespace

float log_add_exp(float a, float b) {
    // These exits also cover two zero probabilities, where subtracting infinities below would give
    // NaN. Otherwise the larger value is factored out against underflow: two scores of log 0.25
    // give -1.386 + log 2, which is log 0.5.
    if (a == kLogZero) return b;
    if (b == kLogZero) return a;
    const float m = std::isnan(a) ? b : std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// Builds the trie first, then the links over it. Nodes are addressed by index because adding one
// can reallocate the vector.
HotwordAutomaton::HotwordAutomaton(std::span<const PhraseBiasEntry> entries) {
    nodes_.emplace_back();
    for (const auto& entry : entries) {
        // Written as a negation so that a NaN weight is skipped too, along with zero and negative
        // ones.
        if (!(entry.weight > 0)) continue;
        for (const auto& seq : entry.sequences) {
            if (seq.empty()) continue;
            std::size_t node = 0;
            for (std::uint32_t token : seq) {
                auto it = nodes_[node].children.find(token);
                if (it != nodes_[node].children.end()) {
                    node = it->second;
                    // Where hotwords share a prefix, its nodes take the largest weight of them,
                    // whatever order the entries come in.
                    nodes_[node].weight = std::max(nodes_[node].weight, entry.weight);
                } else {
                    const std::size_t child = nodes_.size();
                    nodes_[node].children.emplace(token, child);
                    nodes_.emplace_back();
                    nodes_[child].weight = entry.weight;
                    node = child;
                }
            }
            // A whole hotword earns its weight once per token: three tokens at 1.5 give 4.5. If a
            // sequence occurs twice, the larger bonus counts, not the sum.
            const float bonus = static_cast<float>(seq.size()) * entry.weight;
            if (bonus > nodes_[node].end_bonus) nodes_[node].end_bonus = bonus;
        }
    }
    // Breadth-first: prefix scores, fail links and output bonuses.
    std::deque<std::size_t> queue = {0};
    // A fail link points to a strictly shallower node, so in breadth-first order its own link and
    // output bonus are final when they are read here.
    while (!queue.empty()) {
        const std::size_t u = queue.front();
        queue.pop_front();
        for (const auto& [token, n] : nodes_[u].children) {
            tokens_.push_back(token);
            nodes_[n].prefix_score = nodes_[u].prefix_score + nodes_[n].weight;
            std::size_t fail = 0;
            // Children of the root must fail to the root: searching from there would find the
            // child itself and make a cycle.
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
            // Adds the bonuses of hotwords that end here as a suffix. With [1, 2, 3] and [2, 3]
            // both at weight 1, reaching the end of the first earns 3 + 2 = 5.
            nodes_[n].output_bonus = nodes_[n].end_bonus + nodes_[fail].output_bonus;
            queue.push_back(n);
        }
    }
    std::sort(tokens_.begin(), tokens_.end());
    tokens_.erase(std::unique(tokens_.begin(), tokens_.end()), tokens_.end());
}

// Follows fail links to the longest matched suffix that the token can continue. Each link leads to
// a shallower node, so the loop ends at the root at the latest.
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
    // A lone root means no usable hotword. Moving the configuration is fine here, since the
    // automaton has copied the tokens and weights it needs.
    if (automaton.node_count() == 1) return ctc_greedy_decode(std::move(config), frames, decode_text, progress);
    if (frames.empty()) return std::unexpected(CtcGreedyDecodeError{K::NoFrameLogits});

    PrefixBeamSearch search(automaton, config.blank_token_id);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // Must come before log_softmax, which assumes a non-empty, finite row. The first bad frame
        // ends the decode with no partial output.
        if (auto ok = check_ctc_frame(frames[f], f, config.vocab_size); !ok) return std::unexpected(std::move(ok.error()));
        search.step(f, log_softmax(frames[f]));
        if (progress) progress(f + 1, frames.size());
    }
    const Hypothesis* chosen = search.best();
    if (chosen == nullptr) return std::unexpected(CtcGreedyDecodeError{K::NoFrameLogits});

    CtcDecodeOutput out;
    out.frame_count = frames.size();
    const auto times = search.times_of(*chosen);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::size_t start = times[i].frame;
        // A token lasts until the next one starts, and the last until the end: starts 3 and 7 in
        // 10 frames give [3, 7) and [7, 10). Its probability is that of the start frame alone,
        // capped at 1 against rounding.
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
