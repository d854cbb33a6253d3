/*
 * Exercises config.json from reading to writing: load_engine_config and engine_config_from_text
 * parse a whole document, render_engine_config and save_engine_config write one. A second group of
 * loaders reads a single preference from the same file and still answers when other keys beside it
 * are invalid. Most tests write a text into a fresh temporary home, call one loader and compare
 * the value or the exact error text. Errors fall into kinds that the tests keep apart, such as a
 * file that can't be read, JSON that doesn't parse and a value refused after parsing.
 */
#include "config/engine_config.h"
#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>

#include "test_support.h"

namespace vestral::config {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The exact bytes saved for a default document: fixed key order, two-space indent and a final
// newline. Unset values are written as null, except the two kernel limits, which are left out. The
// order also matters to the tests that give `preferences` as an array, since elements are matched
// to fields by position.
constexpr const char* kDefaultText = R"({
  "default_model": null,
  "default_backend": "native",
  "media": {
    "ffmpeg_bin": null
  },
  "download_source": {
    "mode": "auto"
  },
  "models_dir": null,
  "preferences": {
    "version": 1,
    "language": null,
    "diarize": false,
    "voice_id_segmenter": "auto",
    "voice_id_embedder": "redimnet2",
    "word_timestamps": false,
    "auto_save": false,
    "launch_at_login": false,
    "tray_icon": true,
    "output_dir": null,
    "hotwords": [],
    "hotword_boost": null,
    "theme": "system",
    "accent_color": null,
    "density": "comfortable",
    "dictation_shortcut": "LControl+LCommand",
    "push_to_talk": true,
    "inference_threads": null,
    "quant_preference": {
      "mode": "auto"
    },
    "execution_target": "auto",
    "history_retention": "last5",
    "idle_unload": "10m"
  }
}
)";

// Takes the text through a real file, so errors carry the config path, unlike those of
// engine_config_from_text.
std::expected<VestralConfigDocument, EngineConfigError> load_text(const TempDir& home, const std::string& text) {
    write_bytes(home / "config.json", text);
    return load_engine_config(home.path());
}

// Loading must not touch the disk: the home directory still doesn't exist after the load. Saving
// then creates it together with its missing parent, and reading the saved file back gives an equal
// document.
TEST(EngineConfig, MissingFileIsTheDefaultAndSavesInKeyOrder) {
    TempDir dir;
    auto home = dir / "nested" / "home";
    auto doc = load_engine_config(home);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, VestralConfigDocument{});
    EXPECT_FALSE(std::filesystem::exists(home));
    ASSERT_TRUE(save_engine_config(home, *doc));
    EXPECT_EQ(read_bytes(home / "config.json"), kDefaultText);
    EXPECT_EQ(load_engine_config(home).value(), *doc);
}

// Each text loads, and its check looks at the fields the text was written to affect. An explicit
// null is not the same as a missing key: `default_backend` is "native" when absent but stays empty
// when null.
TEST(EngineConfig, DocumentsThatLoad) {
    struct Row {
        const char* name;
        const char* text;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*check)(const VestralConfigDocument&);
    } rows[] = {
        {"empty object", "{}", [](const VestralConfigDocument& d) { EXPECT_EQ(d, VestralConfigDocument{}); }},
        {"null backend stays null", R"({"default_backend": null})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.engine.default_backend, std::nullopt); }},
        {"unknown keys skipped", R"({"x": {"deep": [1, 2]}, "preferences": {"y": 1, "theme": "dark"}})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.preferences.theme, Theme::Dark); }},
        {"never reads as forever", R"({"preferences": {"history_retention": "never"}})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.preferences.history_retention, HistoryRetention::Forever); }},
        {"2m idle unload", R"({"preferences": {"idle_unload": "2m"}})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.preferences.idle_unload, IdleUnload::TwoMinutes); }},
        {"null inference threads", R"({"preferences": {"inference_threads": null}})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.preferences.inference_threads, std::nullopt); }},
        {"pinned weights", R"({"download_source": {"mode": "pinned", "source": "weights"}})",
         [](const VestralConfigDocument& d) {
             EXPECT_EQ(d.engine.download_source.mode, pull::DownloadSourcePref::Mode::Pinned);
             EXPECT_EQ(d.engine.download_source.source, pull::DownloadSource::Weights);
         }},
        {"mode after its data", R"({"download_source": {"prefer_china": true, "mode": "auto_region"}})",
         [](const VestralConfigDocument& d) {
             // The tag that selects the mode may come after the fields that belong to it, so
             // `prefer_china` has to survive until `mode` is known.
             EXPECT_EQ(d.engine.download_source.mode, pull::DownloadSourcePref::Mode::AutoRegion);
             EXPECT_TRUE(d.engine.download_source.prefer_china);
         }},
        {"media as array", R"({"media": ["ff"], "models_dir": "/m"})",
         [](const VestralConfigDocument& d) {
             // A struct may be given as an array, whose elements fill its fields in order;
             // `ffmpeg_bin` is the first field of `media`.
             EXPECT_EQ(d.engine.media.ffmpeg_bin, std::optional<std::string>("ff"));
             EXPECT_EQ(d.engine.models_dir, std::optional<std::filesystem::path>("/m"));
         }},
        {"empty media array", R"({"media": []})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.engine.media.ffmpeg_bin, std::nullopt); }},
        {"enum in object form", R"({"preferences": {"theme": {"light": null}}})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.preferences.theme, Theme::Light); }},
        {"preferences as array", R"({"preferences": [2, "de", true]})",
         [](const VestralConfigDocument& d) {
             // Three elements fill version, language and diarize. The fields after them keep their
             // defaults, which is why `tray_icon` is still true. Loading takes version 2 as it
             // stands.
             EXPECT_EQ(d.preferences.version, 2u);
             EXPECT_EQ(d.preferences.language, std::optional<std::string>("de"));
             EXPECT_TRUE(d.preferences.diarize);
             EXPECT_TRUE(d.preferences.tray_icon);
         }},
        {"device execution target", R"({"preferences": {"execution_target": " cuda0 "}})",
         [](const VestralConfigDocument& d) {
             // The surrounding spaces are trimmed from the device id before it is stored: " cuda0
             // " becomes "cuda0".
             EXPECT_EQ(d.preferences.execution_target.kind, ExecutionTarget::Kind::Device);
             EXPECT_EQ(d.preferences.execution_target.device_id, "cuda0");
         }},
        {"pinned quant kept as written", R"({"preferences": {"quant_preference": {"mode": "pinned", "quant": "q4km"}}})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.preferences.quant_preference, pull::QuantPreference::pinned("q4km")); }},
        {"pinned quant as array", R"({"preferences": {"quant_preference": ["pinned", "q4km"]}})",
         [](const VestralConfigDocument& d) { EXPECT_EQ(d.preferences.quant_preference, pull::QuantPreference::pinned("q4km")); }},
    };
    // A new home for each row keeps one row's file from reaching the next.
    for (const auto& row : rows) {
        TempDir home;
        auto doc = load_text(home, row.text);
        ASSERT_TRUE(doc) << row.name << ": " << doc.error().to_string();
        row.check(*doc);
    }
}

// Pins the whole message, column included. Names are matched with their case, so "Dark" is an
// unknown variant. Numbers must fit their type: 70000 is over the u16 limit of 65535. A byte order
// mark is not skipped, and text after the closing brace is an error. A null is refused for `media`
// and `preferences`, although leaving either key out is fine.
TEST(EngineConfig, DocumentsThatFailWithTheirTexts) {
    struct Row {
        const char* text;
        const char* inner;  // the JSON error inside "Could not parse config file '...': "
    } rows[] = {
        {R"({"preferences": {}, "preferences": {}})", "duplicate field `preferences` at line 1 column 33"},
        {R"({"models_dir": "/a", "models_dir": "/b"})", "duplicate field `models_dir` at line 1 column 40"},
        {R"({"preferences": {"theme": "Dark"}})",
         "unknown variant `Dark`, expected one of `light`, `dark`, `system` at line 1 column 32"},
        {R"({"preferences": {"idle_unload": "5m"}})",
         "unknown variant `5m`, expected one of `never`, `now`, `2m`, `10m`, `1h` at line 1 column 36"},
        {R"({"preferences": {"inference_threads": 70000}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 43"},
        {R"({"preferences": {"history_retention": "always"}})",
         "unknown variant `always`, expected one of `off`, `last5`, `week`, `month`, `quarter`, `year`, "
         "`forever`, `never` at line 1 column 46"},
        {R"({"download_source": {"mode": "pinned"}})", "missing field `source` at line 1 column 39"},
        {R"({"download_source": {"mode": "pinned", "source": "github"}})",
         "unknown variant `github`, expected one of `hf`, `hf-mirror`, `weights`, `modelscope` at line 1 column 59"},
        {R"({"download_source": "auto"})",
         "invalid type: string \"auto\", expected internally tagged enum DownloadSourcePref at line 1 column 27"},
        // One pinned quant, not a list of them: a second would never be tried.
        {R"({"preferences": {"quant_preference": ["pinned", "q8_0", "q4_k"]}})",
         "invalid length 3, expected fewer elements in array at line 1 column 63"},
        {R"({"preferences": {"quant_preference": ["auto", "q8_0"]}})",
         "invalid length 2, expected fewer elements in array at line 1 column 53"},
        {R"({"download_source": ["pinned", "hf", "weights"]})",
         "invalid length 3, expected fewer elements in array at line 1 column 48"},
        {R"({"media": null})", "invalid type: null, expected struct MediaConfig at line 1 column 15"},
        {R"({"preferences": null})", "invalid type: null, expected struct Preferences at line 1 column 20"},
        {R"({"preferences": {"diarize": "yes"}})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 33"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[]", "invalid type: sequence, expected struct VestralConfigDocument at line 1 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"preferences": {"execution_target": "a b"}})",
         "Unsupported execution_target 'a b'. Use auto, cpu, accelerated, or a physical GPU id from GET "
         "/v1/devices. at line 1 column 42"},
    };
    for (const auto& row : rows) {
        TempDir home;
        auto doc = load_text(home, row.text);
        ASSERT_FALSE(doc) << row.text;
        // The path is part of the message and differs for each temporary home, so it is put
        // together here and the rows hold just the part after it.
        EXPECT_EQ(doc.error().to_string(),
                  "Could not parse config file '" + (home / "config.json").string() + "': " + row.inner)
            << row.text;
    }
}

// The object and 129 arrays make 130 levels. The value sits under an unknown key that would
// otherwise be skipped, so the depth limit covers skipped values as well and bounds how deep the
// parser goes.
TEST(EngineConfig, NestingBeyondTheLimitIsAParseError) {
    TempDir home;
    std::string deep = R"({"x": )" + std::string(129, '[') + std::string(129, ']') + "}";
    auto doc = load_text(home, deep);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().to_string().find("recursion limit exceeded"), std::string::npos);
    // The limit is reported as a parse error, not as a failure to read the file.
    EXPECT_TRUE(std::holds_alternative<EngineConfigError::ParseConfig>(doc.error().kind));
}

// "modelscope" is a variant the parser knows, as the list in the "github" row above shows. It
// therefore parses, and a later check refuses it with a message that has neither a path nor a
// column.
TEST(EngineConfig, ModelscopeIsRefusedAfterParsing) {
    TempDir home;
    auto doc = load_text(home, R"({"download_source": {"mode": "pinned", "source": "modelscope"}})");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().to_string(),
              "Unsupported download source 'modelscope'. Use one of: auto, china, global, hf, hf-mirror, weights.");
}

// load_history_retention looks at its own key and ignores bad values elsewhere, such as an unknown
// theme or a refused download source. The JSON itself must still be well formed: the row lacking
// its last brace fails even though the value was complete. A `preferences` of null or a top-level
// array fails too. In the array form `history_retention` is the 21st field, so twenty zeros stand
// before "quarter"; an array that ends earlier gives the default.
TEST(EngineConfig, HistoryRetentionReadsOnItsOwnBesideInvalidKeys) {
    struct Row {
        const char* text;  // none: no config.json
        std::optional<HistoryRetention> retention;  // none: a parse error
    } rows[] = {
        {nullptr, HistoryRetention::Last5},
        {"{}", HistoryRetention::Last5},
        {R"({"preferences": {"theme": "purple"}})", HistoryRetention::Last5},
        {R"({"preferences": {"theme": "purple", "history_retention": "week"}})", HistoryRetention::Week},
        {R"({"download_source": {"mode": "pinned", "source": "modelscope"}, "preferences": {"history_retention": {"never": null}}})",
         HistoryRetention::Forever},
        {R"({"preferences": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "quarter"]})", HistoryRetention::Quarter},
        {R"({"preferences": [0, 0, 0]})", HistoryRetention::Last5},
        {R"({"preferences": {"history_retention": "Forever"}})", std::nullopt},
        {R"({"preferences": null})", std::nullopt},
        {R"({"preferences": {"history_retention": "forever"})", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "<no file>");
        TempDir home;
        // Without a text no file is written, which gives the missing-file case and its default.
        if (row.text) write_bytes(home / "config.json", row.text);
        auto retention = load_history_retention(home.path());
        if (row.retention) {
            ASSERT_TRUE(retention.has_value()) << retention.error().to_string();
            EXPECT_EQ(*retention, *row.retention);
        } else {
            ASSERT_FALSE(retention.has_value());
            // The kind is checked and not the text, since the rows fail for different reasons.
            EXPECT_TRUE(std::holds_alternative<EngineConfigError::ParseConfig>(retention.error().kind));
        }
    }
}

// The kernel's limits: read on their own like the retention, written only once set, never zero.
TEST(EngineConfig, KernelLimitsReadOnTheirOwnAndAreWrittenOnlyOnceSet) {
    // The defaults are 43200 seconds (12 hours) for media and 300 seconds (5 minutes) for idle. A
    // missing file, a missing key and an explicit null all lead to them. Zero parses but is then
    // refused with its own text, while -1 and "5m" already fail as parse errors.
    struct Row {
        const char* text;  // none: no config.json
        uint32_t media, idle;
        const char* error = nullptr;  // both limits fail with this text
    } rows[] = {
        {nullptr, 43200, 300},
        {R"({"preferences": {"theme": "purple"}})", 43200, 300},
        {R"({"preferences": {"max_media_duration_seconds": 60, "realtime_idle_timeout_seconds": 2}})", 60, 2},
        {R"({"preferences": {"max_media_duration_seconds": null, "realtime_idle_timeout_seconds": null}})", 43200, 300},
        {R"({"preferences": {"max_media_duration_seconds": 0, "realtime_idle_timeout_seconds": 0}})", 0, 0, "must be at least 1 second"},
        {R"({"preferences": {"max_media_duration_seconds": -1, "realtime_idle_timeout_seconds": "5m"}})", 0, 0, "Could not parse"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "<no file>");
        TempDir home;
        if (row.text) write_bytes(home / "config.json", row.text);
        auto media = load_max_media_duration_seconds(home.path());
        auto idle = load_realtime_idle_timeout_seconds(home.path());
        // In a failing row the numbers are fillers, so the comparison further down must be
        // skipped.
        if (row.error != nullptr) {
            ASSERT_FALSE(media.has_value());
            ASSERT_FALSE(idle.has_value());
            EXPECT_NE(media.error().to_string().find(row.error), std::string::npos) << media.error().to_string();
            EXPECT_NE(idle.error().to_string().find(row.error), std::string::npos) << idle.error().to_string();
            continue;
        }
        ASSERT_TRUE(media.has_value()) << media.error().to_string();
        ASSERT_TRUE(idle.has_value()) << idle.error().to_string();
        EXPECT_EQ(*media, row.media);
        EXPECT_EQ(*idle, row.idle);
    }
    // With just one limit set, the rendered text must name that one and leave out the other. Other
    // unset preferences are written as null instead. Parsing the text again must give back the
    // same document, so leaving a key out loses nothing.
    VestralConfigDocument set;
    set.preferences.realtime_idle_timeout_seconds = 7;
    const std::string text = render_engine_config(set).value();
    EXPECT_EQ(text.find("max_media_duration_seconds"), std::string::npos);
    EXPECT_NE(text.find(R"("realtime_idle_timeout_seconds": 7)"), std::string::npos) << text;
    EXPECT_EQ(engine_config_from_text(text).value(), set);
}

// One preference read on its own from a row's config.json (none: no file): the value it gives, or a
// failure whose text holds `error`.
template <class T>
struct PreferenceRow {
    // A null pointer means that no file is written.
    const char* text;
    T value;
    // When this is set, `value` is not compared.
    const char* error = nullptr;
};

// Callers name T themselves, because it can't be deduced from nested braces; Load is deduced from
// the loader passed in. The loader must take the home path and return an expected whose error has
// to_string().
template <class T, class Load>
void expect_preference_rows(std::initializer_list<PreferenceRow<T>> rows, Load load) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "<no file>");
        TempDir home;
        if (row.text) write_bytes(home / "config.json", row.text);
        auto read = load(home.path());
        if (row.error) {
            ASSERT_FALSE(read.has_value());
            // Searches for a part of the message, since the full text may contain the temporary
            // path.
            EXPECT_NE(read.error().to_string().find(row.error), std::string::npos) << read.error().to_string();
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(*read, row.value);
    }
}

// The thread preference a transcription reads on its own: a bad key beside it does not hide it,
// and 0 means the engine's own count, as null does.
TEST(EngineConfig, InferenceThreadsReadOnTheirOwn) {
    // 65536 is one past the largest u16 and "4" is a string; both are errors and do not fall back
    // to the default. The number 6 is still found beside the invalid theme.
    expect_preference_rows<std::optional<uint16_t>>(
        {
            {nullptr, std::nullopt},
            {R"({"preferences": {"inference_threads": 6, "theme": "purple"}})", 6},
            {R"({"preferences": {"inference_threads": null}})", std::nullopt},
            {R"({"preferences": {"inference_threads": 0}})", std::nullopt},
            {R"({"preferences": {"inference_threads": 65536}})", std::nullopt, "Could not parse"},
            {R"({"preferences": {"inference_threads": "4"}})", std::nullopt, "Could not parse"},
        },
        load_inference_threads);
}

// The execution target a transcription reads on its own: "auto" without a file or key, a device
// id kept as written, a text the target parser refuses is a parse error naming its reason.
TEST(EngineConfig, ExecutionTargetReadOnItsOwn) {
    // Empty braces stand for the default target, which is auto. The single space is trimmed to
    // nothing and refused as empty instead of being read as a device id or as auto.
    expect_preference_rows<ExecutionTarget>(
        {
            {nullptr, {}},
            {R"({"preferences": {"theme": "purple"}})", {}},
            {R"({"preferences": {"execution_target": "cpu", "theme": "purple"}})", {ExecutionTarget::Kind::Cpu, {}}},
            {R"({"preferences": {"execution_target": "cuda:nvidia-geforce-rtx-4090"}})",
             {ExecutionTarget::Kind::Device, "cuda:nvidia-geforce-rtx-4090"}},
            {R"({"preferences": {"execution_target": " "}})", {}, "execution_target must not be empty"},
        },
        load_execution_target);
}

// A config.json that exists but can't be read must not pass for a missing one, or the defaults
// would silently replace the user's settings. Bytes that aren't UTF-8 also count as a read error,
// raised before any JSON is parsed.
TEST(EngineConfig, UnreadableFilesAreReadErrors) {
    TempDir home;
    // A directory at that path makes the read fail with EISDIR, which is error 21 on Linux.
    std::filesystem::create_directory(home / "config.json");
    auto as_dir = load_engine_config(home.path());
    ASSERT_FALSE(as_dir);
    EXPECT_EQ(as_dir.error().to_string(), "Could not read config file '" + (home / "config.json").string() +
                                              "': Is a directory (os error 21)");
    TempDir other;
    // The byte 0xFF can't occur anywhere in valid UTF-8, so this text fails wherever the byte
    // stands.
    auto not_utf8 = load_text(other, "{\"default_model\": \"\xFF\"}");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().to_string(), "Could not read config file '" + (other / "config.json").string() +
                                                "': stream did not contain valid UTF-8");
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
// an end. The loader therefore has to find out what it is dealing with before it reads; otherwise
// a call would hang or grow without limit.
TEST(EngineConfig, AFifoOrDevZeroInPlaceOfTheFileIsAReadErrorNotAHang) {
    for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
        TempDir home;
        const auto path = home / "config.json";
        testing::replace_with(kind, path);
        // Declared outside the lambda so that the results can be checked after the timed call. A
        // default-constructed expected holds a value, so the check for an error below also fails
        // if the load never assigned anything.
        std::expected<VestralConfigDocument, EngineConfigError> doc;
        std::filesystem::path models;
        EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), path, [&] {
            doc = load_engine_config(home.path());
            // The models directory also depends on the config; when that can't be read, it falls
            // back to "models" under the home.
            models = resolve_models_dir_for_home(home.path());
        }));
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().to_string(), "Could not read config file '" + path.string() + "': not a regular file");
        EXPECT_EQ(models, home / "models");
    }
}

// Saving writes the document and not the original text, so unknown keys disappear at both levels.
// Values come back in their standard spelling: "never" was read as Forever and is written as
// "forever".
TEST(EngineConfig, RoundTripKeepsKnownKeysAndDropsUnknownOnes) {
    TempDir home;
    auto doc = load_text(home, R"({"zzz": 1, "default_backend": null, "preferences": {"hotword_boost": 1.5,
        "history_retention": "never", "hotwords": ["a"], "unknown": true, "output_dir": "/out"}})");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(save_engine_config(home.path(), *doc));
    auto text = read_bytes(home / "config.json");
    EXPECT_EQ(text.find("zzz"), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    // The null has to be written out. If the key were dropped, the next load would take the
    // default "native" and the user's choice would be lost.
    EXPECT_NE(text.find("\"default_backend\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"hotword_boost\": 1.5,"), std::string::npos);
    EXPECT_NE(text.find("\"history_retention\": \"forever\","), std::string::npos);
    // Array elements go on lines of their own, indented one step deeper than the key.
    EXPECT_NE(text.find("\"hotwords\": [\n      \"a\"\n    ],"), std::string::npos);
    EXPECT_EQ(load_engine_config(home.path()).value(), *doc);
}

// The boost is a float and has to be printed as one. 2.0 keeps its decimal so that it stays
// recognisable as a fraction, and 0.1f must come out as 0.1; widened to double first, it would
// show digits such as 0.10000000149.
TEST(EngineConfig, WholeHotwordBoostKeepsOneDecimal) {
    VestralConfigDocument doc;
    doc.preferences.hotword_boost = 2.0f;
    EXPECT_NE(render_engine_config(doc).value().find("\"hotword_boost\": 2.0,"), std::string::npos);
    doc.preferences.hotword_boost = 0.1f;
    EXPECT_NE(render_engine_config(doc).value().find("\"hotword_boost\": 0.1,"), std::string::npos);
}

// A Linux path may hold any bytes except NUL, but JSON text has to be valid Unicode. Such a path
// is refused and not altered, because a replaced character would name a different directory.
TEST(EngineConfig, NonUnicodePathIsNotSavedAndTheOldFileStays) {
    TempDir home;
    write_bytes(home / "config.json", "{}");
    VestralConfigDocument doc;
    doc.preferences.output_dir = std::filesystem::path("/out/\xFF");
    auto saved = save_engine_config(home.path(), doc);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "Could not serialize config: path contains invalid UTF-8 characters");
    // Serialization fails before the file is touched, so the old content is intact.
    EXPECT_EQ(read_bytes(home / "config.json"), "{}");
}

// The parent gets mode 0755 so that another user can pass through it, and the home gets 0555,
// which allows listing and reading but no new entries. Creating or replacing a file in it must
// then fail with error 13.
TEST(EngineConfig, ReadOnlyHomeFailsAndKeepsTheOldFile) {
    TempDir dir;
    auto home = dir / "home";
    std::filesystem::create_directory(home);
    write_bytes(home / "config.json", "{\"default_model\": \"old\"}");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(home.c_str(), 0555);
    std::string expected = "Could not write config file '" + (home / "config.json").string() +
                           "': Permission denied (os error 13)";
    // Root ignores these permission bits, so the save has to run without privileges to fail at
    // all. The lambda boils its checks down to one bool, and an rc of 0 means that they held.
    int rc = testing::run_unprivileged([&] {
        auto saved = save_engine_config(home, VestralConfigDocument{});
        return !saved && saved.error().to_string() == expected;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_bytes(home / "config.json"), "{\"default_model\": \"old\"}");
    // One entry means that the failed save left no partial or temporary file beside the old
    // config.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), std::filesystem::directory_iterator()), 1);
}

// A regular file stands where a parent directory is needed, so creating the home fails with
// ENOTDIR, error 20. The message names the home directory and not the config file, since the save
// never gets that far.
TEST(EngineConfig, HomeThatCannotBeCreated) {
    TempDir dir;
    write_bytes(dir / "file", "x");
    auto saved = save_engine_config(dir / "file" / "home", VestralConfigDocument{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "Could not create Vestral home directory '" +
                                             (dir / "file" / "home").string() + "': Not a directory (os error 20)");
}

// Covers messages built from the error's own fields alone, with no path or system error in them.
// Users read these texts, and some list the accepted values, so a change to such a list has to be
// made here as well.
TEST(EngineConfigError, FixedTexts) {
    using E = EngineConfigError;
    // The inner type selects the kind of error, and its braces hold the values that the message
    // quotes.
    struct Row {
        E error;
        const char* text;
    } rows[] = {
        {E{E::UnknownConfigKey{"x"}},
         "Unknown config key 'x'. Use one of: default_model, default_backend, media.ffmpeg_bin, download_source."},
        {E{E::UnsupportedBackend{"gpu"}}, "Unsupported backend 'gpu'. Use one of: mock, native."},
        {E{E::BackendNotPersistable{"native"}},
         "Backend 'native' cannot be persisted as default_backend.\nUse `default_backend=mock` and pass `--backend "
         "native` explicitly when you need local GGUF runtime execution with fail-closed behavior."},
        {E{E::UnsupportedPreferencesSchemaVersion{3, 1}}, "Unsupported preferences schema version 3. Expected version 1."},
        {E{E::InvalidPreference{"theme", "bad"}}, "Invalid preference 'theme': bad"},
        {E{E::UnknownModel{"m"}}, "Unknown model: m\nRun `vestral list` to see available models."},
    };
    for (const auto& row : rows) EXPECT_EQ(fmt_engine_config_error(row.error), row.text);
}

}  // namespace
}  // namespace vestral::config

namespace vestral::config {
namespace {

// The same three keys in three orders must give the same document, with `preferences` first, in
// the middle and last. This guards a reader that treats `preferences` apart from the engine keys
// around it.
TEST(EngineConfigText, PreferencesMayStandAnywhere) {
    const char* texts[] = {
        R"({"preferences": {"diarize": true}, "default_model": "m", "zzz": 1})",
        R"({"default_model": "m", "preferences": {"diarize": true}, "zzz": 1})",
        R"({"zzz": 1, "default_model": "m", "preferences": {"diarize": true}})",
    };
    for (const char* text : texts) {
        auto doc = engine_config_from_text(text);
        ASSERT_TRUE(doc) << text;
        EXPECT_EQ(doc->engine.default_model, std::optional<std::string>("m"));
        EXPECT_TRUE(doc->preferences.diarize);
    }
    // With no `preferences` key the defaults apply, just as for an empty object.
    auto no_prefs = engine_config_from_text(R"({"default_model": "m"})");
    ASSERT_TRUE(no_prefs);
    EXPECT_EQ(no_prefs->preferences, Preferences{});
    // An empty text is an error, unlike a missing file, which loads as the default document. The
    // message has no path because no file is involved.
    EXPECT_EQ(engine_config_from_text("").error().to_string(), "EOF while parsing a value at line 1 column 0");
}

// `"media": 5` is a type error of its own and comes first in the text, yet the repeated key is
// what gets reported.
TEST(EngineConfigText, RepeatedPreferencesStopsBeforeEngineKeysAreRead) {
    // The engine keys are only read once the object closes, so their own faults never show.
    auto doc = engine_config_from_text(R"({"media": 5, "preferences": {}, "preferences": {}})");
    ASSERT_FALSE(doc);
    // Column 45 is the end of the second "preferences" key, so reading stops there, before its
    // value.
    EXPECT_EQ(doc.error().to_string(), "duplicate field `preferences` at line 1 column 45");
}

}  // namespace
}  // namespace vestral::config
