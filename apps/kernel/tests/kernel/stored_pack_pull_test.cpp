// A pull of a pack the store holds already: its bytes are proved before the store's lock is taken,
// so the hash of a large pack does not hold up every other store call.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/content_object.h"
#include "common/sha256.h"
#include "json/record.h"
#include "model_store/content_object_check.h"
#include "model_store/installed_pack_json.h"
#include "model_store/selection_lock.h"
#include "pull_jobs.h"
#include "test_support.h"
#include "tiny_whisper_pack.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// Polls `done` for up to half a minute.
template <class Done>
bool eventually(Done done) {
    // The condition is checked before the first sleep, so one that already holds costs no wait;
    // 3000 sleeps of 10 ms make the 30 s, and the time spent in the condition itself comes on top.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The test holds the store's lock itself while the pull runs: a pull that wanted the lock before
// hashing would leave the digest unknown until the first poll gives up.
TEST(StoredPackPull, AnInstalledPackIsHashedBeforeTheStoreLock) {
    vestral::testing::ScopedEnv in_process{"VESTRAL_GGUF_C_PARSER_SANDBOX", "off"};
    // The pull is handed only the home directory, so no models directory from the environment may
    // stand in for the one filled here.
    vestral::testing::ScopedEnv no_models_dir{"VESTRAL_MODELS_DIR", std::nullopt};
    vestral::testing::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path models = home / "models";
    const auto made = testing::write_tiny_whisper_pack(dir / "tiny.vstr");
    ASSERT_TRUE(made) << made.error();
    const std::string bytes = vestral::testing::read_bytes(dir / "tiny.vstr");

    catalog::CatalogPullPlan plan;
    plan.model_id = "tiny";
    plan.display_name = "Tiny";
    plan.quant = "q8_0";
    plan.suffix = "q8";
    plan.pull = "tiny:q8";
    plan.filename = "tiny-q8.vstr";
    // The .invalid domain never resolves, so the pull cannot end well by downloading the pack.
    plan.url = "https://models.invalid/tiny-q8.vstr";
    // Digest and size come from the very bytes stored below, so plan, object and record agree.
    plan.sha256 = sha256_hex(bytes);
    plan.size_bytes = bytes.size();
    // Laid out by hand, so no digest of it is known to this process yet.
    const fs::path object = models / backend::content_object_relative_path(plan.sha256);
    fs::create_directories(object.parent_path());
    vestral::testing::write_bytes(object, bytes);
    model_store::InstalledPack record{.model_id = plan.model_id, .display_name = plan.display_name, .quant = plan.quant,
                                      .suffix = plan.suffix, .pull = plan.pull, .filename = plan.filename,
                                      .path = object.string(), .url = plan.url, .hf_revision = "", .sha256 = plan.sha256,
                                      .size_bytes = plan.size_bytes, .installed_at_unix_seconds = 1, .source = "catalog"};
    fs::create_directories(models / "refs" / "tiny");
    // The record is filed under the model id and the quant, q8_0, not the suffix q8.
    vestral::testing::write_bytes(models / "refs" / "tiny" / "q8_0.json", json::to_text(record));
    // Were the digest known already, the first poll below would pass without any hashing.
    ASSERT_FALSE(model_store::remembered_content_sha256(models, plan.sha256));

    PullJobs jobs{PullSettings{}};
    // Taken before the pull starts, and in an optional so that it can be let go midway.
    std::optional<model_store::DefaultSelectionLock> store_lock(model_store::lock_default_selection(home).value());
    const PullSnapshot started = jobs.start(home, plan, catalog::ModelCatalog{});
    EXPECT_TRUE(eventually([&] { return model_store::remembered_content_sha256(models, plan.sha256) == plan.sha256; }))
        << "the pack was not hashed while another holds the store's lock";
    store_lock.reset();
    std::optional<PullSnapshot> last;
    EXPECT_TRUE(eventually([&] {
        last = jobs.find(started.job_id);
        return last && is_final_pull_state(last->state);
    }));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, "already_installed") << last->error.value_or("");
}

}  // namespace
}  // namespace vestral::kernel
