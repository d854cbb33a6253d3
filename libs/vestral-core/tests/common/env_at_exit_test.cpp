#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/env.h"

namespace vestral {
namespace {

// A runtime held by a static is released at exit, and its release reads the environment (the
// graph runner's context log switch); such a static can be older than the overlay.
constexpr int kNames = 64;

std::string overlay_name(int i) { return "VESTRAL_TEST_AT_EXIT_" + std::to_string(i); }

struct ReadsTheOverlayAtExit {
    bool armed = false;
    ~ReadsTheOverlayAtExit() {
        if (!armed) return;
        // What exit frees before this runs is handed out again here, as other releases would.
        std::vector<std::unique_ptr<char[]>> churn;
        for (int i = 0; i < 4096; ++i) {
            const std::size_t size = 16 + static_cast<std::size_t>(i % 32) * 8;
            churn.emplace_back(new char[size]);
            std::memset(churn.back().get(), 0, size);
        }
        for (int i = 0; i < kNames; ++i) {
            if (env_var(overlay_name(i).c_str()) != "value " + std::to_string(i)) {
                std::fputs("the environment overlay was gone at exit\n", stderr);
                std::_Exit(3);
            }
        }
    }
};

// Built before main, so destroyed after every static that main and the tests build.
ReadsTheOverlayAtExit reader;

TEST(EnvOverlay, StaysReadableByTheStaticsReleasedAtExit) {
    EXPECT_EXIT(
        {
            for (int i = 0; i < kNames; ++i) set_env_overlay(overlay_name(i), "value " + std::to_string(i));
            reader.armed = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vestral
