/*
 * Assembles catalog JSON by string concatenation and checks how it is read: what is ignored, what
 * is refused as a parse error, and which values or defaults come out. Quant renders one quant
 * entry, model wraps that text in a model entry, and document wraps a list of models, with slots
 * at each level for extra members. The first three tests go through load_model_catalog; the last
 * calls json::from_text directly, because the loader drops entries of an unrecognized kind and
 * that test needs to see one.
 */
#include "catalog/catalog_document.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vestral::catalog {
namespace {

const std::string kRepo = "Vestral/moonshine-tiny";
// Parentheses matter here: braces would choose the initializer-list constructor and give a
// two-character string instead of 40 repeated letters.
const std::string kRevision(40, 'a');
const std::string kDigest(64, 'b');
// Built from kRepo and kRevision, so it must stay below them; constants in one file are
// initialized in order of definition.
const std::string kPinnedUrl = "https://huggingface.co/" + kRepo + "/resolve/" + kRevision + "/moonshine-tiny-q8.vstr";

// Adds quotes but escapes nothing, so the text must hold no quote, backslash or control character.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Defaults form a complete entry, so a test overrides just the member it cares about, as in
// Quant{.extra = ...}. The fields mirrors and size_bytes are raw JSON and go in unquoted; the
// other values are wrapped by quoted.
struct Quant {
    std::string quant = "q8_0";
    std::string suffix = "q8";
    std::string pull = "moonshine-tiny:q8";
    std::string filename = "moonshine-tiny-q8.vstr";
    std::string url = kPinnedUrl;
    std::string mirrors = "[]";
    std::string sha256 = kDigest;
    std::string size_bytes = "5";
    std::string extra = "";  // further members, each followed by a comma

    std::string text() const {
        return "{" + extra + R"("quant":)" + quoted(quant) + R"(,"suffix":)" + quoted(suffix) + R"(,"pull":)" +
               quoted(pull) + R"(,"filename":)" + quoted(filename) + R"(,"url":)" + quoted(url) + R"(,"mirrors":)" +
               mirrors + R"(,"sha256":)" + quoted(sha256) + R"(,"size_bytes":)" + size_bytes + "}";
    }
};

// The extra members go in front of the fixed ones, so each needs a trailing comma. When one
// repeats a fixed key, the fixed one becomes the duplicate: passing "id":"x", puts two id members
// in the entry.
std::string model(const std::string& quant_text, const std::string& extra = "") {
    return "{" + extra +
           R"("id":"moonshine-tiny","display_name":"Moonshine Tiny","family":"moonshine",)"
           R"("size":"tiny","languages":["en"],"license":"MIT","license_url":"https://x/l",)"
           R"("license_class":"permissive","hf_repo":")" +
           kRepo + R"(","hf_revision":")" + kRevision +
           R"(","min_cli_version":"0.1.0","recommended_quant":"q8_0","pull_recommended":"moonshine-tiny:q8",)"
           R"("quants":[)" +
           quant_text + "]}";
}

// Unlike the extra text of model, rest goes after the last member and must therefore begin with a
// comma.
std::string document(const std::string& models, const std::string& rest = "") {
    return R"({"schema_version":1,"generated_at":"2026-09-03T23:44:55+00:00",)"
           R"("catalog_url":"https://catalog.example/v1/catalog.json","models":)" +
           models + rest + "}";
}

std::string one_model(const std::string& extra) { return document("[" + model(Quant{}.text(), extra) + "]"); }

TEST(CatalogDocument, UnknownKeysAtEveryLevelAreIgnored) {
    const std::string labels = R"(,"language_labels":{"yue":{"en":"Cantonese","zh-CN":"粤语"}})";
    const std::string plain = document("[" + model(Quant{}.text()) + "]", labels);
    // Plants one unknown key in each of four places: the quant, the model, the top level and
    // inside a language label. The one in the quant holds nested arrays and objects, so skipping
    // has to cover a whole subtree. Equal models and labels show that nothing leaked into the
    // result.
    const std::string extended = document(
        "[" + model(Quant{.extra = R"("future":{"a":[1,{"b":null}]},)"}.text(), R"("timestamp_source":"x",)") + "]",
        R"(,"next_key":[true])" +
            std::string(R"(,"language_labels":{"yue":{"en":"Cantonese","note":1,"zh-CN":"粤语"}})"));
    auto a = load_model_catalog(plain, "a");
    auto b = load_model_catalog(extended, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->models, b->models);
    EXPECT_EQ(a->language_labels, b->language_labels);
}

TEST(CatalogDocument, ReadingEdgeCases) {
    const std::string models = "[" + model(Quant{}.text()) + "]";
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        // Left empty, this matches whatever the message says, since find("") returns 0.
        std::string mentions = "";
    };
    // Null is not treated alike everywhere: backends, language_labels, public and kind refuse it,
    // while execution_approvals, perf, prose, capability and language_mode accept it. A null still
    // counts as an occurrence, so pull_alias given as null and then as text is a duplicate. The
    // large sort weight is one above the signed 64-bit maximum. The entry lacking both family and
    // quants must be reported for family.
    const Case cases[] = {
        {"null backends", document(models, R"(,"backends":null)"), false},
        {"null labels", document(models, R"(,"language_labels":null)"), false},
        {"null approvals", document(models, R"(,"execution_approvals":null)"), true},
        {"null prose and perf",
         document("[" + model(Quant{.extra = R"("perf":null,)"}.text(), R"("prose":null,)") + "]"), true},
        {"negative peak memory", document("[" + model(Quant{.extra = R"("perf":{"peak_rss_bytes":-1},)"}.text()) + "]"),
         false},
        {"label without zh-CN", document(models, R"(,"language_labels":{"yue":{"en":"Cantonese"}})"), false,
         "missing field `zh-CN`"},
        {"repeated key", document(models, R"(,"generated_at":"again")"), false, "duplicate field `generated_at`"},
        {"trailing text", document(models) + " x", false},
        {"entry without family and quants",
         document(R"([{"id":"m","display_name":"M","size":"s","languages":[],"license":"MIT","license_url":"u",)"
                  R"("license_class":"gated","hf_repo":"o/r","hf_revision":"r","min_cli_version":"0.1.0",)"
                  R"("recommended_quant":"q","pull_recommended":"m:q"}])"),
         false, "missing field `family`"},
        {"null public", one_model(R"("public":null,)"), false},
        {"null kind", one_model(R"("kind":null,)"), false},
        {"null enumerations and texts",
         one_model(
             R"("capability":null,"language_mode":null,"prose":null,"prose_locales":null,"speaker_source":null,)"),
         true},
        {"unknown language mode and sources",
         one_model(R"("language_mode":"whisper","speaker_source":"x","word_timestamp_source":"y",)"), true},
        {"fractional sort weight", one_model(R"("sort_weight":1.5,)"), false},
        {"sort weight past i64", one_model(R"("sort_weight":9223372036854775808,)"), false},
        {"id twice", one_model(R"("id":"x",)"), false, "duplicate field `id`"},
        {"pull alias null then text", one_model(R"("pull_alias":null,"pull_alias":"m",)"), false,
         "duplicate field `pull_alias`"},
        {"third entry without revision",
         document("[" + model(Quant{}.text()) + "," + model(Quant{}.text()) + "," +
                  [] {
                      std::string m = model(Quant{}.text());
                      // The trailing comma is part of the removed text, so the rest stays valid
                      // JSON and the failure comes from the absent field, not from syntax. Two
                      // complete entries come first, which shows that one bad entry fails the
                      // whole document.
                      const std::string member = R"("hf_revision":")" + kRevision + R"(",)";
                      return m.erase(m.find(member), member.size());
                  }() +
                  "]"),
         false, "missing field `hf_revision`"},
    };
    for (const auto& c : cases) {
        auto loaded = load_model_catalog(c.text, "catalog.json");
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        if (!loaded) {
            // Each refusal must be a Parse error; failing a later catalog check would not satisfy
            // the test.
            EXPECT_TRUE(std::holds_alternative<CatalogError::Parse>(loaded.error().kind)) << c.name;
            EXPECT_NE(fmt_catalog_error(loaded.error()).find(c.mentions), std::string::npos)
                << c.name << ": " << fmt_catalog_error(loaded.error());
        }
    }
}

TEST(CatalogDocument, RequiredKeysAloneTakeTheDefaults) {
    auto loaded = load_model_catalog(document("[" + model(Quant{}.text()) + "]"), "catalog.json");
    ASSERT_TRUE(loaded) << fmt_catalog_error(loaded.error());
    ASSERT_EQ(loaded->models.size(), 1u);
    const CatalogModel& m = loaded->models[0];
    // An absent kind takes this default, whereas an explicit null is refused in ReadingEdgeCases.
    EXPECT_EQ(m.kind, CatalogModelKind::AsrModel);
    EXPECT_FALSE(m.capability);
    EXPECT_FALSE(m.is_public);
    EXPECT_FALSE(m.experimental);
    EXPECT_FALSE(m.recommended);
    EXPECT_TRUE(m.aliases.empty());
    EXPECT_EQ(m.sort_weight, 0);
    EXPECT_FALSE(m.language_mode);
    EXPECT_FALSE(m.min_core_version);
    EXPECT_TRUE(loaded->backends.empty());
    EXPECT_TRUE(loaded->language_labels.empty());
    EXPECT_FALSE(loaded->execution_approvals);
}

TEST(CatalogDocument, RecordValuesAsRead) {
    // rtf_cpu is written as the integer 2 to show that a floating-point field accepts it and
    // yields 2.0.
    const std::string quant = Quant{.extra = R"("perf":{"peak_rss_bytes":1024,"rtf_cpu":2},)"}.text();
    const std::string entry = model(quant, R"("kind":"speech-to-video","sort_weight":-3,"prose":{},)"
                                           R"("capability":{"feature":"punctuation","role":"future-role"},)");
    // The key zh appears twice. In this map the later value wins, so its en is "C" and the size is
    // 2, while a repeated named field such as generated_at is an error.
    const std::string labels = R"(,"language_labels":{"zh":{"en":"A","zh-CN":"A"},"yue":{"en":"B","zh-CN":"B"},)"
                               R"("zh":{"en":"C","zh-CN":"C"}})";
    auto loaded = json::from_text<ModelCatalog>(document("[" + entry + "]", labels));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const CatalogModel& m = loaded->models[0];
    EXPECT_EQ(m.kind, CatalogModelKind::Unrecognized);
    EXPECT_EQ(m.sort_weight, -3);
    ASSERT_TRUE(m.capability);
    EXPECT_EQ(m.capability->role, backend::CapabilityRole::Unrecognized);
    ASSERT_TRUE(m.prose);
    // An empty object gives a prose value that is present but all defaults, which differs from the
    // empty optional.
    EXPECT_EQ(*m.prose, CatalogProse{});
    const auto& perf = m.quants[0].perf;
    ASSERT_TRUE(perf);
    EXPECT_EQ(perf->rtf_cpu, 2.0);
    EXPECT_EQ(perf->peak_rss_bytes, 1024u);
    EXPECT_FALSE(perf->rtf_metal);
    EXPECT_FALSE(perf->benchclip_wer_vs_fp16);
    ASSERT_EQ(loaded->language_labels.size(), 2u);
    // Iteration starts at yue although zh was written first, so document order is not kept.
    EXPECT_EQ(loaded->language_labels.begin()->first, "yue");
    EXPECT_EQ(loaded->language_labels.at("zh").en, "C");
}

}  // namespace
}  // namespace vestral::catalog
