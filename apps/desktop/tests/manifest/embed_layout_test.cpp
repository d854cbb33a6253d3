// The embed step takes the front-end build only when it is exactly two pages, three modules and
// one stylesheet: a split-off chunk or an asset file would be served without its policy hash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vestral::testing::TempDir;
using vestral::testing::write_bytes;

std::string page(const std::string& entry) {
    return "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/assets/" + entry +
           "\"></script><link rel=\"modulepreload\" crossorigin href=\"/assets/ui-1.js\">"
           "<link rel=\"stylesheet\" crossorigin href=\"/assets/ui-1.css\"></head><body><div id=\"root\"></div></body></html>";
}

void write_front_end(const TempDir& root) {
    write_bytes(root / "index.html", page("main-1.js"));
    write_bytes(root / "index.overlay.html", page("overlay-1.js"));
    std::filesystem::create_directories(root / "assets" / "x");
    for (const char* f : {"assets/main-1.js", "assets/overlay-1.js", "assets/ui-1.js", "assets/ui-1.css"}) {
        write_bytes(root / f, "/* asset */");
    }
}

int embed(const TempDir& root, const std::filesystem::path& out) {
    const std::string command =
        std::string(VESTRAL_EMBED_ASSETS) + " " + root.path().string() + " " + out.string() + " 2>/dev/null";
    return std::system(command.c_str());
}

struct Case {
    const char* name;
    std::vector<std::string> remove;
    std::vector<std::string> add;
    bool accepted;
};

TEST(EmbedLayout, OnlyTwoPagesThreeModulesAndOneStylesheetAreEmbedded) {
    const std::vector<Case> cases = {
        {"the six files", {}, {}, true},
        {"a lazy chunk", {}, {"assets/lazy-1.js"}, false},
        {"an image asset", {}, {"assets/logo-1.png"}, false},
        {"a file outside assets", {}, {"favicon.ico"}, false},
        {"a nested module", {}, {"assets/x/y.js"}, false},
        {"no stylesheet", {"assets/ui-1.css"}, {}, false},
        {"no overlay page", {"index.overlay.html"}, {}, false},
    };
    for (const Case& c : cases) {
        TempDir root;
        write_front_end(root);
        for (const std::string& f : c.remove) std::filesystem::remove(root / f);
        for (const std::string& f : c.add) write_bytes(root / f, "extra");
        EXPECT_EQ(embed(root, root / "out.cpp") == 0, c.accepted) << c.name;
    }
}

// The table written short (here to a full device) fails the step instead of passing as made.
TEST(EmbedLayout, AnUnwritableTableFailsTheStep) {
    TempDir root;
    TempDir out;
    write_front_end(root);
    ASSERT_EQ(embed(root, out / "out.cpp"), 0);
    EXPECT_NE(embed(root, "/dev/full"), 0);
}

}  // namespace
