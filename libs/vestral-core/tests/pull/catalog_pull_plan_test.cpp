/*
 * Runs plan_catalog_pull on small hand-made catalogs and checks either the chosen model and pack
 * or the exact error text. The helpers pack and model build the entries, and catalog assembles the
 * set used by the table test and the copy test. The memory and version tests build their own
 * one-model catalogs, so that a single rule decides the outcome.
 */
#include "catalog/catalog_pull_plan.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace vestral::catalog {
namespace {

// The quant label and the suffix are separate on purpose: quant "q8_0" with suffix "q8" gives the
// pull text "whisper-small:q8" and a file name ending in "-q8.vstr". Without a peak, perf stays
// unset and the pack has no memory figure.
CatalogQuant pack(std::string model, std::string quant, std::string suffix, std::optional<uint64_t> peak = std::nullopt) {
    CatalogQuant q{.quant = quant,
                   .suffix = suffix,
                   .pull = model + ":" + suffix,
                   .filename = model + "-" + suffix + ".vstr",
                   .url = "https://example.org/" + model + "-" + suffix + ".vstr",
                   .sha256 = fixture::kDigest,
                   .size_bytes = 100};
    if (peak) q.perf = CatalogQuantPerf{.peak_rss_bytes = peak};
    return q;
}

// Fields not set here, such as the display name and licence, keep the fixture's values. The
// recommended pull is built from the quant label, not the suffix, which is why the ambiguity error
// lists "alias-one:q8_0" while the list of available pulls shows "moonshine-tiny:q8".
CatalogModel model(std::string id, std::string family, std::string size, std::vector<CatalogQuant> quants,
                   std::string recommended = "q8_0") {
    CatalogModel m = fixture::valid_model();
    m.id = id;
    m.family = family;
    m.size = size;
    m.is_public = true;
    m.recommended_quant = recommended;
    m.pull_recommended = id + ":" + recommended;
    m.quants = std::move(quants);
    return m;
}

// Whisper small and tiny.en, Qwen 0.6b and 1.7b, Moonshine tiny (fp16 and q8_0 only), and two
// models sharing a pull alias.
ModelCatalog catalog() {
    ModelCatalog c;
    c.models = {
        model("whisper-small", "whisper", "small",
              {pack("whisper-small", "q8_0", "q8", 800), pack("whisper-small", "q4_k", "q4", 500),
               pack("whisper-small", "fp16", "fp16", 1500)}),
        model("whisper-tiny.en", "whisper", "tiny.en", {pack("whisper-tiny.en", "q8_0", "q8")}),
        model("qwen3-asr-0.6b", "qwen", "0.6b", {pack("qwen3-asr-0.6b", "q8_0", "q8")}),
        model("qwen3-asr-1.7b", "qwen", "1.7b", {pack("qwen3-asr-1.7b", "q8_0", "q8")}),
        model("moonshine-tiny", "moonshine", "tiny",
              {pack("moonshine-tiny", "fp16", "fp16"), pack("moonshine-tiny", "q8_0", "q8")}),
        model("alias-one", "other", "1", {pack("alias-one", "q8_0", "q8")}),
        model("alias-two", "other", "2", {pack("alias-two", "q8_0", "q8")}),
        model("staged", "other", "3", {pack("staged", "q8_0", "q8")}),
        model("second-label", "other", "4", {pack("second-label", "int8", "q8")}),
    };
    // These edits go by position in the list above: 4 is moonshine-tiny, 5 and 6 are the two alias
    // models, 7 is staged. Insert new models at the end, or the edits land on the wrong entries.
    c.models[4].aliases = {"ms-tiny", "MoonTiny"};
    c.models[5].pull_alias = "shared";
    c.models[6].pull_alias = "shared";
    // A model that is not public must be reported as not found even when asked for by its exact
    // id.
    c.models[7].is_public = false;
    return c;
}

struct Planned {
    std::string model_id;
    std::string quant;
};

// The request's fields are given in order: reference, quant option, size. The type held by
// expected decides whether a case must succeed or fail.
struct PlanCase {
    std::string name;
    PullRequest request;
    std::optional<uint64_t> budget;
    std::variant<Planned, std::string> expected;  // the plan, or the error's text
};

TEST(CatalogPullPlan, ChoosesOneModelAndPackOrFailsWithItsText) {
    const ModelCatalog c = catalog();
    // Quant spellings are normalized before they are compared, so "q8" and "q8_0" do not conflict,
    // and "q4" is reported as 'q4_k' when missing; the conflict error still quotes the text as
    // typed. For whisper-small the peaks are 800, 500 and 1500: a budget of 800 just admits the
    // recommended q8_0, 799 excludes it and leaves only q4_k, and 100 admits nothing, so the
    // recommendation stands. An explicit quant wins over the budget, as fp16 with a budget of 10
    // shows.
    const std::vector<PlanCase> cases = {
        {"blank target", {"   "}, {}, "Invalid pull reference '   '. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
        {"empty quant", {" whisper: "}, {}, "Invalid pull reference 'whisper:'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8."},
        {"equal quants", {"whisper-small:q8", "q8_0"}, {}, Planned{"whisper-small", "q8_0"}},
        {"conflicting quants", {"whisper-small:q8", "q4"}, {},
         "Conflicting quant selection: reference requested 'q8' but --quant requested 'q4'."},
        {"conflict before lookup", {"nowhere:q8", "q4"}, {},
         "Conflicting quant selection: reference requested 'q8' but --quant requested 'q4'."},
        {"blank option quant", {"whisper-small", "  "}, {}, Planned{"whisper-small", "q8_0"}},
        {"series default size", {"qwen3"}, {}, Planned{"qwen3-asr-0.6b", "q8_0"}},
        {"series with size", {"qwen3", {}, "1.7b"}, {}, Planned{"qwen3-asr-1.7b", "q8_0"}},
        {"series without that size", {"qwen3", {}, "9b"}, {}, "Model 'qwen3' was not found in the model catalog."},
        {"whisper default size", {"whisper"}, {}, Planned{"whisper-small", "q8_0"}},
        {"whisper english size", {"whisper", {}, "tiny.en"}, {}, Planned{"whisper-tiny.en", "q8_0"}},
        {"own id", {"moonshine-tiny"}, {}, Planned{"moonshine-tiny", "q8_0"}},
        {"ambiguous pull alias", {"shared"}, {}, "Model reference 'shared' is ambiguous. Use one of: alias-one:q8_0, alias-two:q8_0."},
        {"staged model", {"staged"}, {}, "Model 'staged' was not found in the model catalog."},
        {"quant missing", {"moonshine-tiny:q4"}, {},
         "Model 'moonshine-tiny' does not provide quant 'q4_k'. Available pulls: moonshine-tiny:fp16, moonshine-tiny:q8."},
        {"catalog alias", {"MoonTiny:fp16"}, {}, Planned{"moonshine-tiny", "fp16"}},
        {"alias in another case", {"moontiny"}, {}, "Model 'moontiny' was not found in the model catalog."},
        {"second label", {"second-label:q8_0"}, {}, Planned{"second-label", "int8"}},
        {"label outside the table", {"whisper-small:q4_k_s"}, {},
         "Model 'whisper-small' does not provide quant 'q4_k_s'. Available pulls: whisper-small:q8, whisper-small:q4, "
         "whisper-small:fp16."},
        {"quant by pull text", {"whisper-small", "whisper-small:q4"}, {}, Planned{"whisper-small", "q4_k"}},
        {"budget fits recommended", {"whisper-small"}, 800, Planned{"whisper-small", "q8_0"}},
        {"budget picks best fitting rank", {"whisper-small"}, 799, Planned{"whisper-small", "q4_k"}},
        {"nothing fits", {"whisper-small"}, 100, Planned{"whisper-small", "q8_0"}},
        {"zero budget is none", {"whisper-small"}, 0, Planned{"whisper-small", "q8_0"}},
        {"requested quant ignores budget", {"whisper-small:fp16"}, 10, Planned{"whisper-small", "fp16"}},
    };
    for (const PlanCase& t : cases) {
        SCOPED_TRACE(t.name);
        // The ASSERT lines below guard the access to the plan or the error, and a failing one ends
        // the whole test, so later cases do not run.
        auto plan = plan_catalog_pull(c, t.request, t.budget);
        if (const auto* want = std::get_if<Planned>(&t.expected)) {
            ASSERT_TRUE(plan.has_value()) << fmt_catalog_error(plan.error());
            EXPECT_EQ(plan->model_id, want->model_id);
            EXPECT_EQ(plan->quant, want->quant);
        } else {
            ASSERT_FALSE(plan.has_value()) << plan->model_id;
            EXPECT_EQ(fmt_catalog_error(plan.error()), std::get<std::string>(t.expected));
        }
    }
}

TEST(CatalogPullPlan, MemoryFitPrefersRankThenSmallerFootprintThenLaterPack) {
    ModelCatalog c;
    // The recommended fp16 pack needs 900; of the fitting packs q8_0 outranks q4_k, and of the
    // two equal q8_0 packs the smaller footprint wins, then the later one.
    c.models = {model("m", "other", "1",
                      {pack("m", "fp16", "fp16", 900), pack("m", "q4_k", "q4", 100), pack("m", "q8_0", "a", 400),
                       pack("m", "q8_0", "b", 300), pack("m", "q8_0", "c", 300)},
                      "fp16")};
    auto plan = plan_catalog_pull(c, {"m"}, 500);
    ASSERT_TRUE(plan.has_value());
    // Three packs share the quant q8_0, so only the suffix tells which one was chosen.
    EXPECT_EQ(plan->suffix, "c");

    // The budget of 500 still has four fitting packs to offer, yet an unknown footprint is no
    // ground for leaving the recommendation.
    c.models[0].quants[0].perf.reset();  // no figure for the recommended pack: keep it
    plan = plan_catalog_pull(c, {"m"}, 500);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->suffix, "fp16");
}

// The expected message and several rows depend on the build's version, so raising that version
// means revising this table.
TEST(CatalogPullPlan, VersionGateNamesTheGreaterUnmetRequirement) {
    struct Case {
        std::string cli;
        std::optional<std::string> core;
        std::optional<std::string> refused;  // the requirement named, or none
    };
    // This build is 0.1.41.
    const std::vector<Case> cases = {
        {"0.1.40", "0.2.0", "0.2.0"},
        {"0.1.40", std::nullopt, std::nullopt},
        {"0.1.41-beta.1", std::nullopt, std::nullopt},
        {"0.3.0", "0.2.0", "0.3.0"},
        {"0.2.0", "0.2.0-rc", "0.2.0-rc"},
        {"not a version", std::nullopt, std::nullopt},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.cli);
        ModelCatalog c;
        c.models = {model("m", "other", "1", {pack("m", "q8_0", "q8")})};
        c.models[0].min_cli_version = t.cli;
        c.models[0].min_core_version = t.core;
        auto plan = plan_catalog_pull(c, {"m"}, std::nullopt);
        if (!t.refused) {
            EXPECT_TRUE(plan.has_value());
            continue;
        }
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(fmt_catalog_error(plan.error()),
                  "Model 'm' requires Vestral >= " + *t.refused + " (this build is 0.1.41). Update Vestral to use it.");
    }
}

TEST(CatalogPullPlan, CopiesThePackAndModelAsTheCatalogWritesThem) {
    ModelCatalog c = catalog();
    // The mirror is added to this test's own copy, as catalog() returns a new value on each call.
    c.models[0].quants[0].mirrors = {CatalogMirror{"modelscope", "https://mirror.example.org/q8.vstr"}};
    auto plan = plan_catalog_pull(c, {"  whisper-small:q8 "}, std::nullopt);
    ASSERT_TRUE(plan.has_value());
    // The target is the reference without its surrounding blanks.
    EXPECT_EQ(plan->target, "whisper-small:q8");
    EXPECT_EQ(plan->quant, "q8_0");
    EXPECT_EQ(plan->suffix, "q8");
    EXPECT_EQ(plan->pull, "whisper-small:q8");
    EXPECT_EQ(plan->filename, "whisper-small-q8.vstr");
    EXPECT_EQ(plan->url, "https://example.org/whisper-small-q8.vstr");
    EXPECT_EQ(plan->mirrors, c.models[0].quants[0].mirrors);
    EXPECT_EQ(plan->sha256, fixture::kDigest);
    EXPECT_EQ(plan->size_bytes, 100u);
    EXPECT_EQ(plan->family, "whisper");
    // This is the fixture's display name, which the model helper leaves in place; it shows that
    // the name is copied from the entry and not derived from the id.
    EXPECT_EQ(plan->display_name, "Moonshine Tiny");
    EXPECT_EQ(plan->hf_revision, fixture::kRevision);
    EXPECT_EQ(plan->license, "MIT");
    EXPECT_EQ(plan->license_class, CatalogLicenseClass::Permissive);
}

}  // namespace
}  // namespace vestral::catalog
