#include "catalog/catalog_model_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog_fixture.h"

namespace vestral::catalog {
namespace {

std::string outcome(const CatalogModel& m) {
    auto r = check_catalog_model(m);
    return r ? "<ok>" : fmt_catalog_error(r.error());
}

struct ModelRow {
    const char* name;
    std::function<void(CatalogModel&)> edit;
    std::string expected;  // "<ok>" or the whole display text
};

void run(const CatalogModel& base, const std::vector<ModelRow>& rows) {
    for (const auto& row : rows) {
        CatalogModel m = base;
        row.edit(m);
        EXPECT_EQ(outcome(m), row.expected) << row.name;
    }
}

const std::string kModel = "Invalid model catalog: model 'moonshine-tiny' ";
const std::string kQuant = kModel + "quant 'q8_0' ";

void set_mirror(CatalogModel& m, std::string source, std::string url) {
    m.quants[0].mirrors = {CatalogMirror{std::move(source), std::move(url)}};
}

TEST(CatalogModelChecks, EntryRulesInOrder) {
    const backend::CatalogCapability punctuation{"punctuation", backend::CapabilityRole::PunctuationRestorer};
    run(fixture::valid_model(),
        {
            {"valid", [](CatalogModel&) {}, "<ok>"},
            {"blank id", [](CatalogModel& m) { m.id = "   "; }, "Invalid model catalog: model id must not be empty"},
            {"id in a folder", [](CatalogModel& m) { m.id = "vestral/moonshine-tiny"; },
             "Invalid model catalog: model 'vestral/moonshine-tiny' id must be a portable file name"},
            {"id out of the folder", [](CatalogModel& m) { m.id = ".."; },
             "Invalid model catalog: model '..' id must be a portable file name"},
            {"id longer than a file name", [](CatalogModel& m) { m.id = std::string(256, 'm'); },
             "Invalid model catalog: model '" + std::string(256, 'm') + "' id must be a portable file name"},
            {"asr with native speakers", [](CatalogModel& m) { m.speaker_source = CatalogSpeakerSource::Native; },
             "<ok>"},
            {"capability pack with speakers before capability rules",
             [](CatalogModel& m) {
                 m.kind = CatalogModelKind::CapabilityPack;
                 m.speaker_source = CatalogSpeakerSource::External;
             },
             kModel + "has speaker_source but kind is not asr-model"},
            {"asr with capability", [&](CatalogModel& m) { m.capability = punctuation; },
             kModel + "has capability metadata but kind is asr-model"},
            {"asr with a target language", [](CatalogModel& m) { m.target_langs = {"zh"}; },
             kModel + "has translation metadata but kind is not translation-model"},
            {"capability pack",
             [&](CatalogModel& m) {
                 m.kind = CatalogModelKind::CapabilityPack;
                 m.capability = punctuation;
             },
             "<ok>"},
            {"capability pack without capability", [](CatalogModel& m) { m.kind = CatalogModelKind::CapabilityPack; },
             kModel + "is kind capability-pack but has no capability metadata"},
            {"capability pack with blank feature",
             [&](CatalogModel& m) {
                 m.kind = CatalogModelKind::CapabilityPack;
                 m.capability = punctuation;
                 m.capability->feature = " \u00a0";
             },
             kModel + "capability.feature must not be empty"},
            {"capability pack with source languages",
             [&](CatalogModel& m) {
                 m.kind = CatalogModelKind::CapabilityPack;
                 m.capability = punctuation;
                 m.source_langs = {"en"};
             },
             kModel + "has translation metadata but kind is not translation-model"},
            {"translation model with capability",
             [&](CatalogModel& m) {
                 m = fixture::translation_model();
                 m.capability = punctuation;
             },
             kModel + "has capability metadata but kind is translation-model"},
            {"repo without slash", [](CatalogModel& m) { m.hf_repo = "moonshine"; },
             kModel + "hf_repo must use owner/repo with portable characters"},
            {"repo with two slashes", [](CatalogModel& m) { m.hf_repo = "a/b/c"; },
             kModel + "hf_repo must use owner/repo with portable characters"},
            {"repo with a space", [](CatalogModel& m) { m.hf_repo = "Vestral/moon shine"; },
             kModel + "hf_repo must use owner/repo with portable characters"},
            {"repo with empty owner", [](CatalogModel& m) { m.hf_repo = "/moonshine"; },
             kModel + "hf_repo must use owner/repo with portable characters"},
            {"cli version with two numbers", [](CatalogModel& m) { m.min_cli_version = "0.1"; },
             kModel + "min_cli_version must use major.minor.patch"},
            {"cli version with a pre-release", [](CatalogModel& m) { m.min_cli_version = " 0.1.0-beta.2 "; }, "<ok>"},
            {"core version checked when present", [](CatalogModel& m) { m.min_core_version = "v0.1.0"; },
             kModel + "min_core_version must use major.minor.patch"},
            {"upper-case revision",
             [](CatalogModel& m) {
                 m.hf_revision = std::string(40, 'A');
                 m.quants[0].url =
                     "https://huggingface.co/" + m.hf_repo + "/resolve/" + m.hf_revision + "/" + m.quants[0].filename;
             },
             "<ok>"},
            {"revision of 39", [](CatalogModel& m) { m.hf_revision = std::string(39, 'a'); },
             kModel + "hf_revision must be a 40 hex character commit sha"},
            {"revision of 41", [](CatalogModel& m) { m.hf_revision = std::string(41, 'a'); },
             kModel + "hf_revision must be a 40 hex character commit sha"},
            {"no quants", [](CatalogModel& m) { m.quants.clear(); }, kModel + "must contain at least one quant"},
            {"recommended names a suffix", [](CatalogModel& m) { m.recommended_quant = "q8"; },
             "Catalog model 'moonshine-tiny' has recommended_quant 'q8', but no matching quant entry."},
        });
}

TEST(CatalogModelChecks, TranslationRules) {
    const auto t = [](std::string_view list) { return kModel + "translation " + std::string(list) + " "; };
    run(fixture::translation_model(),
        {
            {"valid", [](CatalogModel&) {}, "<ok>"},
            {"no sources", [](CatalogModel& m) { m.source_langs.clear(); }, t("source_langs") + "must not be empty"},
            {"upper-case code before the repeat",
             [](CatalogModel& m) {
                 m.source_langs = {"en", "EN", "en"};
             },
             t("source_langs") + "contains invalid language code 'EN'"},
            {"four letters", [](CatalogModel& m) { m.target_langs = {"zhtw"}; },
             t("target_langs") + "contains invalid language code 'zhtw'"},
            {"repeated code",
             [](CatalogModel& m) {
                 m.target_langs = {"zh", "ja", "zh"};
             },
             t("target_langs") + "contains duplicate language code 'zh'"},
            {"overlap",
             [](CatalogModel& m) {
                 m.target_langs = {"zh", "en"};
             },
             kModel + "translation source_langs and target_langs must not overlap"},
            {"target not among languages",
             [](CatalogModel& m) {
                 m.target_langs = {"zh", "fr"};
             },
             kModel + "translation language 'fr' must also appear in languages"},
            {"sources are looked at first", [](CatalogModel& m) { m.languages = {"ja"}; },
             kModel + "translation language 'en' must also appear in languages"},
        });
}

TEST(CatalogModelChecks, QuantAndMirrorRules) {
    const std::string other_revision =
        "https://huggingface.co/Vestral/moonshine-tiny/resolve/" + std::string(40, 'b') + "/moonshine-tiny-q8.vstr";
    run(fixture::valid_model(),
        {
            {"blank suffix", [](CatalogModel& m) { m.quants[0].suffix = " "; },
             kModel + "contains an empty quant selector"},
            {"quant out of the folder",
             [](CatalogModel& m) { m.quants[0].quant = m.recommended_quant = "../q8_0"; },
             kModel + "quant '../q8_0' quant must be a portable file name"},
            {"quant with a colon", [](CatalogModel& m) { m.quants[0].quant = m.recommended_quant = "q8:0"; },
             kModel + "quant 'q8:0' quant must be a portable file name"},
            {"quant too long for its reference file", [](CatalogModel& m) { m.quants[0].quant = m.recommended_quant = std::string(251, 'q'); },
             kModel + "quant '" + std::string(251, 'q') + "' quant must be a portable file name"},
            {"pull differs in case", [](CatalogModel& m) { m.quants[0].pull = "Moonshine-tiny:q8"; },
             kQuant + "pull must be '<id>:<suffix>'"},
            {"file name with a control character",
             [](CatalogModel& m) {
                 m.quants[0].filename = std::string("moonshine\0tiny-q8.vstr", 22);
                 m.quants[0].url = "https://huggingface.co/" + m.hf_repo + "/resolve/" + m.hf_revision + "/" + m.quants[0].filename;
             },
             kQuant + "filename must be a local .vstr basename"},
            {"upper-case extension", [](CatalogModel& m) { m.quants[0].filename = "moonshine-tiny-q8.VSTR"; },
             kQuant + "filename must be a local .vstr basename"},
            {"file in a folder", [](CatalogModel& m) { m.quants[0].filename = "sub/moonshine-tiny-q8.vstr"; },
             kQuant + "filename must be a local .vstr basename"},
            {"backslash", [](CatalogModel& m) { m.quants[0].filename = "sub\\x.vstr"; },
             kQuant + "filename must be a local .vstr basename"},
            {"zero size", [](CatalogModel& m) { m.quants[0].size_bytes = 0; },
             kQuant + "size_bytes must be greater than zero"},
            {"upper-case scheme", [](CatalogModel& m) { m.quants[0].url.replace(0, 5, "HTTPS"); },
             kQuant + "URL must use https://"},
            {"other revision", [&](CatalogModel& m) { m.quants[0].url = other_revision; },
             kQuant + "URL must be pinned to hf_repo, hf_revision, and filename"},
            {"blank mirror source", [](CatalogModel& m) { set_mirror(m, "\t", "https://hf-mirror.com/a"); },
             kQuant + "mirror source must not be empty"},
            {"modelscope on the hosting service",
             [](CatalogModel& m) { set_mirror(m, "modelscope", "https://huggingface.co/a"); },
             kQuant + "ModelScope mirrors are disabled; use Hugging Face with the hf-mirror download source"},
            {"modelscope elsewhere", [](CatalogModel& m) { set_mirror(m, "modelscope", "https://modelscope.cn/a"); },
             kQuant + "mirror URL host is not allowed"},
            {"credentials are not the host",
             [](CatalogModel& m) { set_mirror(m, "hf", "https://huggingface.co@evil.example/a"); },
             kQuant + "mirror URL host is not allowed"},
            {"a backslash ends the host for a browser, not for libcurl",
             [](CatalogModel& m) { set_mirror(m, "hf", "https://hf-mirror.com\\@evil.example/a"); },
             kQuant + "mirror URL host is not allowed"},
            {"host is the last part after credentials",
             [](CatalogModel& m) { set_mirror(m, "hf", "https://evil.example@HF-Mirror.COM:443/a"); }, "<ok>"},
            {"subdomain of the mirror service",
             [](CatalogModel& m) { set_mirror(m, "hf", "https://cdn.hf-mirror.com/a"); },
             kQuant + "mirror URL host is not allowed"},
            {"subdomain of the hosting service",
             [](CatalogModel& m) { set_mirror(m, "hf", "https://cdn-lfs.huggingface.co/a"); }, "<ok>"},
            {"mirror failure before digest",
             [](CatalogModel& m) {
                 set_mirror(m, "gh", "https://github.com/a");
                 m.quants[0].sha256 = "x";
             },
             kQuant + "mirror URL host is not allowed"},
            {"digest of 63", [](CatalogModel& m) { m.quants[0].sha256.pop_back(); },
             kQuant + "sha256 must be 64 hex characters"},
            {"upper-case digest", [](CatalogModel& m) { m.quants[0].sha256 = std::string(64, 'F'); }, "<ok>"},
            {"first quant decides",
             [](CatalogModel& m) {
                 CatalogQuant second = m.quants[0];
                 second.quant = "f16";
                 second.size_bytes = 0;
                 m.quants[0].sha256 = "x";
                 m.quants.push_back(second);
             },
             kQuant + "sha256 must be 64 hex characters"},
        });
}

TEST(CatalogModelChecks, ListNeedsOneEntryAndStopsAtTheFirstFailure) {
    auto empty = check_catalog_models({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(fmt_catalog_error(empty.error()), "Invalid model catalog: catalog must contain at least one model");

    // Entries are not compared: the same id twice passes.
    std::vector<CatalogModel> twice{fixture::valid_model(), fixture::valid_model()};
    EXPECT_TRUE(check_catalog_models(twice));
    twice[0].recommended_quant = "q4_0";
    twice[1].id = " ";
    auto first = check_catalog_models(twice);
    ASSERT_FALSE(first);
    const auto* missing = std::get_if<CatalogError::RecommendedQuantMissing>(&first.error().kind);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->model_id, "moonshine-tiny");
    EXPECT_EQ(missing->recommended_quant, "q4_0");
}

}  // namespace
}  // namespace vestral::catalog
