// POST /v1/models/local/import against the in-process kernel: a checkpoint folder becomes an
// installed pack, refusals leave the store as it was, a kill between object and reference
// leaves no reference, and the next import clears staged packs of killed kernels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>

#include "common/unique_fd.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "heap_meter.h"
#include "kernel_fixture.h"
#include "model_store/selection_lock.h"
#include "model_store/store_listing.h"
#include "pack_import/dead_writer_files.h"
#include "pack_import/local_path_import.h"
#include "pack_import/source_file_copy.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "refused_moves.h"
#include "small_disk.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;
using vestral::testing::RefusedLinks;
using vestral::testing::RefusedNoReplaceMoves;
using vestral::testing::SmallDisk;
using vestral::testing::TempDir;

KernelState import_state_for(const fs::path& home) {
    KernelState state;
    state.options.backend = "native";
    state.pid = 4242;
    state.home = home;
    return state;
}

fs::path tiny_whisper() {
    auto found = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_TEST_SOURCE_DIR);
    if (!found) ADD_FAILURE() << "tiny-whisper fixture not found in a shared/fixtures folder above " << VESTRAL_TEST_SOURCE_DIR;
    return found.value_or(fs::path{});
}

// `fields`: further members of the body, each written `"key":value`.
RawReply import_path(uint16_t port, const fs::path& path, const std::string& fields = {}) {
    std::string body = "{\"path\":\"" + path.string() + "\"" + (fields.empty() ? "" : "," + fields) + "}";
    return send_plain(port, {"POST", "/v1/models/local/import", std::nullopt, std::nullopt, std::nullopt, body});
}

// Every entry under the models folder, so a refusal can be shown to leave nothing behind.
std::vector<fs::path> store_entries(const fs::path& models) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// A copy of the fixture folder, named `name`, whose config differs in one value.
fs::path changed_copy(const fs::path& dir, const std::string& name) {
    const fs::path other = dir / name;
    fs::create_directories(other);
    for (const auto& entry : fs::directory_iterator(tiny_whisper())) {
        if (entry.is_regular_file()) fs::copy_file(entry.path(), other / entry.path().filename());
    }
    auto text = vestral::testing::read_bytes(other / "config.json");
    text.replace(text.find("\"decoder_attention_heads\": 4"), 28, "\"decoder_attention_heads\": 2");
    fs::permissions(other / "config.json", fs::perms::owner_write, fs::perm_options::add);
    vestral::testing::write_bytes(other / "config.json", text);
    return other;
}

TEST(KernelLocalImport, InstallsACheckpointFolderOnceAndListsIt) {
    TempDir dir;
    const fs::path home = dir / "home";
    RunningKernel kernel(import_state_for(home));
    RawReply first = import_path(kernel.port(), tiny_whisper());
    ASSERT_EQ(first.status, 200u) << first.body;
    auto reply = json::parse(first.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->find("object")->as_string(), "model.local_import");
    const json::Value& installed = *reply->find("installed");
    // Without a model id the folder's name and the pack's digest make one, which the answer says.
    const std::string id = "tiny-whisper-" + installed.find("sha256")->as_string()->substr(0, 8);
    EXPECT_EQ(*installed.find("model_id")->as_string(), id);
    EXPECT_EQ(*installed.find("display_name")->as_string(), "tiny-whisper");
    EXPECT_EQ(*reply->find("model_id")->as_string(), id);
    EXPECT_EQ(*reply->find("model_id_origin")->as_string(), "derived");
    EXPECT_EQ(*installed.find("quant")->as_string(), "f16");
    EXPECT_EQ(*installed.find("pull")->as_string(), id + ":f16");
    EXPECT_EQ(*installed.find("source")->as_string(), "local:tiny-whisper");

    auto listing = model_store::list_installed_packs(home);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->issues.empty());
    ASSERT_EQ(listing->packs.size(), 1u);
    EXPECT_EQ(listing->packs[0].sha256, *installed.find("sha256")->as_string());
    auto local = json::parse(send_plain(kernel.port(), {"GET", "/v1/models/local"}).body);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->find("data")->as_array()->size(), 1u);

    // The same content again answers the stored record.
    RawReply second = import_path(kernel.port(), tiny_whisper());
    ASSERT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(json::parse(second.body)->find("installed")->find("installed_at_unix_seconds")->as_number()->u64(),
              installed.find("installed_at_unix_seconds")->as_number()->u64());
    EXPECT_EQ(model_store::list_installed_packs(home)->packs.size(), 1u);

    // Other content in a folder of the same name is a model of its own; asked for under the
    // first one's id, it is refused.
    const fs::path other = changed_copy(dir.path(), "tiny-whisper");
    RawReply conflict = import_path(kernel.port(), other, "\"model_id\":\"" + id + "\"");
    EXPECT_EQ(conflict.status, 409u) << conflict.body;
    RawReply beside = import_path(kernel.port(), other);
    ASSERT_EQ(beside.status, 200u) << beside.body;
    const std::string other_id = *json::parse(beside.body)->find("model_id")->as_string();
    EXPECT_NE(other_id, id);
    EXPECT_EQ(other_id.rfind("tiny-whisper-", 0), 0u) << other_id;
    EXPECT_EQ(model_store::list_installed_packs(home)->packs.size(), 2u);
}

TEST(KernelLocalImport, AFolderTakesTheModelIdAndDisplayNameItIsGiven) {
    TempDir dir;
    const fs::path home = dir / "home";
    RunningKernel kernel(import_state_for(home));
    RawReply named = import_path(kernel.port(), changed_copy(dir.path(), "checkpoint"), R"("model_id":"my-whisper","display_name":"My Whisper")");
    ASSERT_EQ(named.status, 200u) << named.body;
    auto reply = json::parse(named.body);
    ASSERT_TRUE(reply);
    const json::Value& installed = *reply->find("installed");
    EXPECT_EQ(*reply->find("model_id")->as_string(), "my-whisper");
    EXPECT_EQ(*reply->find("model_id_origin")->as_string(), "requested");
    EXPECT_EQ(*installed.find("model_id")->as_string(), "my-whisper");
    EXPECT_EQ(*installed.find("display_name")->as_string(), "My Whisper");
    EXPECT_EQ(*installed.find("pull")->as_string(), "my-whisper:f16");
    EXPECT_EQ(*installed.find("source")->as_string(), "local:checkpoint");
    // The pack names the id too, so importing the installed file keeps it.
    RawReply again = import_path(kernel.port(), *installed.find("path")->as_string());
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(*json::parse(again.body)->find("model_id")->as_string(), "my-whisper");
    EXPECT_EQ(*json::parse(again.body)->find("model_id_origin")->as_string(), "pack");
}

// The id made from a folder's name names a folder of the store too: from the longest name a
// folder may have, it still fits one, and the pack is listed.
TEST(KernelLocalImport, AFolderWithTheLongestNameGetsAnIdTheStoreCanHold) {
    TempDir dir;
    const fs::path home = dir / "home";
    RunningKernel kernel(import_state_for(home));
    const std::string name(255, 'w');
    RawReply reply = import_path(kernel.port(), changed_copy(dir.path(), name));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string id = *json::parse(reply.body)->find("model_id")->as_string();
    EXPECT_LE(id.size(), 255u);
    EXPECT_EQ(id.rfind("wwww", 0), 0u) << id;
    auto listing = model_store::list_installed_packs(home);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->packs.size(), 1u);
    EXPECT_EQ(listing->packs[0].model_id, id);
    EXPECT_EQ(listing->packs[0].display_name, name);
}

TEST(KernelLocalImport, RefusalsLeaveTheStoreUnchanged) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path models = home / "models";
    fs::create_directories(models);
    vestral::testing::write_bytes(dir / "not-a-pack.vstr", "GGUF but not really");
    fs::create_symlink(tiny_whisper(), dir / "link");
    fs::create_directories(dir / "broken");
    vestral::testing::write_bytes(dir / "broken" / "config.json", "{\"model_type\": ");
    fs::create_directories(dir / "llama");
    vestral::testing::write_bytes(dir / "llama" / "config.json", "{\"model_type\": \"llama\"}");
    // A million decoder layers over one tensor: refused from the metadata, before the family's check.
    ggml_runtime::PackMetadataMap million;
    ggml_runtime::put_pack_metadata_string(million, "vestral.package.version", "1");
    ggml_runtime::put_pack_metadata_string(million, "vestral.model.architecture", "whisper-encoder-decoder");
    ggml_runtime::put_pack_metadata_decimal(million, "whisper.decoder.block_count", 1'000'000);
    static const std::vector<unsigned char> payload(16, 0);
    const ggml_runtime::GgufPackTensor tensor{"t.weight", {4}, payload, ggml_runtime::GgufPackTensorType::F32};
    ASSERT_TRUE(ggml_runtime::write_gguf_pack(dir / "million-layers.vstr", million, std::span(&tensor, 1)));
    // A pack whose own model id holds '/': its reference would lie where the listing never looks.
    {
        TempDir scratch;
        auto made = pack_import::import_local_path_into_store(scratch.path(), tiny_whisper(), {.model_id = "org-model"});
        ASSERT_TRUE(made) << made.error().message;
        std::string bytes = vestral::testing::read_bytes(made->installed.path);
        for (size_t at = bytes.find("org-model"); at != std::string::npos; at = bytes.find("org-model", at)) bytes[at + 3] = '/';
        vestral::testing::write_bytes(dir / "nested-id.vstr", bytes);
    }
    RunningKernel kernel(import_state_for(home));
    const auto before = store_entries(models);
    struct Case {
        fs::path path;
        std::string text;
        std::string fields = {};
    };
    const Case cases[] = {
        {tiny_whisper(), "model id must not be empty", R"("model_id":"")"},
        {tiny_whisper(), "model id 'a/b' must be a single name, without '/'", R"("model_id":"a/b")"},
        {tiny_whisper(), "model id must be a portable relative path", R"("model_id":"a:b")"},
        {tiny_whisper(), "model id", R"("model_id":"../up")"},
        {tiny_whisper(), "must be at most 255 bytes long", R"("model_id":")" + std::string(256, 'i') + "\""},
        {tiny_whisper(), "must not take the form of a temporary file's name", R"("model_id":".vestral-ffff-1-1.tmp")"},
        {tiny_whisper(), "display_name must not be empty", R"("display_name":"")"},
        {dir / "missing", "does not exist"},
        {fs::relative(tiny_whisper()), "must be absolute"},
        // The file system would read only the part before the NUL: another file than the one named.
        {fs::path(tiny_whisper().string() + "\\u0000.other"), "must not contain a NUL character"},
        // Refused in the words of the file named, not of the store's copy of it.
        {dir / "not-a-pack.vstr", "failed for '" + (dir / "not-a-pack.vstr").string() + "'"},
        {dir / "link", "is a symbolic link"},
        {dir / "broken", "EOF while parsing a value"},
        {dir / "llama", "no importer for model_type 'llama' yet"},
        {dir / "million-layers.vstr", "pack metadata 'whisper.decoder.block_count' declares 1000000 layers, more than the 1 tensors"},
        {dir / "nested-id.vstr", "model id 'org/model' must be a single name, without '/'"},
    };
    for (const auto& c : cases) {
        RawReply reply = import_path(kernel.port(), c.path, c.fields);
        EXPECT_EQ(reply.status, 400u) << c.path << ": " << reply.body;
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
        EXPECT_EQ(store_entries(models), before) << c.path;
    }
}

TEST(KernelLocalImport, APackLargerThanTheFreeSpaceIsRefusedBeforeAnyCopy) {
    TempDir dir;
    const fs::path home = dir / "home";
    RunningKernel kernel(import_state_for(home));
    ASSERT_EQ(import_path(kernel.port(), tiny_whisper()).status, 200u);
    auto listing = model_store::list_installed_packs(home);
    ASSERT_TRUE(listing && listing->packs.size() == 1u);
    // The installed pack again, made sparse past the free space of the store's disk.
    const fs::path big = dir / "big.vstr";
    fs::copy_file(listing->packs[0].path, big);
    fs::permissions(big, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(big, fs::space(home / "models").available + (std::uintmax_t{1} << 40));
    const auto before = store_entries(home / "models");
    RawReply reply = import_path(kernel.port(), big);
    EXPECT_EQ(reply.status, 507u) << reply.body;
    EXPECT_NE(reply.body.find("Insufficient free disk space under"), std::string::npos) << reply.body;
    EXPECT_EQ(store_entries(home / "models"), before);
}

// A disk that fills while a folder is converted is no fault of the request's: the store's answer
// to a full disk, with the system's reason, and nothing of the conversion left behind.
TEST(KernelLocalImport, ADiskThatFillsDuringAConversionIsInsufficientStorage) {
    vestral::testing::with_own_mounts([] {
        TempDir dir;
        const fs::path home = dir / "home";
        // Far less room than the converted pack needs.
        SmallDisk disk(home, "size=1m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        RunningKernel kernel(import_state_for(home));
        RawReply reply = import_path(kernel.port(), tiny_whisper());
        EXPECT_EQ(reply.status, 507u) << reply.body;
        EXPECT_NE(reply.body.find("Insufficient free disk space under '" + (home / "models").string() + "'"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(std::strerror(ENOSPC)), std::string::npos) << reply.body;
        EXPECT_EQ(store_entries(home / "models"), std::vector<fs::path>{});
    });
}

// A disk whose last inodes go while the models folder is made, while a pack file is copied in,
// while the store's selection lock is made, or while the store's reference is written, answers as
// a full disk does, naming the folder that filled, and keeps no reference.
TEST(KernelLocalImport, ADiskThatFillsDuringAPackImportIsInsufficientStorage) {
    vestral::testing::with_own_mounts([] {
        TempDir dir;
        const fs::path pack = dir / "tiny.vstr";
        {
            RunningKernel source(import_state_for(dir / "source"));
            ASSERT_EQ(import_path(source.port(), tiny_whisper()).status, 200u);
            auto listing = model_store::list_installed_packs(dir / "source");
            ASSERT_TRUE(listing && listing->packs.size() == 1u);
            fs::copy_file(listing->packs[0].path, pack);
        }
        struct Case {
            const char* road;
            unsigned spare_inodes;  // what the import may still create before the disk is full
            const char* filled;     // the folder the answer names, under the home
            bool models_made = true;
        };
        for (const Case c : {Case{"models folder", 0, "models", false}, Case{"copy", 0, "models"}, Case{"selection lock", 1, ""},
                             Case{"reference", 7, "models"}}) {
            const fs::path home = dir / c.road;
            SmallDisk disk(home, "size=64m");
            ASSERT_TRUE(disk.mounted) << std::strerror(errno);
            if (c.models_made) fs::create_directories(home / "models");
            RunningKernel kernel(import_state_for(home));
            ASSERT_TRUE(disk.leave_inodes(c.spare_inodes)) << std::strerror(errno);
            RawReply reply = import_path(kernel.port(), pack);
            EXPECT_EQ(reply.status, 507u) << c.road << ": " << reply.body;
            const fs::path filled = *c.filled ? home / c.filled : home;
            EXPECT_NE(reply.body.find("Insufficient free disk space under '" + filled.string() + "'"), std::string::npos) << reply.body;
            EXPECT_NE(reply.body.find(std::strerror(ENOSPC)), std::string::npos) << reply.body;
            auto listing = model_store::list_installed_packs(home);
            ASSERT_TRUE(listing) << c.road;
            EXPECT_TRUE(listing->packs.empty()) << c.road;
        }
    });
}

// A converted pack that cannot be linked into place is no fault of the request's: the machine's
// (500), or a full disk's (507), with the system's reason, and nothing of it stays.
TEST(KernelLocalImport, APackThatCannotBeLinkedIntoPlaceIsTheMachinesFailure) {
    struct Case {
        int error;
        unsigned status;
    };
    for (const Case c : {Case{EIO, 500u}, Case{ENOSPC, 507u}}) {
        SCOPED_TRACE(std::strerror(c.error));
        TempDir dir;
        const fs::path home = dir / "home";
        RunningKernel kernel(import_state_for(home));
        RawReply reply;
        {
            RefusedLinks refused(c.error);
            reply = import_path(kernel.port(), tiny_whisper());
        }
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_NE(reply.body.find("could not commit imported pack"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(std::strerror(c.error)), std::string::npos) << reply.body;
        EXPECT_EQ(store_entries(home / "models"), std::vector<fs::path>{});
    }
}

// A models folder on a disk without hard links (FAT, exFAT) takes a folder import all the same,
// and keeps nothing of it but the stored pack; so does one that cannot rename without replacing
// either (FUSE ones, older network mounts; 0: it can).
TEST(KernelLocalImport, AFolderIsImportedOnADiskWithoutLinks) {
    for (const int move_refusal : {0, EINVAL}) {
        SCOPED_TRACE(move_refusal);
        TempDir dir;
        const fs::path home = dir / "home";
        RunningKernel kernel(import_state_for(home));
        RawReply reply;
        {
            RefusedLinks refused(EPERM);
            RefusedNoReplaceMoves moves_refused(move_refusal);
            reply = import_path(kernel.port(), tiny_whisper());
        }
        ASSERT_EQ(reply.status, 200u) << reply.body;
        auto listing = model_store::list_installed_packs(home);
        ASSERT_TRUE(listing);
        EXPECT_TRUE(listing->issues.empty());
        ASSERT_EQ(listing->packs.size(), 1u);
        EXPECT_EQ(listing->packs[0].sha256, *json::parse(reply.body)->find("installed")->find("sha256")->as_string());
        for (const fs::path& entry : store_entries(home / "models")) {
            EXPECT_FALSE(pack_import::temporary_file_writer_pid(entry.filename().string())) << entry;
        }
    }
}

// The user's pack file is only read, by the copy into the store, and never mapped where it lies:
// a mapped page the file system cannot back (cut off by another program meanwhile, or a hole on a
// full disk, as here) would end the kernel with SIGBUS.
TEST(KernelLocalImport, APackFileIsCheckedWithoutMappingIt) {
    vestral::testing::with_own_mounts([] {
        TempDir dir;
        SmallDisk disk(dir / "small", "size=1m");
        ASSERT_TRUE(disk.mounted) << std::strerror(errno);
        const fs::path source = disk.at / "holed.vstr";
        ggml_runtime::PackMetadataMap metadata;
        metadata["pad"] = {std::vector<std::uint32_t>(4096, 0)};
        static const std::vector<unsigned char> payload(16, 0);
        const ggml_runtime::GgufPackTensor tensor{"t.weight", {4}, payload, ggml_runtime::GgufPackTensorType::F32};
        ASSERT_TRUE(ggml_runtime::write_gguf_pack(source, metadata, std::span(&tensor, 1)));
        // Two pages of the header's zeros become a hole; then the disk is filled.
        const std::string bytes = vestral::testing::read_bytes(source);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t zeros = bytes.find(std::string(3 * page, '\0'));
        ASSERT_NE(zeros, std::string::npos);
        const std::size_t hole = (zeros + page - 1) / page * page;
        {
            UniqueFd fd(::open(source.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(hole), static_cast<off_t>(2 * page)), 0)
                << std::strerror(errno);
            UniqueFd filler(::open((disk.at / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string block(page, 'x');
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
        }
        auto imported = pack_import::import_local_path_into_store(dir / "models", source);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().message, "'" + source.string() + "' is not a model pack of a known architecture");
    });
}

// Another program may change the user's file while it is copied into the store: a copy of a file
// cut short, grown or rewritten since it was opened is refused, not checked as a pack.
TEST(KernelLocalImport, AFileChangedDuringItsCopyIsRefused) {
    TempDir dir;
    const fs::path source = dir / "pack.vstr";
    const std::string bytes(3 * 4096 + 7, 'p');
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"unchanged", [] {}},
        {"cut short", [&] { ASSERT_EQ(::truncate(source.c_str(), 4096), 0); }},
        {"grown", [&] { vestral::testing::write_bytes(source, bytes + "more"); }},
        {"rewritten in place", [&] {
             UniqueFd fd(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(::pwrite(fd.get(), "q", 1, 0), 1);
             const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
             ASSERT_EQ(::futimens(fd.get(), times), 0);
         }},
    };
    for (const auto& c : cases) {
        vestral::testing::write_bytes(source, bytes);
        const fs::path copy = dir / "copy.vstr";
        fs::remove(copy);
        auto opened = pack_import::open_copy_source(source);
        ASSERT_TRUE(opened) << opened.error().to_string();
        c.change();
        auto copied = pack_import::copy_to_private_file(*opened, copy);
        if (std::string_view(c.what) == "unchanged") {
            ASSERT_TRUE(copied) << copied.error().io.to_string();
            EXPECT_EQ(vestral::testing::read_bytes(copy), bytes);
        } else {
            ASSERT_FALSE(copied) << c.what;
            EXPECT_TRUE(copied.error().changed) << c.what;
        }
    }
}

// A folder's weights are decoded a chunk at a time into the pack's bytes and written from them:
// beyond the pack it makes, an import holds less than one more copy of its largest tensor (the
// fixture's f32 token embedding: 40 MB read, 20 MB as the pack's f16).
TEST(KernelLocalImport, AFolderImportHoldsLittleBeyondItsPack) {
    TempDir dir;
    constexpr std::size_t kLargestPackTensor = std::size_t{51865} * 192 * 2;
    vestral::testing::peak_heap_bytes = vestral::testing::live_heap_bytes.load();
    const std::size_t before = vestral::testing::live_heap_bytes;
    auto imported = pack_import::import_local_path_into_store(dir / "models", tiny_whisper());
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_LT(vestral::testing::peak_heap_bytes - before, fs::file_size(imported->installed.path) + kLargestPackTensor);
}

// A pack file others may write is copied into the store as its user's alone: nobody else can
// change the pack once it was checked.
TEST(KernelLocalImport, ThePackCopyIsPrivateWhateverTheSourcesMode) {
    TempDir dir;
    const fs::path file = dir / "shared.vstr";
    {
        TempDir scratch;
        auto made = pack_import::import_local_path_into_store(scratch.path(), tiny_whisper());
        ASSERT_TRUE(made) << made.error().message;
        vestral::testing::write_bytes(file, vestral::testing::read_bytes(made->installed.path));
    }
    fs::permissions(file, fs::perms::all);
    auto imported = pack_import::import_local_path_into_store(dir / "models", file);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(fs::status(imported->installed.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(KernelLocalImport, AKillLeavesNoReferenceAndTheNextImportRecovers) {
    TempDir dir;
    const fs::path home = dir / "home";
    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ports[0]);
        ::setenv("VESTRAL_TEST_CRASH_BEFORE_STORE_REF", "1", 1);
        RunningKernel kernel(import_state_for(home));
        const uint16_t port = kernel.port();
        (void)!::write(ports[1], &port, sizeof port);
        ::pause();
        ::_exit(0);
    }
    ::close(ports[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ports[0]);
    RawReply reply = import_path(port, tiny_whisper());
    EXPECT_EQ(reply.status, 0u);
    int status = 0;
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(!fs::exists(home / "models" / "refs") || fs::is_empty(home / "models" / "refs"));
    auto listing = model_store::list_installed_packs(home);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->packs.empty());

    // A kill during conversion leaves the staged pack; only those of processes gone are cleared.
    const fs::path models = home / "models";
    const fs::path stale = models / (".local-import.vestral-write-" + std::to_string(child) + "-1.vstr");
    const fs::path live = models / (".local-import.vestral-write-" + std::to_string(::getppid()) + "-1.vstr");
    vestral::testing::write_bytes(stale, "partial");
    vestral::testing::write_bytes(live, "partial");
    RunningKernel kernel(import_state_for(home));
    RawReply again = import_path(kernel.port(), tiny_whisper());
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    listing = model_store::list_installed_packs(home);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->packs.size(), 1u);
}

// A removal holds the store's selection lock while it decides which content objects no pack
// names; an import hands its pack to the store under the same lock, never beside a removal.
TEST(KernelLocalImport, TheCommitWaitsForTheStoresSelectionLock) {
    TempDir dir;
    const fs::path home = dir / "home";
    RunningKernel kernel(import_state_for(home));
    auto lock = model_store::lock_default_selection(home);
    ASSERT_TRUE(lock);
    std::optional<model_store::DefaultSelectionLock> held(std::move(*lock));
    auto reply = std::async(std::launch::async, [&] { return import_path(kernel.port(), tiny_whisper()); });
    // Without the lock an import of the fixture ends well within this.
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    EXPECT_TRUE(model_store::list_installed_packs(home)->packs.empty());
    held.reset();
    RawReply done = reply.get();
    EXPECT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(model_store::list_installed_packs(home)->packs.size(), 1u);
}

}  // namespace
}  // namespace vestral::kernel
