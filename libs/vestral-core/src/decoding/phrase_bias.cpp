#include "decoding/phrase_bias.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>

#include "common/assert.h"
#include "decoding/row_scan.h"

namespace vestral::decoding {

namespace {

constexpr float kCompetitiveWindow = 12.0f;
constexpr float kScaledBoostCap = 20.0f;
constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kCompleted = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// A trie of every sequence with suffix (fail) links. Its nodes are numbered depth first, built
// from the sequences in sorted order, so the sequences that end under one node sit side by side
// in that order.
struct PhraseBias::Index {
    struct Sequence {
        std::span<const std::uint32_t> ids;  // into `entries`
        float weight = 0;
        std::uint32_t end = kRoot;  // the node of its last id
    };
    struct Node {
        std::uint32_t depth = 0;
        std::uint32_t fail = kRoot;         // the deepest other node the node's ids end with
        std::uint32_t first = 0, last = 0;  // the sequences ending under it: [first, last) of `sorted`
    };
    struct Edge {
        std::uint32_t id = 0, node = 0;
    };

    explicit Index(std::vector<PhraseBiasEntry> given);
    std::optional<std::uint32_t> child(std::uint32_t node, std::uint32_t id) const;
    // The deepest node that the ids of `node` followed by `id` end with.
    std::uint32_t step(std::uint32_t node, std::uint32_t id) const;

    std::vector<PhraseBiasEntry> entries;
    std::vector<Sequence> sequences;    // the non-empty ones in the entries' order, which breaks ties of boosts
    std::vector<std::uint32_t> sorted;  // indices into `sequences`, sorted by their ids
    std::vector<Node> nodes;
    std::vector<Edge> edges;                // grouped by parent, each group by id
    std::vector<std::uint32_t> edge_begin;  // node n's edges: [edge_begin[n], edge_begin[n + 1])
    std::size_t longest = 0;
};

PhraseBias::Index::Index(std::vector<PhraseBiasEntry> given) : entries(std::move(given)) {
    std::size_t total = 0;
    for (const auto& entry : entries) {
        for (const auto& seq : entry.sequences) {
            if (seq.empty()) continue;
            sequences.push_back({seq, entry.weight});
            total += seq.size();
            longest = std::max(longest, seq.size());
        }
    }
    VESTRAL_ASSERT(total < kCompleted, "phrase-bias sequences past the index's 32-bit node numbers");
    sorted.resize(sequences.size());
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::ranges::sort(sorted, [&](std::uint32_t a, std::uint32_t b) {
        return std::ranges::lexicographical_compare(sequences[a].ids, sequences[b].ids);
    });

    // Each sequence adds the nodes past its common prefix with the one before it; a node leaves
    // the path when a sequence no longer shares it, which closes its range.
    nodes.push_back({});
    std::vector<std::uint32_t> parent{kRoot}, into{0};  // per node: its parent and the id leading to it
    std::vector<std::uint32_t> path{kRoot};
    std::span<const std::uint32_t> previous;
    for (std::uint32_t p = 0; p < sorted.size(); ++p) {
        Sequence& seq = sequences[sorted[p]];
        const auto common = static_cast<std::size_t>(std::ranges::mismatch(previous, seq.ids).in2 - seq.ids.begin());
        for (std::size_t d = path.size() - 1; d > common; --d) nodes[path[d]].last = p;
        path.resize(common + 1);
        for (std::size_t d = common; d < seq.ids.size(); ++d) {
            path.push_back(static_cast<std::uint32_t>(nodes.size()));
            nodes.push_back({static_cast<std::uint32_t>(d + 1), kRoot, p, 0});
            parent.push_back(path[d]);
            into.push_back(seq.ids[d]);
        }
        seq.end = path.back();
        previous = seq.ids;
    }
    for (std::uint32_t n : path) nodes[n].last = static_cast<std::uint32_t>(sorted.size());

    // Children are made in id order under their parent, so grouping by parent keeps them sorted.
    edge_begin.assign(nodes.size() + 1, 0);
    for (std::size_t n = 1; n < nodes.size(); ++n) ++edge_begin[parent[n] + 1];
    std::partial_sum(edge_begin.begin(), edge_begin.end(), edge_begin.begin());
    edges.resize(nodes.size() - 1);
    std::vector<std::uint32_t> fill(edge_begin.begin(), edge_begin.end() - 1);
    for (std::size_t n = 1; n < nodes.size(); ++n) edges[fill[parent[n]]++] = {into[n], static_cast<std::uint32_t>(n)};

    // Breadth first, so a node's fail link follows links of shallower nodes only.
    std::vector<std::uint32_t> queue{kRoot};
    for (std::size_t at = 0; at < queue.size(); ++at) {
        const std::uint32_t u = queue[at];
        for (std::uint32_t e = edge_begin[u]; e < edge_begin[u + 1]; ++e) {
            nodes[edges[e].node].fail = u == kRoot ? kRoot : step(nodes[u].fail, edges[e].id);
            queue.push_back(edges[e].node);
        }
    }
}

std::optional<std::uint32_t> PhraseBias::Index::child(std::uint32_t node, std::uint32_t id) const {
    const auto first = edges.begin() + edge_begin[node], last = edges.begin() + edge_begin[node + 1];
    const auto it = std::lower_bound(first, last, id, [](const Edge& e, std::uint32_t v) { return e.id < v; });
    if (it == last || it->id != id) return std::nullopt;
    return it->node;
}

std::uint32_t PhraseBias::Index::step(std::uint32_t node, std::uint32_t id) const {
    for (;; node = nodes[node].fail) {
        if (auto next = child(node, id)) return *next;
        if (node == kRoot) return kRoot;
    }
}

PhraseBias::PhraseBias(std::vector<PhraseBiasEntry> entries) : index_(std::make_shared<const Index>(std::move(entries))) {}

const std::vector<PhraseBiasEntry>& PhraseBias::entries() const {
    static const std::vector<PhraseBiasEntry> none;
    return index_ ? index_->entries : none;
}

void PhraseBias::apply(std::span<float> row, std::span<const std::uint32_t> generated) const {
    if (empty()) return;
    const Index& index = *index_;
    const float best = row_max_finite(row);
    const float threshold = best - kCompetitiveWindow;

    // No node is deeper than the longest sequence, so its length of the latest ids finds the
    // deepest node they end with; its fail chain holds every other, deepest first.
    std::uint32_t matched = kRoot;
    for (std::uint32_t id : generated.last(std::min(generated.size(), index.longest))) matched = index.step(matched, id);

    // A sequence continues from its longest prefix the ids end with (the first node on the
    // chain it ends under), unless the ids end with all of it: then it was just completed. The
    // sequences still to place are skipped over by `next`, so each is placed once.
    std::vector<std::uint32_t> reach(index.sequences.size());
    std::vector<std::uint32_t> next(index.sorted.size() + 1);
    std::iota(next.begin(), next.end(), 0u);
    const auto unplaced = [&next](std::uint32_t p) {
        while (next[p] != p) p = next[p] = next[next[p]];
        return p;
    };
    for (std::uint32_t node = matched;; node = index.nodes[node].fail) {
        const Index::Node& n = index.nodes[node];
        for (std::uint32_t p = unplaced(n.first); p < n.last; p = unplaced(p)) {
            const std::uint32_t s = index.sorted[p];
            reach[s] = index.sequences[s].end == node ? kCompleted : n.depth;
            next[p] = p + 1;
        }
        if (node == kRoot) break;
    }

    // Weighed in the entries' order; ordered by id so the additions never depend on hash order.
    std::map<std::uint32_t, float> boosts;
    for (std::size_t s = 0; s < index.sequences.size(); ++s) {
        if (reach[s] == kCompleted) continue;
        const Index::Sequence& seq = index.sequences[s];
        const std::size_t c = reach[s];
        const std::uint32_t t = seq.ids[c];
        const float w = seq.weight;
        const float logit = t < row.size() ? row[t] : -std::numeric_limits<float>::infinity();
        float e = w;
        if (c > 0 && (logit >= threshold || !(w > 0))) {
            e = std::clamp(w * static_cast<float>(c + 1), -kScaledBoostCap, kScaledBoostCap);
        }
        auto it = boosts.try_emplace(t, 0.0f).first;
        if (std::fabs(e) > std::fabs(it->second)) it->second = e;
    }
    for (const auto& [t, boost] : boosts) {
        if (t < row.size() && std::isfinite(row[t])) row[t] += boost;
    }
}

}  // namespace vestral::decoding
