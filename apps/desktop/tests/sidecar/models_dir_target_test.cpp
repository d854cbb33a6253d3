// Moving the model store as a page asks it through the dispatcher: a folder the user did not pick
// is refused, a folder of the user's that is neither empty nor a model store is refused before
// anything moves, a store kept in such a folder takes only its own files along, and a real store
// moves whole, into a folder only its owner reads.
#include <gtest/gtest.h>

#include "../dispatch/invoke_harness.h"
#include "config/engine_config.h"
#include "json/writer.h"
#include "media_grants/picked_folders.h"
#include "model_store/store_commit.h"
#include "model_store/store_listing.h"
#include "model_store/store_marker.h"
#include "sidecar/download_settings.h"
#include "sidecar_fixture.h"

namespace vestral::sidecar {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::SidecarFixture;
using vestral::testing::read_bytes;

struct ModelsDirRig {
    SidecarFixture f;
    vestral::testing::InvokeHarness h;
    media_grants::PickedFolders& picked = h.app.states().manage<media_grants::PickedFolders>("picked");
    fs::path victim = f.dir.path() / "victim";

    ModelsDirRig() {
        h.app.states().manage<SidecarHost>("host", f.host);
        put(victim / ".ssh" / "id_rsa", "PRIVATE KEY");
        put(victim / "docs" / "letter.txt", "dear");
        fs::create_directories(victim / "empty-folder");
    }

    // The folder named by the main window's page, without a pick.
    std::string name_models_dir(const fs::path& dir) {
        auto out = h.call("daemon_set_models_dir", R"({"newDir":)" + json::write(json::Value(dir.string())) + "}");
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }
    // The folder picked in the main window's dialog, then named.
    std::string set_models_dir(const fs::path& dir) {
        media_grants::record_picked_folder(picked, "main", dir);
        return name_models_dir(dir);
    }

    // A pack committed through the store, as a pull or an import leaves it.
    void install(const fs::path& models, const std::string& model, const std::string& bytes) {
        fs::create_directories(models);
        const fs::path staged = models / (model + ".staged");
        vestral::testing::write_bytes(staged, bytes);
        model_store::InstalledPack record;
        record.model_id = model;
        record.display_name = model;
        record.quant = "q8_0";
        record.pull = model + ":q8_0";
        record.filename = model + ".vstr";
        ASSERT_TRUE(model_store::commit_pack_to_store(models, staged, record));
    }

    std::vector<std::string> installed() const {
        std::vector<std::string> out;
        auto listing = model_store::list_installed_packs(f.home);
        if (!listing) return {"(listing failed)"};
        for (const auto& pack : listing->packs) out.push_back(pack.model_id + "=" + read_bytes(pack.path));
        for (const auto& issue : listing->issues) out.push_back("issue " + issue.message);
        return out;
    }

    std::optional<fs::path> configured() const {
        auto doc = config::load_engine_config(f.home);
        return doc ? doc->engine.models_dir : std::nullopt;
    }

    void expect_victim_intact() const {
        EXPECT_EQ(read_bytes(victim / ".ssh" / "id_rsa"), "PRIVATE KEY");
        EXPECT_EQ(read_bytes(victim / "docs" / "letter.txt"), "dear");
        EXPECT_TRUE(fs::is_directory(victim / "empty-folder"));
    }
};

// A page that names a folder, any folder, moves nothing into it: only a pick in the same window
// lets it, once.
TEST(ModelsDirTarget, AFolderTheUserDidNotPickIsRefusedAndNothingMoves) {
    ModelsDirRig rig;
    rig.install(rig.f.home / "models", "tiny", "tiny pack");
    const fs::path empty = rig.victim / "empty-folder";
    const std::string refusal = "err " + json::write(json::Value(std::string(media_grants::kFolderNotPickedText)));
    EXPECT_EQ(rig.name_models_dir(empty), refusal);
    media_grants::record_picked_folder(rig.picked, "live-overlay", empty);
    EXPECT_EQ(rig.name_models_dir(empty), refusal) << "picked in another window";
    media_grants::record_picked_folder(rig.picked, "main", rig.victim);
    EXPECT_EQ(rig.name_models_dir(empty), refusal) << "a folder inside the picked one";
    EXPECT_EQ(rig.configured(), std::nullopt);
    EXPECT_EQ(rig.installed(), std::vector<std::string>{"tiny=tiny pack"});
    rig.expect_victim_intact();
    EXPECT_FALSE(fs::exists(empty / "refs"));

    media_grants::record_picked_folder(rig.picked, "main", empty);
    const std::string moved = rig.name_models_dir(empty);
    EXPECT_TRUE(moved.starts_with("ok ")) << moved;
    EXPECT_EQ(rig.configured(), empty);
    EXPECT_EQ(rig.name_models_dir(rig.f.home / "models"), refusal) << "the way back needs a pick of its own";
    EXPECT_EQ(rig.configured(), empty);
}

TEST(ModelsDirTarget, AFolderOfTheUsersIsRefusedAndNothingMoves) {
    ModelsDirRig rig;
    rig.install(rig.f.home / "models", "tiny", "tiny pack");
    const std::string refusal = "err \"The folder '" + rig.victim.string() +
                                "' already holds other files and is not a Vestral model store. Choose an empty "
                                "folder; nothing was moved.\"";
    EXPECT_EQ(rig.set_models_dir(rig.victim), refusal);
    EXPECT_EQ(rig.configured(), std::nullopt);
    EXPECT_EQ(rig.installed(), std::vector<std::string>{"tiny=tiny pack"});
    rig.expect_victim_intact();
    EXPECT_FALSE(fs::exists(rig.victim / "refs"));
    EXPECT_FALSE(fs::exists(rig.victim / model_store::kStoreMarkerName));
    // A folder with only a link in it holds something too.
    const fs::path holds_link = rig.f.dir.path() / "holds-link";
    fs::create_directories(holds_link);
    fs::create_directory_symlink(rig.victim, holds_link / "link");
    const std::string linked = rig.set_models_dir(holds_link);
    EXPECT_TRUE(linked.starts_with("err \"The folder '")) << linked;
}

TEST(ModelsDirTarget, AStoreInAUsersFolderTakesOnlyItsOwnFiles) {
    ModelsDirRig rig;
    // A configuration that already names the folder (written by hand or by an older build).
    ASSERT_TRUE(update_config([&](config::VestralConfig& engine) { engine.models_dir = rig.victim; }));
    rig.install(rig.victim, "tiny", "tiny pack");
    put(rig.victim / "refs" / "tiny" / "notes.txt", "mine");
    const fs::path target = rig.f.dir.path() / "new" / "models";

    const std::string moved = rig.set_models_dir(target);
    EXPECT_TRUE(moved.starts_with("ok ")) << moved;
    EXPECT_NE(moved.find("\"migratedFiles\":2"), std::string::npos) << moved;
    EXPECT_EQ(rig.configured(), target);
    EXPECT_EQ(rig.installed(), std::vector<std::string>{"tiny=tiny pack"});
    rig.expect_victim_intact();
    EXPECT_EQ(read_bytes(rig.victim / "refs" / "tiny" / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(rig.victim / "objects"));
    EXPECT_FALSE(fs::exists(target / "docs"));
    EXPECT_FALSE(fs::exists(target / ".ssh"));
    EXPECT_TRUE(model_store::is_marked_model_store(target));
    for (const fs::path& folder : {target.parent_path(), target, target / "refs", target / "objects" / "sha256"}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
}

TEST(ModelsDirTarget, ARealStoreMovesWholeAndBackIntoItsMarkedFolder) {
    ModelsDirRig rig;
    const fs::path first = rig.f.home / "models";
    rig.install(first, "tiny", "tiny pack");
    rig.install(first, "small", std::string(5000, 's'));
    const std::vector<std::string> before = rig.installed();
    ASSERT_EQ(before.size(), 2u);

    const fs::path second = rig.f.dir.path() / "second";
    const std::string away = rig.set_models_dir(second);
    EXPECT_TRUE(away.starts_with("ok ")) << away;
    EXPECT_EQ(rig.installed(), before);
    EXPECT_FALSE(fs::exists(first / "refs"));

    // The old folder keeps its mark (and whatever else the store left there), so it takes the store back.
    put(first / ".pull-abc.lock", "");
    const std::string back = rig.set_models_dir(first);
    EXPECT_TRUE(back.starts_with("ok ")) << back;
    EXPECT_EQ(rig.configured(), first);
    EXPECT_EQ(rig.installed(), before);
    EXPECT_FALSE(fs::exists(second / "objects"));
}

}  // namespace
}  // namespace vestral::sidecar
