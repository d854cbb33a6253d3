/*
 * Builds small model stores in a temporary directory and checks which packs list_installed_packs
 * returns and which entries it reports as issues. Most situations are rows of one parameterized
 * table: a row's build function fills a fresh StoreTree, the listing runs once, and both result
 * vectors are compared whole. Separate tests cover paths, the VESTRAL_MODELS_DIR variable,
 * unreadable entries and the digest check, where several listings run in a row over one tree. In
 * those last tests the order matters: an early listing leaves a remembered digest and a record on
 * disk, and the later ones show when these are used again.
 */
#include "model_store/store_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <functional>

#include "common/io_error.h"
#include "common/sha256.h"
#include "model_store/content_object_check.h"
#include "model_store/store_files.h"
#include "store_fixture.h"

namespace vestral::model_store {
namespace {

using testing::digest_of;
using testing::q;
using testing::ref_record;
using testing::StoreTree;
namespace fs = std::filesystem;

// The value is 5368709120. Cut to 32 bits it would become 1073741824, so a size that passes
// through a narrow type no longer matches the object on disk.
constexpr uint64_t kBig = uint64_t{5} << 30;  // sparse, past 32 bits
// The same text is expected for a missing object, a folder, and a link at the content file, the
// digest folder, objects or the models directory. Tests compare it in full, so a change of wording
// must be made here too.
const std::string kNotReal = "content-addressed object is missing, not a regular file, or traverses a symlink";

}  // namespace

// googletest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace. That is why the unnamed namespace closes before this function and opens again after
// it.
void PrintTo(const InstalledPackIssue& issue, std::ostream* os) { *os << issue.entry_path << ": " << issue.message; }

namespace {

// One row of the table. Both vectors are compared with ==, so the order of issues counts as much
// as the order of packs, and an extra entry fails the row just as a missing one does.
struct ListingCase {
    std::string name;
    // Runs on a tree that holds only an empty refs directory; a row that needs another starting
    // point removes or renames that itself.
    std::function<void(StoreTree&)> build;
    std::vector<std::string> pulls;                            // listed packs, in order
    std::vector<std::pair<std::string, std::string>> issues;  // entry path below the models dir, message
};

// googletest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct instead of the row's name.
std::ostream& operator<<(std::ostream& os, const ListingCase& c) { return os << c.name; }

class StoreListing : public ::testing::TestWithParam<ListingCase> {};

// A skipped entry does not make the listing fail: the call must succeed in every row, and what was
// skipped shows up in issues with its path and reason.
TEST_P(StoreListing, ListsAndExplainsEverySkip) {
    const auto& c = GetParam();
    StoreTree tree;
    c.build(tree);
    // The fixture's objects are runs of zero bytes under made-up digests such as 64 times 'a'. The
    // rows can therefore pass only with the default check, which compares the length and does not
    // hash the content.
    auto listing = list_installed_packs(tree.home());
    ASSERT_TRUE(listing) << listing.error().to_string();
    std::vector<std::string> pulls;
    for (const auto& p : listing->packs) pulls.push_back(p.pull);
    EXPECT_EQ(pulls, c.pulls);
    std::vector<InstalledPackIssue> expected;
    // The tree lies in a new temporary directory for each row, so rows hold relative paths and the
    // full path is put together here.
    for (const auto& [rel, message] : c.issues) expected.push_back({tree.models() / rel, message});
    EXPECT_EQ(listing->issues, expected);
}

// One reference m/q8_0.json to content 'a' of kBig bytes, with the record changed by `edit`.
std::function<void(StoreTree&)> edited(std::function<void(testing::RefRecord&)> edit) {
    // The returned function runs long after edited() has returned, so it must hold its own copy of
    // edit; a reference capture would dangle.
    return [edit](StoreTree& t) {
        // The object is made from the unedited values. A row that changes sha256 or size_bytes
        // thus makes the reference disagree with a store that is otherwise valid.
        t.object(digest_of('a'), kBig);
        auto record = ref_record("m", "q8_0", digest_of('a'), kBig);
        edit(record);
        // Rows that expect a column number count in this exact text, which is 355 bytes unedited.
        // Dropping installed_at_unix_seconds takes 38 bytes and a comma, so the closing brace sits
        // at 316; a repeated quant key ends at 354 + 1 + 7 = 362. Changing a member in ref_record,
        // or the number of digits in kBig, moves these columns.
        t.ref("m", "q8_0.json", record.json());
    };
}

// The path is the file that edited() writes. Rows that build their own tree can use this only when
// the failing reference is also m/q8_0.json.
std::pair<std::string, std::string> ref_issue(std::string message) { return {"refs/m/q8_0.json", std::move(message)}; }

// Rows are grouped by the stage that refuses the entry: directories under refs, names of reference
// files, JSON, field values, agreement between fields and path, and last the content object.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreListing,
    ::testing::Values(
        ListingCase{"empty_refs", [](StoreTree&) {}, {}, {}},
        ListingCase{"no_refs", [](StoreTree& t) { fs::remove(t.models() / "refs"); }, {}, {}},
        ListingCase{"no_models_dir", [](StoreTree& t) { fs::remove_all(t.models()); }, {}, {}},
        ListingCase{"valid", edited([](auto&) {}), {"m:q8_0"}, {}},
        ListingCase{"sorted_bytewise",
                    [](StoreTree& t) {
                        // Written in an order that differs from the expected one. By byte value
                        // 'A' (0x41) sorts before 'a' (0x61), and within alpha fp16 sorts before
                        // q8_0, so neither creation order nor a case-blind sort would pass.
                        t.pack("alpha", "q8_0", 'a', 1);
                        t.pack("Alpha", "q4_k", 'b', 2);
                        t.pack("alpha", "fp16", 'c', 3);
                    },
                    {"Alpha:q4_k", "alpha:fp16", "alpha:q8_0"},
                    {}},
        ListingCase{"first_of_a_canonical_quant_wins",
                    [](StoreTree& t) {
                        // q4 and q4_k count as the same quant, and q4 sorts first, so it is kept.
                        // The second pack is valid and has another digest, yet it is dropped
                        // without an issue.
                        t.pack("m", "q4", 'a', 1);
                        t.pack("m", "q4_k", 'b', 2);
                    },
                    {"m:q4"},
                    {}},
        ListingCase{"refs_may_be_a_link",
                    [](StoreTree& t) {
                        // The link must be in place before pack() runs, so that the reference is
                        // written through it into real-refs. The refs directory itself may be a
                        // link, while the entries below it may not.
                        fs::rename(t.models() / "refs", t.models() / "real-refs");
                        fs::create_directory_symlink("real-refs", t.models() / "refs");
                        t.pack("m", "q8_0", 'a', 1);
                    },
                    {"m:q8_0"},
                    {}},
        ListingCase{"plain_file_under_refs", [](StoreTree& t) { testing::write_bytes(t.models() / "refs" / "m", "x"); },
                    {}, {{"refs/m", "model ref directory is not a real directory"}}},
        ListingCase{"link_under_refs",
                    [](StoreTree& t) {
                        // The link points to a directory with a valid pack, so following it would
                        // find a reference. The entry must be reported for being a link, and the
                        // pack listed once under its real directory.
                        t.pack("real", "q8_0", 'a', 1);
                        fs::create_directory_symlink("real", t.models() / "refs" / "x");
                    },
                    {"real:q8_0"},
                    {{"refs/x", "model ref directory is not a real directory"}}},
        ListingCase{"reserved_model_dirs",
                    [](StoreTree& t) {
                        // Both packs are complete, so only the directory names can cause the
                        // refusal. nul.txt shows that lower case and an extension do not make a
                        // reserved name acceptable, and the issue names the directory, not the
                        // reference in it.
                        t.pack("CON", "q8_0", 'a', 1);
                        t.pack("nul.txt", "q8_0", 'b', 1);
                    },
                    {},
                    {{"refs/CON", "model id contains a component that is unsafe on Windows"},
                     {"refs/nul.txt", "model id contains a component that is unsafe on Windows"}}},
        ListingCase{"model_dir_not_utf8", [](StoreTree& t) { t.pack("m\xff", "q8_0", 'a', 1); }, {},
                    {{"refs/m\xff", "model ref directory has no UTF-8 name"}}},
        ListingCase{"not_json_files",
                    [](StoreTree& t) {
                        // The expected issues follow byte order, not creation order: '.' (0x2e),
                        // 'Q' (0x51), 'n' (0x6e), 's' (0x73). The upper-case extension is refused,
                        // so the match on .json is case-sensitive.
                        t.ref("m", "Q8_0.JSON", "{}");
                        t.ref("m", "notes.txt", "x");
                        // std::filesystem treats this name as all stem with no extension, and
                        // there is no quant name in front of the suffix.
                        t.ref("m", ".json", "{}");
                        // The name is right but the entry is a directory, so a check of the name
                        // alone would let it through.
                        fs::create_directory(t.models() / "refs" / "m" / "sub.json");
                    },
                    {},
                    {{"refs/m/.json", "model ref is not a regular JSON file"},
                     {"refs/m/Q8_0.JSON", "model ref is not a regular JSON file"},
                     {"refs/m/notes.txt", "model ref is not a regular JSON file"},
                     {"refs/m/sub.json", "model ref is not a regular JSON file"}}},
        ListingCase{"ref_file_is_a_link",
                    [](StoreTree& t) {
                        // The target is a valid reference. Had the link been followed, the
                        // record's quant fp16 would have clashed with the stem q8_0 and given
                        // another message, so the expected text shows that the link is refused
                        // before its content is judged.
                        t.pack("m", "fp16", 'a', 1);
                        fs::create_symlink("fp16.json", t.models() / "refs" / "m" / "q8_0.json");
                    },
                    {"m:fp16"},
                    {ref_issue("model ref is not a regular JSON file")}},
        ListingCase{"ref_file_is_a_fifo",
                    [](StoreTree& t) {
                        // mkfifo does not create parent directories. The fifo has no writer, and a
                        // blocking open for reading would wait for one, so a listing that opened
                        // the entry before checking its type could hang here.
                        fs::create_directories(t.models() / "refs" / "m");
                        ::mkfifo((t.models() / "refs" / "m" / "q8_0.json").c_str(), 0644);
                    },
                    {},
                    {ref_issue("model ref is not a regular JSON file")}},
        ListingCase{"stem_not_utf8", [](StoreTree& t) { t.ref("m", "q\xff.json", "{}"); }, {},
                    {{"refs/m/q\xff.json", "model ref has no UTF-8 quant name"}}},
        ListingCase{"stem_unsafe", [](StoreTree& t) { t.ref("m", "aux.json", "{}"); }, {},
                    {{"refs/m/aux.json", "quant contains a component that is unsafe on Windows"}}},
        ListingCase{"damaged_json", [](StoreTree& t) { t.ref("m", "q8_0.json", "{\"model_id\":"); }, {},
                    {ref_issue("invalid model ref JSON: EOF while parsing a value at line 1 column 12")}},
        ListingCase{"trailing_content", edited([](auto& r) { r.set("source", "null} x"); }), {},
                    {ref_issue("invalid model ref JSON: trailing characters at line 1 column 352")}},
        ListingCase{"missing_installed_at", edited([](auto& r) { r.drop("installed_at_unix_seconds"); }), {},
                    {ref_issue("invalid model ref JSON: missing field `installed_at_unix_seconds` at line 1 column 316")}},
        ListingCase{"duplicate_key", edited([](auto& r) { r.repeat("quant", q("q8")); }), {},
                    {ref_issue("invalid model ref JSON: duplicate field `quant` at line 1 column 362")}},
        ListingCase{"source_missing_or_null_and_unknown_keys",
                    [](StoreTree& t) {
                        // Two references share this one object, and both are listed: packs are not
                        // merged by digest.
                        t.object(digest_of('a'), 1);
                        t.ref("m", "q8_0.json", ref_record("m", "q8_0", digest_of('a'), 1).drop("source").json());
                        // A null source is accepted like a missing one, and the unknown key is
                        // skipped even though its value is nested.
                        t.ref("m", "fp16.json",
                              ref_record("m", "fp16", digest_of('a'), 1).set("source", "null").set("extra", "[1,{}]").json());
                    },
                    {"m:fp16", "m:q8_0"},
                    {}},
        ListingCase{"array_form_without_source",
                    [](StoreTree& t) {
                        t.object(digest_of('a'), 1);
                        std::string array = "[";
                        // In the array form a value is known only by its position. source is the
                        // last member, so leaving it out shortens the end; dropping one from the
                        // middle would shift the later values into the wrong fields.
                        auto record = ref_record("m", "q8_0", digest_of('a'), 1).drop("source");
                        for (size_t i = 0; i < record.members.size(); ++i) array += (i ? "," : "") + record.members[i].second;
                        t.ref("m", "q8_0.json", array + "]");
                    },
                    {"m:q8_0"},
                    {}},
        ListingCase{"traversing_model_id", edited([](auto& r) { r.set("model_id", q("a/../b")); }), {},
                    {ref_issue("model id must not contain '..'")}},
        ListingCase{"absolute_model_id", edited([](auto& r) { r.set("model_id", q("/etc")); }), {},
                    {ref_issue("model id must be a relative path")}},
        ListingCase{"traversing_quant", edited([](auto& r) { r.set("quant", q("..")); }), {},
                    {ref_issue("quant must not contain '..'")}},
        ListingCase{"filename_with_slash", edited([](auto& r) { r.set("filename", q("sub/pack.vstr")); }), {},
                    {ref_issue("filename must not contain a path separator")}},
        ListingCase{"filename_with_backslash", edited([](auto& r) { r.set("filename", q("sub\\pack.vstr")); }), {},
                    {ref_issue("filename must use portable '/' path separators")}},
        ListingCase{"digest_of_63", edited([](auto& r) { r.set("sha256", q(std::string(63, 'a'))); }), {},
                    {ref_issue("sha256 must be exactly 64 hex characters")}},
        ListingCase{"digest_traversal", edited([](auto& r) { r.set("sha256", q("../../../../etc/passwd")); }), {},
                    {ref_issue("sha256 must be exactly 64 hex characters")}},
        ListingCase{"model_id_differs_in_case", edited([](auto& r) { r.set("model_id", q("M")); }), {},
                    {ref_issue("model id does not match its ref directory")}},
        ListingCase{"pull_of_another_model", edited([](auto& r) { r.set("pull", q("whisper-tiny:q8_0")); }), {},
                    {ref_issue("pull must be '<model id>:<suffix>'")}},
        ListingCase{"pull_with_a_path", edited([](auto& r) { r.set("pull", q("m:a/b")); }), {},
                    {ref_issue("pull must be '<model id>:<suffix>'")}},
        ListingCase{"pull_with_two_colons", edited([](auto& r) { r.set("pull", q("m:q8:0")); }), {},
                    {ref_issue("pull must be '<model id>:<suffix>'")}},
        ListingCase{"quant_alias_of_stem",
                    [](StoreTree& t) {
                        // The stem q4 and the quant q4_k_m differ as text but are accepted as the
                        // same quant. The listed pull comes from the record, so it reads m:q4_k_m
                        // and not m:q4.
                        t.object(digest_of('a'), 1);
                        t.ref("m", "q4.json", ref_record("m", "q4_k_m", digest_of('a'), 1).json());
                    },
                    {"m:q4_k_m"},
                    {}},
        ListingCase{"quant_differs_from_stem", edited([](auto& r) { r.set("quant", q("fp16")); }), {},
                    {ref_issue("quant does not match its ref filename")}},
        ListingCase{"upper_case_digest_as_written",
                    [](StoreTree& t) {
                        // The digest is used as a folder name exactly as the reference writes it.
                        // Here the folder and the reference are both upper case, so the pack is
                        // found.
                        t.object(digest_of('A'), 7);
                        t.ref("m", "q8_0.json", ref_record("m", "q8_0", digest_of('A'), 7).json());
                        // The folder is lower case and the reference upper case. The name is not
                        // folded to find it, so this one is reported as missing on a
                        // case-sensitive file system.
                        t.object(digest_of('b'), 7);
                        t.ref("m", "fp16.json", ref_record("m", "fp16", digest_of('B'), 7).json());
                    },
                    {"m:q8_0"},
                    {{"refs/m/fp16.json", kNotReal}}},
        ListingCase{"content_one_byte_longer", edited([](auto& r) { r.set("size_bytes", std::to_string(kBig - 1)); }),
                    {}, {ref_issue("content-addressed object size does not match ref")}},
        ListingCase{"content_missing",
                    [](StoreTree& t) { t.ref("m", "q8_0.json", ref_record("m", "q8_0", digest_of('a'), 1).json()); }, {},
                    {ref_issue(kNotReal)}},
        ListingCase{"content_is_a_folder",
                    [](StoreTree& t) {
                        // Puts a directory where the content file belongs, so the path exists but
                        // is not a regular file.
                        fs::create_directories(t.models() / "objects" / "sha256" / digest_of('a') / "content");
                        t.ref("m", "q8_0.json", ref_record("m", "q8_0", digest_of('a'), 1).json());
                    },
                    {},
                    {ref_issue(kNotReal)}},
        ListingCase{"content_is_a_link",
                    [](StoreTree& t) {
                        // The link leads to a regular file of the right length, one byte. A check
                        // that followed links would accept it, so the refusal can come only from
                        // the link itself.
                        auto real = t.object(digest_of('b'), 1);
                        fs::create_directories(t.models() / "objects" / "sha256" / digest_of('a'));
                        fs::create_symlink(real, t.models() / "objects" / "sha256" / digest_of('a') / "content");
                        t.ref("m", "q8_0.json", ref_record("m", "q8_0", digest_of('a'), 1).json());
                    },
                    {},
                    {ref_issue(kNotReal)}},
        ListingCase{"digest_folder_is_a_link",
                    [](StoreTree& t) {
                        // This time the content file is regular and the link is one level higher,
                        // which shows that the folders on the way are checked as well as the last
                        // component.
                        t.object(digest_of('b'), 1);
                        fs::create_directory_symlink(digest_of('b'), t.models() / "objects" / "sha256" / digest_of('a'));
                        t.ref("m", "q8_0.json", ref_record("m", "q8_0", digest_of('a'), 1).json());
                    },
                    {},
                    {ref_issue(kNotReal)}},
        ListingCase{"objects_is_a_link",
                    [](StoreTree& t) {
                        // Both packs are valid until the rename, and their content can still be
                        // reached through the link. Each reference then gets its own issue, and
                        // the listing as a whole still succeeds.
                        t.pack("m", "q8_0", 'a', 1);
                        t.pack("n", "q8_0", 'b', 1);
                        fs::rename(t.models() / "objects", t.models() / "elsewhere");
                        fs::create_directory_symlink("elsewhere", t.models() / "objects");
                    },
                    {},
                    {ref_issue(kNotReal), {"refs/n/q8_0.json", kNotReal}}}));

TEST(StoreListingPaths, ListedPathIsTheCheckedObjectNotTheRefText) {
    StoreTree tree;
    tree.object(digest_of('a'), kBig);
    // The path in the record is free text. The listed path must be built from the models directory
    // and the digest, so this value must not appear in the result.
    tree.ref("m", "q8_0.json", ref_record("m", "q8_0", digest_of('a'), kBig).set("path", q("/etc/shadow")).json());
    auto listing = list_installed_packs(tree.home());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->packs.size(), 1u);
    const auto& pack = listing->packs[0];
    EXPECT_EQ(pack.path, (tree.models() / "objects" / "sha256" / digest_of('a') / "content").string());
    EXPECT_EQ(pack.size_bytes, kBig);
    EXPECT_EQ(pack.source, "catalog");
    EXPECT_EQ(pack.installed_at_unix_seconds, 1700000000u);
    EXPECT_EQ(into_installed_packs(std::move(*listing)), std::vector<InstalledPack>{pack});
}

// References are read through the linked models directory, but the content check refuses a link
// there too, so the pack ends up as an issue.
TEST(StoreListingPaths, ModelsDirectoryThatIsALinkFailsEveryReference) {
    StoreTree tree;
    tree.pack("m", "q8_0", 'a', 1);
    fs::create_directory_symlink(tree.models(), tree.home() / "linked");
    // Must come after the tree, whose own guard covers the same variable, so that this value is
    // the one in force during the listing.
    testing::ScopedEnv env("VESTRAL_MODELS_DIR", (tree.home() / "linked").string());
    auto listing = list_installed_packs(tree.home());
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->packs.empty());
    // The entry path keeps the linked spelling from the variable; it is not resolved to the real
    // directory.
    EXPECT_EQ(listing->issues,
              (std::vector<InstalledPackIssue>{{tree.home() / "linked" / "refs" / "m" / "q8_0.json", kNotReal}}));
}

TEST(StoreListingPaths, ModelsDirectoryResolution) {
    StoreTree tree;
    tree.pack("m", "q8_0", 'a', 1);
    {
        // An empty value counts as unset, so the listing falls back to the models directory under
        // home.
        testing::ScopedEnv empty("VESTRAL_MODELS_DIR", "");
        // A config.json that cannot be parsed neither fails the listing nor adds an issue.
        testing::write_bytes(tree.home() / "config.json", "{ damaged");
        auto listing = list_installed_packs(tree.home());
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->models_dir, tree.home() / "models");
        EXPECT_EQ(listing->packs.size(), 1u);
        EXPECT_TRUE(listing->issues.empty());
    }
    // This directory does not exist, and the pack is still in the default one. An empty result
    // shows that the variable wins and that there is no fallback when its directory is missing.
    testing::ScopedEnv other("VESTRAL_MODELS_DIR", (tree.home() / "other").string());
    auto listing = list_installed_packs(tree.home());
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->packs.empty());
}

// A model directory that cannot be read fails the whole call, even though pack a sorts before it
// and is readable. A partial result would look like a store in which m has no packs.
TEST(StoreListingPermissions, UnreadableModelDirectoryFailsTheListing) {
    StoreTree tree;
    tree.pack("a", "q8_0", 'a', 1);
    tree.pack("m", "q8_0", 'b', 1);
    const fs::path locked = tree.models() / "refs" / "m";
    ::chmod(locked.c_str(), 0);
    // Mode 0 does not stop root, so the listing has to run without privileges. The lambda folds
    // its checks into one bool, and the test looks only at the returned code.
    int rc = testing::run_unprivileged([&] {
        auto listing = list_installed_packs(tree.home());
        return !listing && listing.error().to_string() == "Could not read or write model pack file '" +
                                                              locked.string() + "': " +
                                                              IoError::from_errno(EACCES).to_string();
    });
    EXPECT_EQ(rc, 0);
}

// In contrast to an unreadable directory, one unreadable reference costs only that entry. Its
// issue holds the bare system text, without the sentence that wraps it when the listing fails.
TEST(StoreListingPermissions, UnreadableReferenceIsSkippedWithTheSystemText) {
    StoreTree tree;
    auto ref = tree.pack("m", "q8_0", 'a', 1);
    ::chmod(ref.c_str(), 0);
    int rc = testing::run_unprivileged([&] {
        auto listing = list_installed_packs(tree.home());
        return listing && listing->packs.empty() &&
               listing->issues == std::vector<InstalledPackIssue>{{ref, IoError::from_errno(EACCES).to_string()}};
    });
    EXPECT_EQ(rc, 0);
}

// A pack whose object has its reference's length but other bytes is one the kernel must not run:
// the digest check skips it, and sees bytes changed in place after it once hashed them whole.
TEST(StoreListingDigests, OnlyTheDigestCheckSkipsOtherBytesOfTheSameLength) {
    const std::string bytes(4096, 'p');
    std::string other = bytes;
    // Turns 'p' (0x70) into 0x2a in the middle of the content. The length stays 4096, so the size
    // check cannot notice it.
    other[2048] ^= 0x5a;
    const std::string digest = sha256_hex(bytes);
    const std::string damaged = "content-addressed object does not match its sha256";
    std::string upper = digest;
    // toupper needs a value in the range of unsigned char, and plain char may be signed, hence the
    // inner cast.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string name;
        std::string ref_digest;                  // the digest as the reference writes it
        // With nullopt there is no first listing either, so the digest is then computed without
        // anything remembered.
        std::optional<std::string> changed;      // the bytes written in place after a first listing
        std::vector<std::string> digest_issues;  // issues of the listing with the digest check
    };
    // The last row writes the same bytes again with a later time. It must still be listed, so a
    // changed time may lead to a new hash but is not itself a reason to skip the pack.
    for (const Case& c : {Case{"whole", digest, std::nullopt, {}},
                          Case{"whole, digest in upper case", upper, std::nullopt, {}},
                          Case{"a byte changed", digest, other, {damaged}},
                          Case{"rewritten whole", digest, bytes, {}}}) {
        SCOPED_TRACE(c.name);
        StoreTree tree;
        // Size 0 is only a start: the call creates the folder named by the digest and returns the
        // path, and the next line writes the real bytes.
        const fs::path object = tree.object(c.ref_digest, 0);
        testing::write_bytes(object, bytes);
        const fs::path ref = tree.ref("m", "q8_0.json", ref_record("m", "q8_0", c.ref_digest, bytes.size()).json());
        if (c.changed) {
            // Lets the digest check see the good bytes once before they change. Without this step
            // the later listing would hash for the first time and could not show that an outdated
            // result is dropped.
            auto first = list_installed_packs(tree.home(), ContentCheck::Digest);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->packs.size(), 1u);
            testing::write_bytes(object, *c.changed);
            // A later write, whatever the clock's grain.
            fs::last_write_time(object, fs::last_write_time(object) + std::chrono::seconds(1));
        }
        // The default check lists the pack in all four rows, including the damaged one, because
        // 4096 bytes on disk match size_bytes.
        auto sized = list_installed_packs(tree.home());
        ASSERT_TRUE(sized);
        EXPECT_EQ(sized->packs.size(), 1u);
        auto hashed = list_installed_packs(tree.home(), ContentCheck::Digest);
        ASSERT_TRUE(hashed);
        EXPECT_EQ(hashed->packs.size(), c.digest_issues.empty() ? 1u : 0u);
        std::vector<InstalledPackIssue> expected;
        for (const auto& message : c.digest_issues) expected.push_back({ref, message});
        EXPECT_EQ(hashed->issues, expected);
    }
}

// A process that starts after another hashed a pack takes its digest from the record beside it
// without reading the pack; a pack changed since, or a record it cannot take whole, is read again
// and the record replaced, so the process after it reads nothing either.
TEST(StoreListingDigests, ALaterProcessReadsAPackOnlyWhenItsRecordDoesNotVouchForIt) {
    const std::string bytes(4096, 'p');
    std::string other = bytes;
    other[100] ^= 0x5a;
    const std::string digest = sha256_hex(bytes);
    const std::string damaged = "content-addressed object does not match its sha256";
    // Returns a function with the signature of Case::between. It changes the pack and its time and
    // leaves the record as it was, so the record then describes an earlier state.
    auto rewrite = [](std::string content) {
        return [content](const fs::path& object, const fs::path&) {
            testing::write_bytes(object, content);
            // A later write, whatever the clock's grain.
            fs::last_write_time(object, fs::last_write_time(object) + std::chrono::seconds(1));
        };
    };
    // The counterpart of rewrite: the pack stays as it was and only the record changes. The edits
    // cut it, empty it or double it; a doubled record begins with a complete one, yet it must not
    // be accepted.
    auto edit_record = [](std::function<std::string(std::string)> edit) {
        return [edit](const fs::path&, const fs::path& record) { testing::write_bytes(record, edit(testing::read_bytes(record))); };
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& object, const fs::path& record)> between;  // after the first process
        // Applies to the first listing after the change only; the one after that must read nothing
        // in any row.
        bool read;    // whether the next process reads the pack
        bool listed;  // whether it lists it
    };
    for (const Case& c : {
             Case{"unchanged", [](const fs::path&, const fs::path&) {}, false, true},
             Case{"a byte changed in place", rewrite(other), true, false},
             Case{"rewritten whole", rewrite(bytes), true, true},
             Case{"record cut short", edit_record([](std::string r) { return r.substr(0, r.size() - 20); }), true, true},
             Case{"record cut in its key", edit_record([](std::string r) { return r.substr(0, 30); }), true, true},
             Case{"record emptied", edit_record([](std::string) { return std::string(); }), true, true},
             Case{"record with bytes after it", edit_record([](std::string r) { return r + r; }), true, true},
         }) {
        SCOPED_TRACE(c.name);
        StoreTree tree;
        const fs::path object = tree.object(digest, 0);
        testing::write_bytes(object, bytes);
        const fs::path ref = tree.ref("m", "q8_0.json", ref_record("m", "q8_0", digest, bytes.size()).json());
        auto first = list_installed_packs(tree.home(), ContentCheck::Digest);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->packs.size(), 1u);
        // The record lies in the digest folder next to the content file. The first listing has to
        // run before this, since it writes the record that the edits work on.
        c.between(object, object.parent_path() / kContentDigestRecordName);
        for (const bool after_a_read : {false, true}) {
            SCOPED_TRACE(after_a_read ? "the process after that" : "the next process");
            // Clears what this process remembers, which stands in for starting a new one: the
            // digest can then come only from the record or from the pack itself.
            forget_remembered_content_sha256();
            // Opened after the writes and the first listing, so only reads made by the listing
            // below are counted.
            testing::ReadWatch watch(object);
            auto later = list_installed_packs(tree.home(), ContentCheck::Digest);
            ASSERT_TRUE(later);
            // For a row with read set this expects true on the first pass and false on the second,
            // because the first pass replaced the record.
            EXPECT_EQ(watch.read(), c.read && !after_a_read);
            EXPECT_EQ(later->packs.size(), c.listed ? 1u : 0u);
            // The damaged row expects the same issue on both passes. On the second the pack is not
            // read, so the mismatch must come from the digest recorded for the changed bytes.
            const std::vector<InstalledPackIssue> issues = c.listed ? std::vector<InstalledPackIssue>{}
                                                                    : std::vector<InstalledPackIssue>{{ref, damaged}};
            EXPECT_EQ(later->issues, issues);
        }
    }
}

}  // namespace
}  // namespace vestral::model_store
