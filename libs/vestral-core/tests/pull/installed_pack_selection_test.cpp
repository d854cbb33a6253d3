/*
 * Checks how a reference is matched against installed packs and which match is chosen. The tests
 * pass an optional planner that stands in for the catalog, turning a reference into a model id and
 * a quant. The result is either a chosen pack, with the basis of the choice and a note on any
 * fallback, or a not-installed answer with a pull hint. Quant labels are compared in normalized
 * form throughout, so "q8" finds a pack labelled "q8_0".
 */
#include "model_store/installed_pack_selection.h"

#include <gtest/gtest.h>


namespace vestral::pull {
namespace {

// The pack's own pull text uses the suffix, unlike the pull of a choice, which the tests expect to
// end in the quant label.
InstalledPack pack(std::string model, std::string quant, std::string suffix, uint64_t size) {
    InstalledPack p;
    p.model_id = std::move(model);
    p.quant = std::move(quant);
    p.suffix = std::move(suffix);
    p.pull = p.model_id + ":" + p.suffix;
    p.size_bytes = size;
    return p;
}

// A catalog that resolves "whisper" (and blanks around it) to whisper-small and plans `quant`.
CatalogPullPlanner whisper_catalog(std::string quant) {
    // The quant is captured by value because the returned planner outlives this function's
    // parameter.
    return [quant](std::string_view target, std::optional<uint64_t>) -> std::optional<PlannedPull> {
        std::string_view t = target;
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        // Matching by prefix lets "whisper" and "whisper-small" resolve to the same id.
        if (t.starts_with("whisper")) return PlannedPull{"whisper-small", quant};
        return std::nullopt;
    };
}

const std::vector<InstalledPack> kWhisper{pack("whisper-small", "q8_0", "q8", 500), pack("whisper-small", "q4_k", "q4", 300)};

// A copy: callers often pass the choice as a temporary.
ChosenInstalledPack chosen(const InstalledPackChoice& choice) {
    // If the choice holds something else, this records the failure and std::get then throws, which
    // ends the test.
    EXPECT_TRUE(std::holds_alternative<ChosenInstalledPack>(choice));
    return std::get<ChosenInstalledPack>(choice);
}

TEST(SelectInstalledPack, CatalogPlanResolvesFamilyNames) {
    // The request takes the planner by pointer, so it needs a named variable that lives through
    // the call.
    auto catalog = whisper_catalog("q8");
    auto choice = select_installed_pack(kWhisper, {8u << 30, "whisper", QuantPreference::automatic(), &catalog});
    const auto& c = chosen(choice);
    EXPECT_EQ(c.pack, kWhisper[0]);
    EXPECT_EQ(c.basis, ChoiceBasis::CatalogPlan);
    // The plan said "q8", but the pull carries the installed pack's label "q8_0".
    EXPECT_EQ(c.pull, "whisper-small:q8_0");
    EXPECT_EQ(c.fallback.kind, FallbackNote::Kind::None);
}

TEST(SelectInstalledPack, WithoutCatalogAFamilyNameMatchesNothing) {
    auto choice = select_installed_pack(kWhisper, {std::nullopt, " whisper ", QuantPreference::automatic(), nullptr});
    ASSERT_TRUE(std::holds_alternative<PackNotInstalled>(choice));
    const auto& n = std::get<PackNotInstalled>(choice);
    // The blanks around the name are gone from both the reference and the hint. With no planner
    // there is no planned quant to add to the hint.
    EXPECT_EQ(n.reference, "whisper");
    EXPECT_EQ(n.pull_hint, "vestral pull whisper");
    EXPECT_EQ(n.planned_quant, std::nullopt);
}

TEST(SelectInstalledPack, NotInstalledHintCarriesThePlannedQuant) {
    // The planner's "q4_k_m" is normalized to "q4_k" before it reaches the hint and the planned
    // quant.
    auto catalog = whisper_catalog("q4_k_m");
    auto choice = select_installed_pack({}, {std::nullopt, "whisper", QuantPreference::automatic(), &catalog});
    const auto& n = std::get<PackNotInstalled>(choice);
    EXPECT_EQ(n.pull_hint, "vestral pull whisper:q4_k");
    EXPECT_EQ(n.planned_quant, "q4_k");
}

TEST(SelectInstalledPack, MatchingRules) {
    auto catalog = whisper_catalog("q8");
    struct Case {
        std::string reference;
        const CatalogPullPlanner* catalog;
        size_t matches;
    };
    // The catalog changes the result only for "whisper-small :q8": the planner drops the trailing
    // blank and yields the id whisper-small, then q8 narrows two packs to one. The same text
    // without a catalog matches nothing.
    const Case cases[] = {
        {"WHISPER-SMALL", nullptr, 2},       // letter case only
        {"whisper-small :q8", &catalog, 1},  // blank before the colon: only through the resolved id
        {"whisper-small :q8", nullptr, 0},
        {"whisper-small:q8", nullptr, 1},     // the quant narrows, by quant or suffix
        {"whisper-small:q8_0", nullptr, 1},
        {"whisper-small:q4km", nullptr, 1},
        {"whisper-small:fp16", nullptr, 0},
        {"whisper-small::q8", nullptr, 0},    // invalid reference
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_installed_packs(kWhisper, c.reference, c.catalog).size(), c.matches) << c.reference;
    }
}

TEST(SelectInstalledPack, SeriesAliasesNameTheSameModel) {
    // The pack is stored under one name of the series and asked for by another, with no catalog to
    // translate.
    const std::vector<InstalledPack> packs{pack("qwen3", "q8_0", "q8", 1)};
    EXPECT_EQ(match_installed_packs(packs, "qwen-asr", nullptr).size(), 1u);
}

TEST(SelectInstalledPack, PinnedQuantAndItsFallback) {
    const std::vector<InstalledPack> packs{pack("m", "q8_0", "q8", 500), pack("m", "fp16", "fp16", 900),
                                           pack("m", "q4_k", "q4", 300)};
    // An installed pinned quant wins outright: "q4km" selects the q4_k pack although the
    // higher-ranked fp16 is there too.
    const auto& pinned = chosen(select_installed_pack(packs, {std::nullopt, "m", QuantPreference::pinned("q4km"), nullptr}));
    EXPECT_EQ(pinned.pack, packs[2]);
    EXPECT_EQ(pinned.basis, ChoiceBasis::PinnedQuant);

    const std::vector<InstalledPack> two{packs[0], packs[1]};
    const auto& fallback = chosen(select_installed_pack(two, {std::nullopt, "m", QuantPreference::pinned("q3"), nullptr}));
    EXPECT_EQ(fallback.pack, packs[1]);
    EXPECT_EQ(fallback.basis, ChoiceBasis::BestInstalled);
    // The note holds the normalized quant that was wanted and the one used in its place, here q3_k
    // and fp16.
    EXPECT_EQ(fallback.fallback, (FallbackNote{FallbackNote::Kind::PinnedQuantMissing, "q3_k", "fp16"}));
}

TEST(SelectInstalledPack, AutoFallbacks) {
    const std::vector<InstalledPack> packs{pack("m", "fp16", "fp16", 900), pack("m", "q8_0", "q8", 500),
                                           pack("m", "q4_k", "q4", 300)};
    const auto& best = chosen(select_installed_pack(packs, {std::nullopt, "m", QuantPreference::automatic(), nullptr}));
    EXPECT_EQ(best.pack, packs[0]);
    EXPECT_EQ(best.basis, ChoiceBasis::BestInstalled);
    // No quant was planned, so the wanted field stays empty.
    EXPECT_EQ(best.fallback, (FallbackNote{FallbackNote::Kind::NoCatalogPlan, "", "fp16"}));

    CatalogPullPlanner plans_q3 = [](std::string_view, std::optional<uint64_t>) {
        return std::optional<PlannedPull>(PlannedPull{"m", "q3"});
    };
    const auto& missing = chosen(select_installed_pack(packs, {std::nullopt, "m", QuantPreference::automatic(), &plans_q3}));
    EXPECT_EQ(missing.fallback, (FallbackNote{FallbackNote::Kind::PlannedQuantMissing, "q3_k", "fp16"}));

    // Both labels normalize to the same quant and the sizes are equal, so the later pack wins the
    // tie.
    const std::vector<InstalledPack> equal{pack("m", "q8_0", "a", 5), pack("m", "q8", "b", 5)};
    EXPECT_EQ(chosen(select_installed_pack(equal, {std::nullopt, "m", QuantPreference::automatic(), nullptr})).pack,
              equal[1]);
}

TEST(SelectInstalledPack, OnlyInstalledSkipsTheCatalog) {
    // The flag is set only by a call that carries a budget. The planner may still be asked without
    // one, for instance to resolve the name.
    bool consulted_for_plan = false;
    CatalogPullPlanner catalog = [&](std::string_view, std::optional<uint64_t> budget) {
        if (budget) consulted_for_plan = true;
        // The planned fp16 differs from the one installed pack, so following the plan would show
        // up as a fallback instead of OnlyInstalled.
        return std::optional<PlannedPull>(PlannedPull{"m", "fp16"});
    };
    const std::vector<InstalledPack> one{pack("m", "q8_0", "q8", 5)};
    const auto& c = chosen(select_installed_pack(one, {1000, "m", QuantPreference::automatic(), &catalog}));
    EXPECT_EQ(c.basis, ChoiceBasis::OnlyInstalled);
    EXPECT_EQ(c.pull, "m:q8_0");
    EXPECT_FALSE(consulted_for_plan);
}

}  // namespace
}  // namespace vestral::pull
