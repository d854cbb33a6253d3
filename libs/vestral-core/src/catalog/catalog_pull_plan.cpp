/*
 * Resolves a pull request in stages: parse the target, settle which quant was asked for, find the
 * one public model, check its version requirement, then pick a pack and copy its details into a
 * plan. Each stage returns an error that ends the planning, and nothing is downloaded or written.
 * Until the last step the results are pointers and views into the catalog, the request and the
 * parsed reference, so these must stay alive and unchanged during the call. The finished plan owns
 * its strings.
 */
#include "catalog/catalog_pull_plan.h"

#include "catalog/catalog_matching.h"
#include "catalog/version_triple.h"
#include "catalog_series/catalog_series.h"
#include "common/unicode_trim.h"
#include "packs/runtime_identity_checks.h"
#include "pull/pull_spec.h"

namespace vestral::catalog {
namespace {

using Failure = std::unexpected<CatalogError>;

// The result is a view of the caller's text and not a copy, so the optional passed in must outlive
// it.
std::optional<std::string_view> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A name that belongs to a series is matched through its family and member sizes, any other name
// through the model's own names. Exactly one public model has to remain; with several, the error
// lists their recommended pulls so that the user can choose. The returned pointer refers into the
// models vector.
std::expected<const CatalogModel*, CatalogError> resolve_catalog_model(const std::vector<CatalogModel>& models,
                                                                       std::string_view model_part,
                                                                       std::optional<std::string_view> size) {
    std::string_view name = trim_unicode_whitespace(model_part);
    const catalog_series::CatalogSeriesEntry* series = catalog_series::find_catalog_series(name);
    // The series default fills in just a missing size, so an explicit size wins. Without this step
    // a bare series name could match several members and be reported as ambiguous.
    if (!size && series) size = series->default_size;
    std::vector<const CatalogModel*> candidates;
    const ModelNameQuery query =
        series ? ModelNameQuery(ResolvedSeries{series->family, series->member_sizes}) : ModelNameQuery(name);
    for (const CatalogModel& model : models) {
        if (!model.is_public) continue;
        // The size filter also applies to a name outside any series when the caller gave a size: a
        // full model id combined with a different size ends as not found.
        if (size && model.size != *size) continue;
        const ModelNameCandidate candidate{.series_name = model.family,
                                           .member_key = model.size,
                                           .id = model.id,
                                           .alternate_id = model.pull_alias,
                                           .aliases = model.aliases};
        if (model_name_matches(query, candidate)) candidates.push_back(&model);
    }
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) return Failure(CatalogError{CatalogError::ModelNotFound{std::string(name)}});
    std::vector<std::string> pulls;
    for (const CatalogModel* model : candidates) pulls.push_back(model->pull_recommended);
    return Failure(CatalogError{CatalogError::AmbiguousModelReference{std::string(name), std::move(pulls)}});
}

struct UnmetVersion {
    std::string required;
};

// An unparsable requirement is no requirement: the load-time checks keep such catalogs out.
std::optional<UnmetVersion> check_model_version_gate(const CatalogModel& model) {
    // Both requirements are compared with the same engine version. If that version can't be parsed
    // there is nothing to compare with, and the gate lets the model through.
    std::optional<VersionTriple> build = parse_version_triple(ggml_runtime::kEngineVersion);
    if (!build) return std::nullopt;
    std::optional<VersionTriple> cli = parse_version_triple(model.min_cli_version);
    std::optional<VersionTriple> core;
    if (model.min_core_version) core = parse_version_triple(*model.min_core_version);
    bool cli_unmet = cli && *cli > *build;
    bool core_unmet = core && *core > *build;
    // When both requirements are unmet the higher one is reported, so one upgrade satisfies both.
    // With build 1.2.0, cli 1.3.0 and core 1.4.0 the answer is 1.4.0; with cli 1.5.0 it is 1.5.0.
    // Reading *cli is valid here because cli_unmet can be true only when cli has a value.
    if (core_unmet && (!cli_unmet || *core >= *cli)) return UnmetVersion{*model.min_core_version};
    if (cli_unmet) return UnmetVersion{model.min_cli_version};
    return std::nullopt;
}

// Without a request the model's recommended label is looked up in the same way. The first matching
// pack in catalog order wins, and a failure lists the pull text of every pack the model has.
std::expected<const CatalogQuant*, CatalogError> find_catalog_quant(const CatalogModel& model,
                                                                    std::optional<std::string_view> requested) {
    std::string_view wanted = requested ? *requested : std::string_view(model.recommended_quant);
    // The pull accepts any spelling of a label, so the request is made canonical before the
    // byte-exact label test; the pack's own pull text matches as written.
    std::string_view normalized = pull::normalize_quant_name(wanted);
    for (const CatalogQuant& quant : model.quants) {
        if (quant_label_matches(normalized, {quant.quant, quant.suffix}) || quant.pull == wanted) return &quant;
    }
    std::vector<std::string> pulls;
    for (const CatalogQuant& quant : model.quants) pulls.push_back(quant.pull);
    return Failure(CatalogError{CatalogError::QuantNotProvided{model.id, std::string(normalized), std::move(pulls)}});
}

// A recorded peak of zero counts as unknown; taken literally, it would fit every budget.
std::optional<uint64_t> peak_rss(const CatalogQuant& quant) {
    if (!quant.perf || !quant.perf->peak_rss_bytes || *quant.perf->peak_rss_bytes == 0) return std::nullopt;
    return quant.perf->peak_rss_bytes;
}

// The best-quality pack whose peak memory fits, smaller footprint breaking ties (the later of two
// equal); the recommended pack when it fits itself, when nothing fits or when no figure is known.
std::expected<const CatalogQuant*, CatalogError> choose_quant_for_memory(const CatalogModel& model, uint64_t budget) {
    auto recommended = find_catalog_quant(model, std::nullopt);
    if (!recommended) return recommended;
    std::optional<uint64_t> recommended_peak = peak_rss(**recommended);
    // A recommended pack with no known peak is kept as it is, even when other packs have figures
    // that fit.
    if (!recommended_peak || *recommended_peak <= budget) return recommended;
    const CatalogQuant* best = nullptr;
    for (const CatalogQuant& quant : model.quants) {
        std::optional<uint64_t> peak = peak_rss(quant);
        if (!peak || *peak > budget) continue;
        if (best == nullptr) {
            best = &quant;
            continue;
        }
        uint8_t rank = pull::quant_quality_rank(quant.quant);
        uint8_t best_rank = pull::quant_quality_rank(best->quant);
        // Reading the peak of best is valid because a pack becomes best only after its own peak
        // was found. Take a budget of 5 and packs with (rank, peak) of (3, 5), (3, 4), (2, 3) and
        // (4, 6): the first is taken, the second replaces it on the tie, the third ranks lower and
        // the fourth was skipped as too large, so the second is the result.
        if (rank > best_rank || (rank == best_rank && *peak <= *peak_rss(*best))) best = &quant;
    }
    return best ? best : *recommended;
}

CatalogPullPlan build_catalog_pull_plan(const CatalogModel& model, const CatalogQuant& quant, std::string_view target) {
    return CatalogPullPlan{
        .target = std::string(target),
        .model_id = model.id,
        .family = model.family,
        .display_name = model.display_name,
        .quant = quant.quant,
        .suffix = quant.suffix,
        .pull = quant.pull,
        .filename = quant.filename,
        .url = quant.url,
        .mirrors = quant.mirrors,
        .hf_revision = model.hf_revision,
        .sha256 = quant.sha256,
        .license = model.license,
        .license_url = model.license_url,
        .size_bytes = quant.size_bytes,
        .license_class = model.license_class,
    };
}

}  // namespace

std::expected<CatalogPullPlan, CatalogError> plan_catalog_pull(const ModelCatalog& catalog, const PullRequest& request,
                                                               std::optional<uint64_t> memory_budget) {
    std::string_view target = trim_unicode_whitespace(request.target);
    if (target.empty()) return Failure(CatalogError{CatalogError::InvalidPullReference{request.target}});
    auto reference = pull::parse_pull_reference(target);
    if (!reference) return Failure(CatalogError{CatalogError::InvalidPullReference{std::string(target)}});

    std::optional<std::string_view> option_quant = non_blank(request.quant);
    std::optional<std::string_view> requested;
    // A quant may come from the target and from the option at once. They may differ in spelling as
    // long as same_quant accepts them as equal, and then the target's spelling is used; otherwise
    // the request is refused rather than one side silently winning.
    if (reference->quant && option_quant) {
        if (!pull::same_quant(*reference->quant, *option_quant)) {
            return Failure(CatalogError{
                CatalogError::ConflictingQuantSelection{*reference->quant, std::string(*option_quant)}});
        }
        requested = *reference->quant;
    } else if (reference->quant) {
        requested = *reference->quant;
    } else {
        requested = option_quant;
    }

    auto model = resolve_catalog_model(catalog.models, reference->model, non_blank(request.size));
    if (!model) return Failure(model.error());
    // The version gate runs before a pack is chosen, so a build that is too old is reported even
    // if the requested quant doesn't exist either.
    if (auto unmet = check_model_version_gate(**model)) {
        return Failure(CatalogError{CatalogError::ModelNeedsNewerBuild{(*model)->id, std::move(unmet->required),
                                                                       std::string(ggml_runtime::kEngineVersion)}});
    }
    // An explicit quant comes first and is not measured against the memory budget. The budget is
    // used only when no quant was named and it is above zero; in the remaining case the
    // recommended pack is taken.
    std::expected<const CatalogQuant*, CatalogError> quant =
        requested                                ? find_catalog_quant(**model, requested)
        : memory_budget && *memory_budget > 0 ? choose_quant_for_memory(**model, *memory_budget)
                                                 : find_catalog_quant(**model, std::nullopt);
    if (!quant) return Failure(quant.error());
    return build_catalog_pull_plan(**model, **quant, target);
}

}  // namespace vestral::catalog
