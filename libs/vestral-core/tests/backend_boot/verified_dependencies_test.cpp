/*
 * Checks how the dependency libraries of a backend plugin are read, ordered and loaded. The first
 * tests open built ELF files and read their SONAME and needed names from a file descriptor; the
 * order test feeds hand-made names of the same kind to the function that turns them into a load
 * order. The last test loads real files into the test process, where a library loaded by one call
 * decides the answer to a later one, so its calls depend on their order.
 */
#include "ggml_runtime/verified_dependencies.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "backend_pack_home.h"
#include "common/sha256.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

namespace fs = std::filesystem;

fs::path built(const std::string& relative) { return testing::simulated_accelerator("vulkan-sim").parent_path() / relative; }

UniqueFd open_file(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

TEST(LinkNames, ReadsTheSonameAndTheNeedsOfABuiltLibrary) {
    UniqueFd dependency = open_file(built("genuine/libsimdep.so.1"));
    auto names = read_link_names(dependency.get());
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->soname, "libsimdep.so.1");
    UniqueFd plugin = open_file(built("libggml-vulkan-sim-dep.so"));
    auto plugin_names = read_link_names(plugin.get());
    ASSERT_TRUE(plugin_names) << plugin_names.error();
    // A plugin built without a SONAME reads as an empty string, not as an error.
    EXPECT_EQ(plugin_names->soname, "");
    EXPECT_NE(std::find(plugin_names->needed.begin(), plugin_names->needed.end(), "libsimdep.so.1"),
              plugin_names->needed.end());
}

// Prefixes of a real library are refused, not read past.
TEST(LinkNames, ACutLibraryIsRefused) {
    const std::string bytes = vestral::testing::read_bytes(built("genuine/libsimdep.so.1"));
    testing::TempDir dir;
    // An ELF64 header is 64 bytes long, so these cuts give an empty file, the magic alone, a
    // header one byte short, a whole header with nothing after it, and a file cut at 300 bytes.
    for (size_t size : {size_t{0}, size_t{4}, size_t{63}, size_t{64}, size_t{300}}) {
        SCOPED_TRACE(size);
        vestral::testing::write_bytes(dir.path() / "cut.so", bytes.substr(0, size));
        UniqueFd fd = open_file(dir.path() / "cut.so");
        EXPECT_FALSE(read_link_names(fd.get()));
    }
}

// The label after the link names repeats the SONAME. The shared default digest makes two nodes of
// one name count as the same bytes, so a case with differing bytes passes another `sha`.
DependencyNode node(std::string soname, std::vector<std::string> needed, std::string sha = "a") {
    return {{soname, std::move(needed)}, soname, std::move(sha)};
}

// "2 1 0" for an order, the text of a refusal.
std::string order_text(const std::expected<std::vector<size_t>, std::string>& order) {
    if (!order) return order.error();
    std::string text;
    for (size_t i : *order) text += (text.empty() ? "" : " ") + std::to_string(i);
    return text;
}

TEST(DependencyOrder, EachLibraryComesAfterThoseItNeeds) {
    struct Case {
        const char* what;
        LinkNames plugin;
        std::vector<DependencyNode> libraries;
        std::string expected;
    };
    // In the chain the plugin needs index 0, which needs 1, which needs 2, hence "2 1 0";
    // libc.so.6 is on no node and is passed over. Duplicates with one digest collapse to the first
    // index, and libraries the plugin does not reach are left out, yet the SONAME clash is refused
    // even though that plugin needs nothing.
    const Case cases[] = {
        {"a chain", {"", {"liba.so.1"}},
         {node("liba.so.1", {"libb.so.1", "libc.so.6"}), node("libb.so.1", {"libc.so.1"}), node("libc.so.1", {})},
         "2 1 0"},
        {"a library the plugin never needs", {"", {"liba.so.1"}}, {node("libx.so.1", {}), node("liba.so.1", {})}, "1"},
        {"one library twice with the same bytes", {"", {"liba.so.1"}},
         {node("liba.so.1", {}), node("liba.so.1", {})}, "0"},
        {"one SONAME with other bytes", {"", {}}, {node("liba.so.1", {}), node("liba.so.1", {}, "b")},
         "'liba.so.1' and 'liba.so.1' are both named 'liba.so.1' but differ"},
        {"a cycle", {"", {"liba.so.1"}}, {node("liba.so.1", {"libb.so.1"}), node("libb.so.1", {"liba.so.1"})},
         "dependency libraries need each other in a cycle: liba.so.1 -> libb.so.1 -> liba.so.1"},
        {"a shipped file the plugin needs under another SONAME", {"", {"libb.so.2"}},
         {{{"libb.so.1", {}}, "libb.so.2", "a"}},
         "'the plugin' needs 'libb.so.2', which the pack ships under another SONAME"},
        {"a shipped file a library needs without a SONAME", {"", {}},
         {node("liba.so.1", {"libn.so"}), {{"", {}}, "libn.so", "a"}},
         "'liba.so.1' needs 'libn.so', which the pack ships under another SONAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(order_text(dependency_load_order(c.plugin, c.libraries)), c.expected);
    }
}

// A SONAME already loaded is this library only when it was loaded from the same verified bytes.
TEST(VerifiedDependencies, ALoadedNameIsKeyedByItsDigest) {
    const fs::path plugin = built("libggml-vulkan-sim-dep.so");
    auto library = [](const char* kind) {
        const fs::path path = built(std::string(kind) + "/libsimdep.so.1");
        return std::pair{open_file(path), sha256_hex(vestral::testing::read_bytes(path))};
    };
    // The loads borrow these descriptors through get(), so both must stay open across the calls
    // below.
    auto [genuine, genuine_sha] = library("genuine");
    auto [impostor, impostor_sha] = library("impostor");
    auto first = load_verified_dependencies("p", plugin, {{"genuine", genuine.get(), genuine_sha}});
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(load_verified_dependencies("p", plugin, {{"genuine", genuine.get(), genuine_sha}}));
    // This file has the same SONAME but another digest. It has to come after the genuine load,
    // since the refusal depends on that name being loaded already.
    auto other = load_verified_dependencies("p", plugin, {{"impostor", impostor.get(), impostor_sha}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(),
              backend::BackendPluginError::pack_integrity_failed(
                  "p", "could not load the verified dependency libraries: another library named 'libsimdep.so.1' is "
                       "already loaded")
                  .to_string());
}

}  // namespace
}  // namespace vestral::ggml_runtime
