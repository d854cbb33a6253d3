// What a paired device is told of this computer's folders: an error names them by what they are.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host_folders.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

// Feeds replies whose text contains host paths to without_host_folders and compares what comes
// back. Each table row gives a message and the text a device should be told instead. The models
// folder comes from an environment variable set for that row, or from the home when there is none.
// Status and headers must pass through unchanged, and a successful reply must keep its body even
// when it contains the home path.
const std::string kHome = "/srv/alice/.vestral";

TEST(HostFolders, AnErrorNamesTheHomeAndModelsFoldersByWhatTheyAre) {
    const std::string& home = kHome;
    struct Case {
        const char* what;
        std::optional<std::string> models_dir;  // VESTRAL_MODELS_DIR; none: the home's own
        unsigned status;
        std::string message;
        std::string told;
        std::string at_home = kHome;  // the home as it was given
    };
    // The models folder lies inside the home by default, so it has to be matched first:
    // /srv/alice/.vestral/models/blobs/ab becomes "the server's models folder/blobs/ab", not the
    // home's name followed by /models.
    const Case cases[] = {
        {"the home", std::nullopt, 507, "no room under '" + home + "' for the upload", "no room under 'the server's home folder' for the upload"},
        {"the models folder in the home", std::nullopt, 503, "cannot open " + home + "/models/blobs/ab: gone",
         "cannot open the server's models folder/blobs/ab: gone"},
        {"a models folder of its own, twice", "/data/alice-models", 503, "/data/alice-models/x and /data/alice-models/y",
         "the server's models folder/x and the server's models folder/y"},
        {"no folder", std::nullopt, 400, "the file is no media", "the file is no media"},
        {"a home given with a closing separator", std::nullopt, 507, "cannot make " + home + ": no room; nor " + home + "/history/x",
         "cannot make the server's home folder: no room; nor the server's home folder/history/x", home + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The models folder is not an argument of without_host_folders, so the variable must be in
        // place before that call.
        vestral::testing::ScopedEnv models{"VESTRAL_MODELS_DIR", c.models_dir};
        KernelResponse reply = error_response(c.status, c.message);
        reply.headers.emplace_back("x-vestral-request-attempt", "a");
        const KernelResponse told = without_host_folders(reply, std::filesystem::path(c.at_home));
        EXPECT_EQ(told.status, c.status);
        EXPECT_EQ(told.body, error_response(c.status, c.told).body);
        EXPECT_EQ(told.headers, reply.headers);
    }
    // A transcript is the device's own words, whatever it holds.
    const KernelResponse transcript = json_response(200, R"({"text":"saved in )" + home + R"("})");
    EXPECT_EQ(without_host_folders(transcript, std::filesystem::path(home)).body, transcript.body);
}

}  // namespace
}  // namespace vestral::kernel
