/*
 * Loads whole catalog documents through load_model_catalog and checks what is accepted, what is
 * refused and with which text. The fixtures nest as text: Quant and File render one record,
 * model() and backend() wrap them, and document() adds the outer object. A load can fail in two
 * ways: reading the JSON gives a Parse error, and rules on the records that were read give a text
 * starting with `Invalid model catalog:`. A backend with an unrecognized file role is dropped
 * before those rules run, and a note records it.
 */
#include "catalog/catalog_document.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vestral::catalog {
namespace {

const std::string kRepo = "Vestral/moonshine-tiny";
const std::string kRevision(40, 'a');
// 'b' is a hex digit and 64 is the required length, so this value meets both halves of the sha256
// rule; the quant tests break one half at a time.
const std::string kDigest(64, 'b');
// Must stay below kRepo and kRevision: these objects are initialized from top to bottom, and this
// one copies their contents. The pinning rule wants repository, revision and file name in the URL
// to match the fields of the model and the quant.
const std::string kPinnedUrl =
    "https://huggingface.co/" + kRepo + "/resolve/" + kRevision + "/moonshine-tiny-q8.vstr";
const std::string kHostAbi =
    R"({"schema_version":3,"fingerprint":"f","target":"t","crt":"c","ggml_backend_api_version":2,)"
    R"("ggml_revision":"r","ggml_headers_sha256":"h","vestral_ffi_sha256":"v"})";

// Adds quotes but escapes nothing, so a backslash must arrive already escaped for JSON. The C++
// literal `a\\\\b.vstr` puts `a\\b.vstr` into the document, which reads as `a\b.vstr`.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The defaults depend on one another: pull is the model id, a colon and the suffix, and url ends
// in the file name. Changing one of them alone breaks a rule. mirrors, size_bytes and extra are
// raw JSON; text() puts quotes around the rest.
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
               quoted(pull) + R"(,"filename":)" + quoted(filename) + R"(,"url":)" + quoted(url) +
               R"(,"mirrors":)" + mirrors + R"(,"sha256":)" + quoted(sha256) + R"(,"size_bytes":)" + size_bytes +
               "}";
    }
};

// hf_repo and hf_revision come from the same constants as kPinnedUrl, which keeps the default
// quant pinned. `extra` takes further members, each followed by a comma; a key that is already
// written here would be refused as a duplicate.
std::string model(const std::string& quant_text, const std::string& extra = "") {
    return "{" + extra + R"("id":"moonshine-tiny","display_name":"Moonshine Tiny","family":"moonshine",)"
           R"("size":"tiny","languages":["en"],"license":"MIT","license_url":"https://x/l",)"
           R"("license_class":"permissive","hf_repo":")" + kRepo + R"(","hf_revision":")" + kRevision +
           R"(","min_cli_version":"0.1.0","recommended_quant":"q8_0","pull_recommended":"moonshine-tiny:q8",)"
           R"("quants":[)" + quant_text + "]}";
}

// The defaults describe a plugin, and a backend must have exactly one. A second file in the same
// backend therefore has to change role as well as filename, or the plugin count or the
// duplicate-name rule fails too.
struct File {
    std::string filename = "ggml-cuda.so";
    std::string url = "https://github.com/x/ggml-cuda.so";
    std::string sha256 = kDigest;
    std::string size_bytes = "7";
    std::string role = "plugin";
    std::string extra = "";

    std::string text() const {
        return "{" + extra + R"("filename":)" + quoted(filename) + R"(,"url":)" + quoted(url) + R"(,"sha256":)" +
               quoted(sha256) + R"(,"size_bytes":)" + size_bytes + R"(,"role":)" + quoted(role) + "}";
    }
};

std::string backend(const std::string& files) {
    return R"({"id":"cuda-12","vendor":"cuda","version":"1.0","display_name":"CUDA 12","min_cli_version":"0.9",)"
           R"("host_abi":)" + kHostAbi + R"(,"files":)" + files + "}";
}

// `rest` follows the models member directly, so it must start with a comma, as in
// `,"backends":null`.
std::string document(const std::string& models, const std::string& rest = "") {
    return R"({"schema_version":1,"generated_at":"2026-09-03T23:44:55+00:00",)"
           R"("catalog_url":"https://catalog.example/v1/catalog.json","models":)" + models + rest + "}";
}

std::string one_quant(const Quant& q) { return document("[" + model(q.text()) + "]"); }
// An empty models list is accepted by the loader, so the outcome depends on the backend alone.
std::string one_backend(const std::string& files) { return document("[]", R"(,"backends":[)" + backend(files) + "]"); }

// Returns `<loaded>` on success, so a row that should be accepted can sit in the same table as the
// refusals.
std::string invalid_text(const std::string& text) {
    auto loaded = load_model_catalog(text, "catalog.json");
    if (loaded) return "<loaded>";
    return fmt_catalog_error(loaded.error());
}

struct Row {
    const char* name;
    std::string text;
    std::string message;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture. They can still use
// kRepo and kRevision, which live at namespace scope.
Quant with(void (*edit)(Quant&)) {
    Quant q;
    edit(q);
    return q;
}
std::string mirror(const std::string& source, const std::string& url) {
    return R"([{"source":)" + quoted(source) + R"(,"url":)" + quoted(url) + "}]";
}

TEST(CatalogDocument, ValidDocumentLoadsWithDefaults) {
    auto loaded = load_model_catalog(one_quant({}), "catalog.json");
    ASSERT_TRUE(loaded) << fmt_catalog_error(loaded.error());
    ASSERT_EQ(loaded->models.size(), 1u);
    const CatalogModel& m = loaded->models[0];
    // The document gives neither `kind` nor `public`: a missing kind reads as AsrModel, and the
    // model counts as not public.
    EXPECT_EQ(m.kind, CatalogModelKind::AsrModel);
    EXPECT_FALSE(m.is_public);
    EXPECT_EQ(m.license_class, CatalogLicenseClass::Permissive);
    ASSERT_EQ(m.quants.size(), 1u);
    EXPECT_EQ(m.quants[0].url, kPinnedUrl);
    EXPECT_TRUE(loaded->backends.empty());
    EXPECT_TRUE(loaded->language_labels.empty());
    EXPECT_FALSE(loaded->execution_approvals);
    EXPECT_TRUE(loaded->notes.empty());
}

TEST(CatalogDocument, QuantRulesRefuseWithTheFirstFailingText) {
    const std::string p = "Invalid model catalog: model 'moonshine-tiny' ";
    const std::string q = p + "quant 'q8_0' ";
    const std::string hf_mirror = "https://hf-mirror.com/" + kRepo + "/resolve/x";
    const Row rows[] = {
        {"empty suffix", one_quant(with([](Quant& x) { x.suffix = ""; })), p + "contains an empty quant selector"},
        {"empty quant", one_quant(with([](Quant& x) { x.quant = ""; })), p + "contains an empty quant selector"},
        {"pull of another id", one_quant(with([](Quant& x) { x.pull = "moonshine:q8"; })),
         q + "pull must be '<id>:<suffix>'"},
        {"filename with a folder", one_quant(with([](Quant& x) { x.filename = "a/b.vstr"; })),
         q + "filename must be a local .vstr basename"},
        {"filename with a backslash", one_quant(with([](Quant& x) { x.filename = "a\\\\b.vstr"; })),
         q + "filename must be a local .vstr basename"},
        {"filename not a pack", one_quant(with([](Quant& x) { x.filename = "model.gguf"; })),
         q + "filename must be a local .vstr basename"},
        {"zero size", one_quant(with([](Quant& x) { x.size_bytes = "0"; })), q + "size_bytes must be greater than zero"},
        {"plain http", one_quant(with([](Quant& x) { x.url = "http://huggingface.co/x"; })), q + "URL must use https://"},
        {"other revision", one_quant(with([](Quant& x) { x.url = "https://huggingface.co/" + kRepo + "/resolve/main/moonshine-tiny-q8.vstr"; })),
         q + "URL must be pinned to hf_repo, hf_revision, and filename"},
        {"other host", one_quant(with([](Quant& x) { x.url = "https://evil.example/" + kRepo + "/resolve/" + kRevision + "/moonshine-tiny-q8.vstr"; })),
         q + "URL must be pinned to hf_repo, hf_revision, and filename"},
        {"empty mirror source", one_quant(with([](Quant& x) { x.mirrors = R"([{"source":"","url":"https://hf-mirror.com/a"}])"; })),
         q + "mirror source must not be empty"},
        {"mirror elsewhere", one_quant(with([](Quant& x) { x.mirrors = R"([{"source":"github","url":"https://github.com/a"}])"; })),
         q + "mirror URL host is not allowed"},
        {"mirror over http", one_quant(with([](Quant& x) { x.mirrors = R"([{"source":"hf","url":"http://hf-mirror.com/a"}])"; })),
         q + "mirror URL host is not allowed"},
        {"credentials before the host", one_quant(with([](Quant& x) { x.mirrors = R"([{"source":"hf","url":"https://huggingface.co@evil.example/a"}])"; })),
         q + "mirror URL host is not allowed"},
        {"lookalike host", one_quant(with([](Quant& x) { x.mirrors = R"([{"source":"hf","url":"https://evilhuggingface.co/a"}])"; })),
         q + "mirror URL host is not allowed"},
        {"modelscope", one_quant(with([](Quant& x) { x.mirrors = R"([{"source":"modelscope","url":"https://cdn.huggingface.co/a"}])"; })),
         q + "ModelScope mirrors are disabled; use Hugging Face with the hf-mirror download source"},
        {"short digest", one_quant(with([](Quant& x) { x.sha256 = "abc"; })), q + "sha256 must be 64 hex characters"},
        {"digest not hex", one_quant(with([](Quant& x) { x.sha256 = std::string(64, 'g'); })),
         q + "sha256 must be 64 hex characters"},
    };
    for (const auto& row : rows) EXPECT_EQ(invalid_text(row.text), row.message) << row.name;
}

TEST(CatalogDocument, AllowedMirrorHostsLoad) {
    // The host check disregards letter case and an explicit port 443, and it admits a subdomain of
    // huggingface.co. Unlike the quant's main URL, a mirror does not need the repository or
    // revision in its path.
    for (const std::string url : {"https://hf-mirror.com/a", "https://HF-Mirror.com:443/a", "https://cdn-lfs.huggingface.co/a",
                                  "https://huggingface.co/a"}) {
        Quant q;
        q.mirrors = mirror("hf-mirror", url);
        EXPECT_EQ(invalid_text(one_quant(q)), "<loaded>") << url;
    }
}

TEST(CatalogDocument, BackendRulesRefuseWithTheirTexts) {
    const std::string b = "Invalid model catalog: backend 'cuda-12' ";
    const auto files = [](std::initializer_list<File> fs) {
        std::string out = "[";
        // `out` starts as a single bracket, so a length above 1 means that a file is already in
        // the list and a comma is due.
        for (const auto& f : fs) out += (out.size() > 1 ? "," : "") + f.text();
        return out + "]";
    };
    const File plugin;
    // Keeps the plugin's default url and digest, as the archive does. The complete pack still
    // loads, because duplicates are judged by file name.
    File runtime{.filename = "cudart.so", .role = "runtime"};
    File archive{.filename = "libs.zip", .role = "archive",
                 .extra = R"("extract_subdir":"lib","extracted_tree_sha256":")" + kDigest + R"(",)"};
    // An archive must give extract_subdir and a tree digest, and a file that is not an archive may
    // give neither. The folder is judged first: the `../up` row has no digest, yet its error is
    // about the path. For a runtime file the digest `ab` is refused for being present, not for its
    // length. The duplicate row repeats the plugin's name under the role runtime, so a different
    // role does not make a name distinct.
    const Row rows[] = {
        {"no files", one_backend("[]"), b + "must contain at least one file"},
        {"no plugin", one_backend(files({runtime})), b + "must declare exactly one plugin file (found 0)"},
        {"two plugins", one_backend(files({plugin, File{.filename = "p2.so"}})),
         b + "must declare exactly one plugin file (found 2)"},
        {"file in a folder", one_backend(files({plugin, File{.filename = "x/y.so", .role = "runtime"}})),
         b + "file name 'x/y.so' must be a non-empty local basename"},
        {"empty name", one_backend(files({File{.filename = ""}})), b + "file name '' must be a non-empty local basename"},
        {"duplicate", one_backend(files({plugin, File{.role = "runtime"}})), b + "declares duplicate file 'ggml-cuda.so'"},
        {"http", one_backend(files({File{.url = "http://x/p"}})), b + "file 'ggml-cuda.so' URL must use https://"},
        {"zero size", one_backend(files({File{.size_bytes = "0"}})), b + "file 'ggml-cuda.so' size_bytes must be greater than zero"},
        {"bad digest", one_backend(files({File{.sha256 = "ab"}})), b + "file 'ggml-cuda.so' sha256 must be 64 hex characters"},
        {"plugin with subdir", one_backend(files({File{.extra = R"("extract_subdir":"lib",)"}})),
         b + "file 'ggml-cuda.so' has extract_subdir but is not an archive"},
        {"runtime with tree digest", one_backend(files({plugin, File{.filename = "r.so", .role = "runtime", .extra = R"("extracted_tree_sha256":"ab",)"}})),
         b + "file 'r.so' has extracted_tree_sha256 but is not an archive"},
        {"archive without subdir", one_backend(files({plugin, File{.filename = "a.zip", .role = "archive"}})),
         b + "archive 'a.zip' must declare extract_subdir"},
        {"archive escaping", one_backend(files({plugin, File{.filename = "a.zip", .role = "archive", .extra = R"("extract_subdir":"../up",)"}})),
         b + "archive 'a.zip' extract_subdir must be a safe relative path"},
        {"archive without tree digest", one_backend(files({plugin, File{.filename = "a.zip", .role = "archive", .extra = R"("extract_subdir":"lib",)"}})),
         b + "archive 'a.zip' extracted_tree_sha256 must be 64 hex characters"},
        {"complete pack", one_backend(files({plugin, runtime, archive})), "<loaded>"},
    };
    for (const auto& row : rows) EXPECT_EQ(invalid_text(row.text), row.message) << row.name;
}

TEST(CatalogDocument, BackendWithUnknownFileRoleIsHiddenBeforeValidation) {
    // The hidden pack would fail validation (no plugin); hiding comes first.
    const std::string text = document("[]", R"(,"backends":[)" + backend("[" + File{.role = "delta"}.text() + "]") + "]");
    auto loaded = load_model_catalog(text, "catalog.json");
    ASSERT_TRUE(loaded) << fmt_catalog_error(loaded.error());
    // An unknown role costs the catalog this one backend and not the whole load; the note is what
    // tells a caller that something was left out.
    EXPECT_TRUE(loaded->backends.empty());
    ASSERT_EQ(loaded->notes.size(), 1u);
    EXPECT_EQ(loaded->notes[0], "catalog: hiding backend 'cuda-12': unrecognized file role (needs a newer Vestral build)");
}

TEST(CatalogDocument, UnknownKeysAtEveryLevelAreIgnored) {
    const std::string labels = R"(,"language_labels":{"yue":{"en":"Cantonese","zh-CN":"粤语"}})";
    const std::string plain = document("[" + model(Quant{}.text()) + "]", labels);
    // Adds unknown keys inside the quant, the model, the document and a language label. In the
    // label, `note` is a number although its neighbours are strings, so an unknown value is not
    // held to their type.
    const std::string extended =
        document("[" + model(Quant{.extra = R"("future":{"a":[1,{"b":null}]},)"}.text(), R"("timestamp_source":"x",)") + "]",
                 R"(,"next_key":[true])" + std::string(R"(,"language_labels":{"yue":{"en":"Cantonese","note":1,"zh-CN":"粤语"}})"));
    // The second argument names the source in error texts. It is not part of the records compared
    // below, so the two loads may use different names.
    auto a = load_model_catalog(plain, "a");
    auto b = load_model_catalog(extended, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->models, b->models);
    EXPECT_EQ(a->language_labels, b->language_labels);
}

// null is accepted for optional records (execution_approvals, prose, perf) but refused for
// backends, language_labels and public. Those three may be left out, yet writing null is not the
// same as leaving them out.
TEST(CatalogDocument, ReadingEdgeCases) {
    const std::string models = "[" + model(Quant{}.text()) + "]";
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        // Searched for as a substring, so the source name and the position around it stay out of
        // the expectation.
        std::string mentions = "";
    };
    // The entry that lacks both family and quants is reported for family, the first of the two. A
    // negative number is refused for peak_rss_bytes, while sort_weight may be negative, as
    // RecordValuesAsRead shows, but not fractional.
    const Case cases[] = {
        {"null backends", document(models, R"(,"backends":null)"), false},
        {"null labels", document(models, R"(,"language_labels":null)"), false},
        {"null approvals", document(models, R"(,"execution_approvals":null)"), true},
        {"null prose and perf",
         document("[" + model(Quant{.extra = R"("perf":null,)"}.text(), R"("prose":null,)") + "]"), true},
        {"negative peak memory",
         document("[" + model(Quant{.extra = R"("perf":{"peak_rss_bytes":-1},)"}.text()) + "]"), false},
        {"label without zh-CN", document(models, R"(,"language_labels":{"yue":{"en":"Cantonese"}})"), false,
         "missing field `zh-CN`"},
        {"repeated key", document(models, R"(,"generated_at":"again")"), false, "duplicate field `generated_at`"},
        {"trailing text", document(models) + " x", false},
        {"entry without family and quants",
         document(R"([{"id":"m","display_name":"M","size":"s","languages":[],"license":"MIT","license_url":"u",)"
                  R"("license_class":"gated","hf_repo":"o/r","hf_revision":"r","min_cli_version":"0.1.0",)"
                  R"("recommended_quant":"q","pull_recommended":"m:q"}])"),
         false, "missing field `family`"},
        {"null public", document("[" + model(Quant{}.text(), R"("public":null,)") + "]"), false},
        {"fractional sort weight", document("[" + model(Quant{}.text(), R"("sort_weight":1.5,)") + "]"), false},
    };
    for (const auto& c : cases) {
        auto loaded = load_model_catalog(c.text, "catalog.json");
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        if (!loaded) {
            // The Parse kind separates a document that could not be read from one that was read
            // and then broke a rule.
            EXPECT_TRUE(std::holds_alternative<CatalogError::Parse>(loaded.error().kind)) << c.name;
            EXPECT_NE(fmt_catalog_error(loaded.error()).find(c.mentions), std::string::npos)
                << c.name << ": " << fmt_catalog_error(loaded.error());
        }
    }
}

// Words the reader does not know, here the kind `speech-to-video` and the role `future-role`,
// become Unrecognized and the model stays in the list. An unknown backend file role is treated
// differently: it hides the backend.
TEST(CatalogDocument, RecordValuesAsRead) {
    const std::string quant = Quant{.extra = R"("perf":{"peak_rss_bytes":1024,"rtf_cpu":2},)"}.text();
    const std::string entry = model(quant, R"("kind":"speech-to-video","sort_weight":-3,"prose":{},)"
                                           R"("capability":{"feature":"punctuation","role":"future-role"},)");
    // A language given twice is no error, unlike a repeated field of a record: the last one wins,
    // so zh ends up with C and two labels remain. Iteration goes by key, which puts yue first
    // although zh comes first in the text.
    const std::string labels = R"(,"language_labels":{"zh":{"en":"A","zh-CN":"A"},"yue":{"en":"B","zh-CN":"B"},)"
                               R"("zh":{"en":"C","zh-CN":"C"}})";
    auto loaded = load_model_catalog(document("[" + entry + "]", labels), "catalog.json");
    ASSERT_TRUE(loaded) << fmt_catalog_error(loaded.error());
    const CatalogModel& m = loaded->models[0];
    EXPECT_EQ(m.kind, CatalogModelKind::Unrecognized);
    EXPECT_EQ(m.sort_weight, -3);
    ASSERT_TRUE(m.capability);
    // A name in front of `::` is looked up among namespaces and types, so `backend::` finds the
    // namespace even though a function called backend is declared above.
    EXPECT_EQ(m.capability->role, backend::CapabilityRole::Unrecognized);
    ASSERT_TRUE(m.prose);
    // An empty object differs from no prose: the optional is set and holds a record equal to a
    // default-constructed one.
    EXPECT_EQ(*m.prose, CatalogProse{});
    const auto& perf = m.quants[0].perf;
    ASSERT_TRUE(perf);
    // The document gives the whole number 2, which a floating-point field accepts. Figures that
    // are not given stay unset instead of reading as zero.
    EXPECT_EQ(perf->rtf_cpu, 2.0);
    EXPECT_EQ(perf->peak_rss_bytes, 1024u);
    EXPECT_FALSE(perf->rtf_metal);
    EXPECT_FALSE(perf->benchclip_wer_vs_fp16);
    ASSERT_EQ(loaded->language_labels.size(), 2u);
    EXPECT_EQ(loaded->language_labels.begin()->first, "yue");
    EXPECT_EQ(loaded->language_labels.at("zh").en, "C");
}

}  // namespace
}  // namespace vestral::catalog
