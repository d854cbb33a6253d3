/*
 * Builds a small fake backend pack on disk, damages one aspect of it at a time and checks the
 * exact text with which the loader accepts or refuses it. A fixture holds the catalog entry next
 * to the payload bytes; signing derives digests and sizes from those bytes, the install record is
 * then copied from the signed entry, and both land in a temporary folder. That order matters,
 * because a change made before signing is consistent everywhere, while a later one makes two sides
 * disagree. The remaining tests cover vendor refusal, pack folder paths, payload paths and library
 * name rules without the table.
 */
#include "backend/install_tree.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>

#include "backend/backend_digests.h"
#include "common/sha256.h"
#include "test_support.h"

namespace vestral::backend {
namespace {

namespace fs = std::filesystem;
using catalog::BackendFileRole;
using catalog::CatalogBackendFile;
using catalog::InstalledBackendMaterializedFile;

// The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
// escape. The result is 64 bytes, so "plugin" appended to it gives the 70 bytes that the size
// mismatch case expects.
const std::string kElfHead = std::string("\x7f" "ELF", 4) + std::string(60, '\x01');

// A catalog entry with its payload: a plugin, a versioned runtime library and an archive that
// extracted a text file and a helper library.
struct PackFixture {
    // Digests and sizes in here describe the payload only after sign_pack has run.
    CatalogBackend entry;
    // Keys are paths relative to the pack folder and values are the whole file contents. The
    // archive itself has no key here, only what it extracted.
    std::map<std::string, std::string> payload;
    // Runs parallel to entry.files: element i lists the payload paths that catalog file i put on
    // disk. Both must keep the same length, since the helpers index one with the position of the
    // other.
    std::vector<std::vector<std::string>> materialized;
};

// Returns the pack unsigned: the plugin and the runtime library still have an empty digest and
// size 0. Callers adjust it first if they need to and then call sign_pack.
PackFixture sample_installed_pack() {
    PackFixture p;
    p.entry.id = "cuda-12";
    p.entry.vendor = BackendVendor::Cuda;
    p.entry.version = "1.0";
    p.entry.display_name = "CUDA";
    p.entry.targets = {"sm_86"};
    // These values only have to agree between entry and record, and installed_record_of copies
    // them over, so plain filler is enough.
    p.entry.host_abi = {3, std::string(64, 'f'), "x86_64-pc-linux-gnu", "glibc", "gcc", std::string(64, 'c'), 3,
                        std::string(40, 'r'), std::string(64, 'h'), std::string(64, 'v'), std::string(64, 'e')};
    // The order of these three is relied on by index in the cases: 0 is the plugin, 1 the runtime
    // library, 2 the archive.
    p.entry.files = {{"ggml-cuda.so", "https://cdn.invalid/p", {}, "", 0, BackendFileRole::Plugin, {}, {}},
                     {"libcudart.so.12", "https://cdn.invalid/r", {}, "", 0, BackendFileRole::Runtime, {}, {}},
                     {"extras.zip", "https://cdn.invalid/a", {}, std::string(64, 'z'), 99, BackendFileRole::Archive,
                      "extras", ""}};
    p.payload = {{"ggml-cuda.so", kElfHead + "plugin"}, {"libcudart.so.12", kElfHead + "runtime"},
                 {"extras/readme.txt", "read me"}, {"extras/libhelper.so", kElfHead + "helper"}};
    // The archive has two paths where the others have one, which is why it is checked through a
    // tree digest instead of a single file digest.
    p.materialized = {{"ggml-cuda.so"}, {"libcudart.so.12"}, {"extras/readme.txt", "extras/libhelper.so"}};
    return p;
}

// Hashes and measures the payload bytes afresh on each call, so an edited payload shows up in the
// result. Every listed path must be a payload key, because at() throws for an unknown one. A path
// listed twice yields two entries, which the duplicate path case needs.
std::vector<InstalledBackendMaterializedFile> materialized_entries_of(const PackFixture& p, size_t i) {
    std::vector<InstalledBackendMaterializedFile> out;
    for (const auto& path : p.materialized[i]) {
        const std::string& bytes = p.payload.at(path);
        out.push_back({path, sha256_hex(bytes), bytes.size()});
    }
    return out;
}

// The entry's digests, sizes and tree digests made to describe the payload.
void sign_pack(PackFixture& p) {
    // Has to run after the last payload edit and before the record is built, as the record copies
    // what is set here.
    for (size_t i = 0; i < p.entry.files.size(); ++i) {
        auto& f = p.entry.files[i];
        // For an archive only the tree digest is derived. Its own sha256 and size keep the sample
        // values, since there are no archive bytes to hash.
        if (f.role == BackendFileRole::Archive) {
            f.extracted_tree_sha256 = backend_tree_digest(materialized_entries_of(p, i));
        } else if (p.payload.contains(f.filename)) {
            f.sha256 = sha256_hex(p.payload.at(f.filename));
            f.size_bytes = p.payload.at(f.filename).size();
        }
    }
}

// Builds the record from the entry as it stands at the time of the call, so an entry changed after
// signing gets a record that agrees with it. Only the materialized list comes from the payload and
// not from the entry.
InstalledBackend installed_record_of(const PackFixture& p) {
    InstalledBackend r;
    r.schema_version = 3;
    r.backend_id = p.entry.id;
    r.vendor = std::string(backend_vendor_name(p.entry.vendor));
    r.version = p.entry.version;
    r.host_abi = p.entry.host_abi;
    // Computed from the entry in its current state, so entry changes have to be finished before
    // this point.
    r.artifact_fingerprint = backend_artifact_fingerprint(p.entry);
    for (const auto& f : p.entry.files) {
        // The first plugin in catalog order wins. With no plugin in the entry the name stays
        // empty, as in the "no plugin file" case.
        if (f.role == BackendFileRole::Plugin && r.plugin_filename.empty()) r.plugin_filename = f.filename;
    }
    for (size_t i = 0; i < p.entry.files.size(); ++i) {
        const auto& f = p.entry.files[i];
        r.files.push_back({f.filename, f.sha256, f.size_bytes, f.role, f.extract_subdir, f.extracted_tree_sha256,
                           materialized_entries_of(p, i)});
    }
    r.installed_at_unix_seconds = 1700000000;
    return r;
}

// The record is passed apart from the fixture so that a case can write one that disagrees with the
// pack.
void write_installed_pack(const fs::path& dir, const PackFixture& p, const InstalledBackend& record) {
    for (const auto& [path, bytes] : p.payload) {
        // For a top-level file the parent is the pack folder itself, so this also creates that
        // folder; for "extras/readme.txt" it adds the subfolder.
        fs::create_directories((dir / path).parent_path());
        vestral::testing::write_bytes(dir / path, bytes);
    }
    vestral::testing::write_bytes(dir / "backend.json", json::to_text(record));
}

// Turns success and failure into one string, so a table row can hold either as plain text. The
// folder is compared too, because it is not part of the stored record and has to be filled in by
// the load.
std::string install_verdict(const fs::path& dir, const CatalogBackend& entry, PackVerification mode) {
    auto loaded = load_installed_backend(dir, entry, mode);
    if (!loaded) return loaded.error().to_string();
    return loaded->pack_dir == dir ? "accepted" : "accepted without its folder";
}

// Changes content but keeps the length, so a size check can't notice it and only hashing can. The
// last byte moves to its neighbour: 'e' (0x65) becomes 'd' (0x64), turning "read me" into "read
// md", and 'r' becomes 's', turning "helper" into "helpes". The file must not be empty, as back()
// needs a byte.
void flip_last_byte(const fs::path& file) {
    std::string bytes = vestral::testing::read_bytes(file);
    bytes.back() ^= 1;
    vestral::testing::write_bytes(file, bytes);
}

// One way to alter the pack, with the verdict expected in each verification mode. The four hooks
// run in the order they are declared and default to doing nothing, so a row names only the stage
// it disturbs. Designated initializers must follow this member order too.
struct InstallCase {
    const char* what;
    // Changes made here are covered by the digests and repeated in the record, so a refusal can't
    // come from a disagreement between the two.
    std::function<void(PackFixture&)> before_signing = [](PackFixture&) {};
    std::function<void(CatalogBackend&)> on_entry = [](CatalogBackend&) {};  // after signing, the record follows it
    // Touches the record alone; the catalog entry keeps its signed values.
    std::function<void(InstalledBackend&)> on_record = [](InstalledBackend&) {};
    // Runs once everything is written, so neither the entry nor the record knows of the change.
    std::function<void(const fs::path&)> on_disk = [](const fs::path&) {};
    std::string quick;  // "{dir}" stands for the pack folder
    // In either verdict "{tree}" stands for the digest of the archive's tree, which is known only
    // once the fixture has been signed.
    std::string full;
};

// Replaces every "{dir}", 5 characters at a time, searching from the start after each replacement.
// It ends only if the folder path doesn't itself contain that marker.
std::string with_pack_dir(std::string text, const fs::path& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
    return text;
}

// One shared text for a wrong schema, fingerprint or file size, so it doesn't tell which field
// differed.
const std::string kIdentityRefusal =
    "Invalid catalog pull target 'backend.json': installed backend identity does not match the signed catalog entry";
// Names the link and not its target, so a link to a listed file and one to a folder inside the
// pack give the same text.
const std::string kLinkRefusal = "Downloaded backend file failed binary preflight for '{dir}/lnk': content-addressed backend "
                           "payload may not contain symlinks";

// Quick and full mode differ in two rows only: a changed byte in readme.txt and an extra text file
// pass the quick check and fail the full one. Native libraries get no such leeway, so a changed
// helper library or an extra .DLL or .so.1 is refused in both modes.
TEST(InstallTree, AcceptsOnlyWhatTheRecordAndTheCatalogAgreeOn) {
    // Letter case is judged by field: an upper-case file or tree digest is accepted, an upper-case
    // artifact fingerprint is not. Several rows edit before signing to isolate one rule. The
    // 3-byte plugin has a matching size and digest, so only its first bytes can refuse it, and the
    // path listed twice is already part of the signed tree digest. The row with a tree digest of
    // zeros has a record that agrees with the entry, so the mismatch comes from hashing the
    // materialized list.
    const InstallCase cases[] = {
        {.what = "the pack as installed", .quick = "accepted", .full = "accepted"},
        {.what = "schema 2", .on_record = [](auto& r) { r.schema_version = 2; }, .quick = kIdentityRefusal, .full = kIdentityRefusal},
        {.what = "upper-case artifact fingerprint",
         .on_record = [](auto& r) { for (char& c : r.artifact_fingerprint) c = static_cast<char>(std::toupper(c)); },
         .quick = kIdentityRefusal, .full = kIdentityRefusal},
        {.what = "upper-case file digest in files",
         .on_record = [](auto& r) { for (char& c : r.files[0].sha256) c = static_cast<char>(std::toupper(c)); },
         .quick = "accepted", .full = "accepted"},
        {.what = "another file size", .on_record = [](auto& r) { r.files[1].size_bytes += 1; }, .quick = kIdentityRefusal,
         .full = kIdentityRefusal},
        {.what = "no plugin file", .before_signing = [](PackFixture& p) { p.entry.files[0].role = BackendFileRole::Runtime; },
         .quick = "Invalid catalog pull target 'backend.files': pack declares no plugin file",
         .full = "Invalid catalog pull target 'backend.files': pack declares no plugin file"},
        {.what = "another plugin name", .on_record = [](auto& r) { r.plugin_filename = "libcudart.so.12"; },
         .quick = "Invalid catalog pull target 'backend.json.plugin_filename': installed plugin does not match the signed "
                  "catalog entry",
         .full = "Invalid catalog pull target 'backend.json.plugin_filename': installed plugin does not match the signed "
                 "catalog entry"},
        {.what = "plugin with two materialized files", .before_signing = [](PackFixture& p) { p.materialized[0].push_back("extras/readme.txt"); },
         .quick = "Invalid catalog pull target 'backend.json.materialized_files': 'ggml-cuda.so' does not match its signed "
                  "file identity",
         .full = "Invalid catalog pull target 'backend.json.materialized_files': 'ggml-cuda.so' does not match its signed "
                 "file identity"},
        {.what = "nothing materialized", .on_record = [](auto& r) { r.files[1].materialized_files.clear(); },
         .quick = "Invalid catalog pull target 'backend.json.materialized_files': 'libcudart.so.12' materialized no files",
         .full = "Invalid catalog pull target 'backend.json.materialized_files': 'libcudart.so.12' materialized no files"},
        {.what = "a path out of the pack", .on_record = [](auto& r) { r.files[2].materialized_files[0].relative_path = "../x"; },
         .quick = "Invalid catalog pull target 'backend.json.materialized_files.relative_path': "
                  "backend.json.materialized_files.relative_path must not contain '..'",
         .full = "Invalid catalog pull target 'backend.json.materialized_files.relative_path': "
                 "backend.json.materialized_files.relative_path must not contain '..'"},
        {.what = "a path listed twice", .before_signing = [](PackFixture& p) { p.materialized[2].push_back("extras/readme.txt"); },
         .quick = "Invalid catalog pull target 'backend.json.materialized_files': duplicate path 'extras/readme.txt'",
         .full = "Invalid catalog pull target 'backend.json.materialized_files': duplicate path 'extras/readme.txt'"},
        {.what = "archive without a signed tree", .on_entry = [](auto& e) { e.files[2].extracted_tree_sha256.reset(); },
         .quick = "Invalid catalog pull target 'backend.files.extracted_tree_sha256': archive 'extras.zip' has no signed "
                  "extracted tree digest",
         .full = "Invalid catalog pull target 'backend.files.extracted_tree_sha256': archive 'extras.zip' has no signed "
                 "extracted tree digest"},
        {.what = "upper-case signed tree digest",
         .on_entry = [](auto& e) { for (char& c : *e.files[2].extracted_tree_sha256) c = static_cast<char>(std::toupper(c)); },
         .quick = "accepted", .full = "accepted"},
        {.what = "another signed tree digest", .on_entry = [](auto& e) { e.files[2].extracted_tree_sha256 = std::string(64, '0'); },
         .quick = "Pack file sha256 mismatch for '{dir}/extras': expected " + std::string(64, '0') + ", got {tree}",
         .full = "Pack file sha256 mismatch for '{dir}/extras': expected " + std::string(64, '0') + ", got {tree}"},
        {.what = "a changed byte in a text file of the archive",
         .on_disk = [](const fs::path& d) { flip_last_byte(d / "extras/readme.txt"); }, .quick = "accepted",
         .full = "Pack file sha256 mismatch for '{dir}/extras/readme.txt': expected " + sha256_hex(std::string_view("read me")) +
                 ", got " + sha256_hex(std::string_view("read md"))},
        {.what = "a changed byte in a library of the archive",
         .on_disk = [](const fs::path& d) { flip_last_byte(d / "extras/libhelper.so"); },
         .quick = "Pack file sha256 mismatch for '{dir}/extras/libhelper.so': expected " + sha256_hex(kElfHead + "helper") +
                  ", got " + sha256_hex(kElfHead + "helpes"),
         .full = "Pack file sha256 mismatch for '{dir}/extras/libhelper.so': expected " + sha256_hex(kElfHead + "helper") +
                 ", got " + sha256_hex(kElfHead + "helpes")},
        {.what = "a shorter plugin", .on_disk = [](const fs::path& d) { vestral::testing::write_bytes(d / "ggml-cuda.so", kElfHead); },
         .quick = "Downloaded pack size mismatch for '{dir}/ggml-cuda.so': expected 70 bytes, got 64 bytes",
         .full = "Downloaded pack size mismatch for '{dir}/ggml-cuda.so': expected 70 bytes, got 64 bytes"},
        {.what = "an extra text file", .on_disk = [](const fs::path& d) { vestral::testing::write_bytes(d / "readme.txt", "x"); },
         .quick = "accepted", .full = "Unexpected file in installed backend pack '{dir}/readme.txt'"},
        {.what = "an extra library in upper case",
         .on_disk = [](const fs::path& d) { vestral::testing::write_bytes(d / "extras/extra.DLL", "x"); },
         .quick = "Unexpected file in installed backend pack '{dir}/extras/extra.DLL'",
         .full = "Unexpected file in installed backend pack '{dir}/extras/extra.DLL'"},
        {.what = "an extra versioned shared object",
         .on_disk = [](const fs::path& d) { vestral::testing::write_bytes(d / "x.so.1", kElfHead); },
         .quick = "Unexpected file in installed backend pack '{dir}/x.so.1'",
         .full = "Unexpected file in installed backend pack '{dir}/x.so.1'"},
        {.what = "a link to a folder inside the pack",
         .on_disk = [](const fs::path& d) { fs::create_directory_symlink(d / "extras", d / "lnk"); }, .quick = kLinkRefusal,
         .full = kLinkRefusal},
        {.what = "a link to a listed file",
         .on_disk = [](const fs::path& d) { fs::create_symlink(d / "ggml-cuda.so", d / "lnk"); }, .quick = kLinkRefusal,
         .full = kLinkRefusal},
        {.what = "a name ending in a space",
         .on_disk = [](const fs::path& d) { vestral::testing::write_bytes(d / "extras/notes.txt ", "x"); },
         .quick = "Downloaded backend file failed binary preflight for '{dir}/extras/notes.txt ': backend payload path "
                  "contains a component that is unsafe on Windows",
         .full = "Downloaded backend file failed binary preflight for '{dir}/extras/notes.txt ': backend payload path "
                 "contains a component that is unsafe on Windows"},
        {.what = "a 3-byte plugin", .before_signing = [](PackFixture& p) { p.payload["ggml-cuda.so"] = "abc"; },
         .quick = "Downloaded backend file failed binary preflight for '{dir}/ggml-cuda.so': expected NativeLibrary magic "
                  "bytes but the file head was [61 62 63] (3 bytes read)",
         .full = "Downloaded backend file failed binary preflight for '{dir}/ggml-cuda.so': expected NativeLibrary magic "
                 "bytes but the file head was [61 62 63] (3 bytes read)"},
        {.what = "no backend.json", .on_disk = [](const fs::path& d) { fs::remove(d / "backend.json"); },
         .quick = "Could not read or write model pack file '{dir}/backend.json': No such file or directory (os error 2)",
         .full = "Could not read or write model pack file '{dir}/backend.json': No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        for (PackVerification mode : {PackVerification::Quick, PackVerification::Full}) {
            // Built anew for each row and mode, because the hooks modify it and would otherwise
            // leak into the next run.
            PackFixture p = sample_installed_pack();
            c.before_signing(p);
            sign_pack(p);
            // Taken before on_entry can overwrite the signed value, and from the listing itself,
            // so it is the "got" half of the mismatch message. Index 2 is the archive.
            const std::string tree = backend_tree_digest(materialized_entries_of(p, 2));
            c.on_entry(p.entry);
            // Built after on_entry so that the record follows the entry, and before on_record so
            // that only that hook can make them differ.
            InstalledBackend record = installed_record_of(p);
            c.on_record(record);
            vestral::testing::TempDir root;
            // The pack gets its own folder inside a fresh temporary one, so nothing left by an
            // earlier row counts as an extra file.
            const fs::path dir = root.path() / "pack";
            write_installed_pack(dir, p, record);
            c.on_disk(dir);
            std::string expected = with_pack_dir(mode == PackVerification::Quick ? c.quick : c.full, dir);
            // One replacement is enough, as no expected text holds the 6-character marker twice.
            if (auto at = expected.find("{tree}"); at != std::string::npos) expected.replace(at, 6, tree);
            EXPECT_EQ(install_verdict(dir, p.entry, mode), expected)
                << c.what << (mode == PackVerification::Quick ? " (quick)" : " (full)");
        }
    }
}

// Both refusals use the same entry with its unknown vendor. With a readable record the vendor is
// reported, with a broken one the parse error is, so the record is parsed before the vendor is
// judged.
TEST(InstallTree, RefusesAnUnknownVendorAndAnUnreadableRecord) {
    PackFixture p = sample_installed_pack();
    sign_pack(p);
    vestral::testing::TempDir root;
    write_installed_pack(root.path(), p, installed_record_of(p));
    // Changed only after the record was written, so the file on disk still names the known vendor.
    p.entry.vendor = BackendVendor::Unrecognized;
    EXPECT_EQ(install_verdict(root.path(), p.entry, PackVerification::Quick),
              "Invalid catalog pull target 'backend.vendor': backend pack vendor is not recognized by this build");
    // The vendor name is a folder level of the pack path, so no path can be formed without it and
    // the same text comes back.
    EXPECT_EQ(backend_pack_directory("/h/backends", p.entry).error().to_string(),
              "Invalid catalog pull target 'backend.vendor': backend pack vendor is not recognized by this build");
    const std::string written = json::to_text(installed_record_of(p));
    vestral::testing::write_bytes(root / "backend.json", written + " x");
    // The space stands at column size + 1 and the x at size + 2, which is where the parser stops.
    // Full mode makes no difference to a record that can't be read.
    EXPECT_EQ(install_verdict(root.path(), p.entry, PackVerification::Full),
              "Could not parse pull metadata '" + (root / "backend.json").string() +
                  "': trailing characters at line 1 column " + std::to_string(written.size() + 2));
}

TEST(InstallTree, PackFolderFromTheCatalogEntry) {
    PackFixture p = sample_installed_pack();
    sign_pack(p);
    // The levels below the root are vendor, version and artifact fingerprint, so two packs that
    // differ only in fingerprint get separate folders.
    EXPECT_EQ(backend_pack_directory("/h/backends", p.entry).value(),
              fs::path("/h/backends/cuda/1.0") / backend_artifact_fingerprint(p.entry));
    // Each has a part that is empty or a parent step, or a character with a meaning in paths: "x/"
    // ends in an empty part, "a//b" has one in the middle, and the backslash and the colon are
    // refused on every platform.
    for (const char* version : {"../x", "x/", "1:0", "", "a\\..\\b", "a//b"}) {
        EXPECT_EQ(check_backend_version_segment(version).error().to_string(),
                  std::string("Invalid catalog pull target 'backend.version': '") + version + "' is not a safe path segment")
            << version;
    }
    // A single forward slash between two sound parts is allowed, so a version may span two folder
    // levels.
    EXPECT_TRUE(check_backend_version_segment("1.0/beta"));
    EXPECT_TRUE(check_backend_version_segment("1.2.3"));
}

TEST(InstallTree, PayloadPathsStayBelowThePackAndArePortableUtf8) {
    // The result is relative to the pack and keeps forward slashes, the form in which the record
    // lists its paths.
    EXPECT_EQ(payload_relative_path("/p/pack", "/p/pack/lib/x.so").value(), "lib/x.so");
    // One row for each rule: below the pack folder, valid UTF-8, usable on Windows. CON is a
    // reserved device name there even with an extension, so "con.dll" is refused although the path
    // is fine elsewhere.
    struct Row {
        const char* path;
        std::string cause;
    } rows[] = {
        {"/p/other/x.so", "payload path escaped its content object"},
        {"/p/pack/lib/\xff.so", "payload path is not UTF-8"},
        {"/p/pack/con.dll", "backend payload path contains a component that is unsafe on Windows"},
    };
    for (const auto& row : rows) {
        // The message quotes the path as it was passed in, including the invalid byte.
        EXPECT_EQ(payload_relative_path("/p/pack", row.path).error().to_string(),
                  "Downloaded backend file failed binary preflight for '" + std::string(row.path) + "': " + row.cause)
            << row.path;
    }
}

TEST(InstallTree, NativeLibraryNames) {
    // The extension is matched without regard to case, and after ".so" any number of numeric parts
    // may follow, as in "libz.so.1.2.13".
    for (const char* name : {"a.dll", "x/A.DLL", "lib.so", "m.dylib", "libcudart.so.12", "libz.so.1.2.13"}) {
        EXPECT_TRUE(names_native_library(name)) << name;
    }
    // Near misses: nothing before ".so", no dot at all, another extension at the end, an empty
    // version part, a version part with a letter, and a folder that looks like a library while the
    // file in it does not. Only the last path component counts.
    for (const char* name : {".so", "dll", "x.dll.txt", "readme.so.txt", "lib.so.", "lib.so.1a", "dir.so/readme"}) {
        EXPECT_FALSE(names_native_library(name)) << name;
    }
}

}  // namespace
}  // namespace vestral::backend
