#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transcription_run.h"

namespace vestral::kernel {
namespace {

using Language = std::optional<std::string>;

TEST(TranscriptionRun, TheFirstDetectedLanguageIsAskedOfEveryLaterWindow) {
    struct Case {
        const char* name;
        Language requested;
        std::vector<Language> detected;  // what each window would report when asked for none
        std::vector<Language> asked;     // the language each window's request carried
        Language reported;
    } cases[] = {
        {"detected on the first window", std::nullopt, {"de", "fr", "en"}, {std::nullopt, "de", "de"}, "de"},
        {"named by the request", "en", {"de", "fr", "it"}, {"en", "en", "en"}, "en"},
        {"first window reports none", std::nullopt, {std::nullopt, "fr", "it"}, {std::nullopt, std::nullopt, "fr"}, "fr"},
    };
    constexpr std::size_t kWindow = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionRun run;
        run.samples.assign(2 * kWindow + 1, 0.0f);
        run.language = c.requested;
        std::vector<Language> asked;
        auto finished = run_windows(run, kWindow, [&](registry::TranscriptionOptions options, audio::AudioBuffer)
                                                      -> std::expected<registry::TranscriptionResult, std::string> {
            const Language detected = c.detected.at(asked.size());
            asked.push_back(options.language);
            return registry::TranscriptionResult{.text = "", .segments = {}, .language = options.language ? options.language : detected,
                                                 .decode_detail = std::nullopt};
        });
        ASSERT_TRUE(finished.has_value()) << finished.error();
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(finished->language, c.reported);
    }
}

}  // namespace
}  // namespace vestral::kernel
