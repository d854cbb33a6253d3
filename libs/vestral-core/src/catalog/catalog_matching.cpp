/*
 * Answers yes or no for one catalog entry at a time, handing quant spelling and version comparison
 * to the pull and backend modules. Name matching is done here, with the query's type choosing the
 * rule.
 */
#include "catalog/catalog_matching.h"

#include <algorithm>

#include "backend/compatibility_filter.h"
#include "pull/pull_spec.h"

namespace vestral::catalog {

bool quant_label_matches(std::optional<std::string_view> requested, const QuantLabels& candidate) {
    if (!requested) return true;
    return pull::normalize_quant_name(candidate.first) == *requested ||
           pull::normalize_quant_name(candidate.second) == *requested;
}

bool meets_minimum_version(std::optional<std::string_view> reference, const MinimumVersionCandidate& candidate) {
    return backend::version_meets_minimum(candidate.kind, candidate.minimum_version, reference,
                                          backend::VersionPlusSign::Refused);
}

namespace {

// Holds a reference to the candidate, so it must not outlive the call that creates it.
struct NameMatch {
    const ModelNameCandidate& candidate;

    // Both the series name and the member key must fit; an empty key list matches nothing.
    bool operator()(const ResolvedSeries& series) const {
        return candidate.series_name == series.name &&
               std::ranges::find(series.member_keys, candidate.member_key) != series.member_keys.end();
    }

    // Tries the id, then the alternate id if there is one, then the aliases.
    bool operator()(std::string_view name) const {
        return name == candidate.id || (candidate.alternate_id && name == *candidate.alternate_id) ||
               std::ranges::find(candidate.aliases, name) != candidate.aliases.end();
    }
};

}  // namespace

bool model_name_matches(const ModelNameQuery& query, const ModelNameCandidate& candidate) {
    return std::visit(NameMatch{candidate}, query);
}

}  // namespace vestral::catalog
