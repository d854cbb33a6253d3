/*
 * Checks how the home and models directories are chosen from environment variables, a config.json
 * in the home directory and built-in defaults. Table rows set the variables through scoped guards,
 * so one row's environment ends before the next begins. The models lookup depends on the home
 * lookup, and the last test pins that dependency.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vestral::config {
namespace {

using testing::ScopedEnv;
using std::nullopt;
using Opt = std::optional<std::string>;

// An empty VESTRAL_HOME counts as unset, but a single space is a value and is used untrimmed. An
// empty HOME differs from an unset one: it ends the lookup, so USERPROFILE is not tried. The
// .vestral suffix is added to HOME and USERPROFILE, not to VESTRAL_HOME.
TEST(HomeDir, LookupOrder) {
    struct Row {
        Opt vestral_home, home, userprofile;
        Opt expected;
    } rows[] = {
        {"/data/asr", "/home/ann", nullopt, "/data/asr"},
        {"", nullopt, "/users/ann", "/users/ann/.vestral"},
        {" ", "/home/ann", nullopt, " "},
        {nullopt, "", "/users/ann", nullopt},
        {nullopt, "/home/ann/", nullopt, "/home/ann/.vestral"},
        {nullopt, "/home/ann", "/users/bob", "/home/ann/.vestral"},
        {"state", nullopt, nullopt, "state"},
        {nullopt, nullopt, nullopt, nullopt},
    };
    for (const auto& row : rows) {
        ScopedEnv a("VESTRAL_HOME", row.vestral_home);
        ScopedEnv b("HOME", row.home);
        ScopedEnv c("USERPROFILE", row.userprofile);
        auto got = resolve_home_dir();
        if (row.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->string(), *row.expected);
        } else {
            EXPECT_FALSE(got);
        }
    }
    EXPECT_EQ(kHomeDirUnresolved,
              "Could not determine the Vestral home directory. Set VESTRAL_HOME to a writable directory.");
}

TEST(ModelsDir, EnvironmentThenConfigThenHome) {
    testing::TempDir home;
    ScopedEnv h("VESTRAL_HOME", home.path().string());
    struct Row {
        const char* config;  // nullptr: no config.json
        Opt env;
        std::string expected;
    } rows[] = {
        {nullptr, nullopt, (home / "models").string()},
        {R"({"models_dir": "/e/models"})", nullopt, "/e/models"},
        {R"({"models_dir": "/e/models"})", "/f/m", "/f/m"},
        {R"({"models_dir": "/e/models"})", "", "/e/models"},
        {R"({"models_dir": null})", nullopt, (home / "models").string()},
        {R"({"models_dir": "rel"})", nullopt, "rel"},
        {"{ not json", nullopt, (home / "models").string()},
        {R"({"download_source": {"mode": "pinned", "source": "modelscope"}, "models_dir": "/x"})", nullopt,
         (home / "models").string()},
    };
    for (const auto& row : rows) {
        // Drops the previous row's file, so a row with a null config really runs without one.
        std::filesystem::remove(home / "config.json");
        if (row.config) testing::write_bytes(home / "config.json", row.config);
        ScopedEnv m("VESTRAL_MODELS_DIR", row.env);
        EXPECT_EQ(resolve_models_dir().value().string(), row.expected) << (row.config ? row.config : "none");
    }
}

// The override alone is not enough: the home must resolve first, even though /f/m does not lie
// under it.
TEST(ModelsDir, NothingWithoutAHome) {
    ScopedEnv a("VESTRAL_HOME", nullopt);
    ScopedEnv b("HOME", "");
    ScopedEnv m("VESTRAL_MODELS_DIR", "/f/m");
    EXPECT_FALSE(resolve_models_dir());
}

}  // namespace
}  // namespace vestral::config
