// Hostile checkpoint folders: each mutation of a valid CTC folder is refused by the local import
// with the importer's reason, leaves the store as it was, and peaks at a heap the folder's bytes
// bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "checkpoint_folder.h"
#include "heap_meter.h"
#include "pack_import/local_path_import.h"

namespace vestral::models::parakeet {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The safetensors file with its header text edited by `edit` and its length prefix set to match.
void edit_header(const fs::path& file, const std::function<void(std::string&)>& edit) {
    // A safetensors file is an 8-byte little-endian length, that many bytes of JSON, then the
    // tensor data. The length is copied straight into an integer, which relies on a little-endian
    // host.
    const std::string bytes = testing::read_bytes(file);
    std::uint64_t length = 0;
    std::memcpy(&length, bytes.data(), 8);
    std::string header = bytes.substr(8, length);
    edit(header);
    std::string prefix(8, '\0');
    // The length is taken again after the edit, so an edit may grow or shrink the header freely.
    // The data offsets count from the end of the header, so the untouched entries still point at
    // their own bytes.
    const std::uint64_t n = header.size();
    std::memcpy(prefix.data(), &n, 8);
    testing::write_bytes(file, prefix + header + bytes.substr(8 + length));
}

// The header entry of tensor `name`, from its quoted name to its closing brace.
std::string entry_of(const std::string& header, std::string_view name) {
    // Matching the closing quote, colon and brace along with the name keeps a longer name that
    // starts the same from being found. The entry ends at the first closing brace, which holds as
    // long as an entry has no nested object.
    const auto at = header.find(fmt::format("\"{}\":{{", name));
    EXPECT_NE(at, std::string::npos) << name;
    return header.substr(at, header.find('}', at) + 1 - at);
}

// The CTC head's bias entry rewritten by `edit`.
std::function<void(const fs::path&)> bias_entry(std::function<std::string(std::string)> edit) {
    // `edit` is captured by value because the returned function runs long after this call has
    // ended. The inner lambda can capture by reference, since edit_header calls it before
    // returning.
    return [edit](const fs::path& folder) {
        edit_header(folder / "model.safetensors", [&](std::string& header) {
            const std::string entry = entry_of(header, "ctc_head.bias");
            header.replace(header.find(entry), entry.size(), edit(entry));
        });
    };
}

// Only the first occurrence is replaced. A pattern that is not there fails the test, because the
// text would otherwise stay valid and the case would no longer test its mutation.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The text becomes the whole file, in place of the one write_folder made. Both strings are
// captured by value, as the mutation table outlives the arguments.
std::function<void(const fs::path&)> file_text(std::string file, std::string text) {
    return [file, text](const fs::path& folder) { testing::write_bytes(folder / file, text); };
}

// Every file under `dir` with its size: what the store holds.
std::map<std::string, std::uintmax_t> store_files(const fs::path& dir) {
    // Directories are listed with size 0, so an empty directory left behind by a refused import
    // shows up as a difference too. Contents are not compared, only paths and sizes.
    std::map<std::string, std::uintmax_t> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        files[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return files;
}

// Counts the files directly in the folder; it does not descend into subdirectories.
std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
    return total;
}

// One way to spoil a folder: `apply` receives a freshly written valid folder and changes it in
// place, and `expected` is searched for anywhere in the error message.
struct Mutation {
    std::string name;
    std::function<void(const fs::path&)> apply;
    std::string expected;  // a part of the refusal
};

TEST(ParakeetHostileFolder, EachMutationIsRefusedWithItsReasonAndTheStoreKeepsItsPacks) {
    testing::TempDir dir;
    const Goldens goldens = encoder_goldens("encoder_ctc.bin");
    const fs::path models = dir / "models";
    write_folder(dir / "valid", goldens, ctc_config());
    // Importing the unspoiled folder first proves that the base is valid, so each later refusal
    // comes from its mutation. It also puts a pack in the store, so that losing an existing pack
    // would be seen as well as gaining one.
    ASSERT_TRUE(pack_import::import_local_path_into_store(models, dir / "valid"));
    const auto stored = store_files(models);

    // The brackets balance, so the value is well-formed JSON and only its depth of 100,000 can be
    // refused. A parser that recursed without a limit would risk running out of stack here.
    const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string huge_token = std::string(17u << 20, 'x');
    // The bias holds 33 floats, 132 bytes. Its entry is spoiled so that shape, type and offsets
    // disagree: F16 would need only 66 bytes, and 4294967296 is 2^32, so three such dims multiply
    // to 2^96, which wraps to 0 in 64 bits and could pass for an empty tensor if the product were
    // not checked. The offset case appends six zeros to the number before the closing bracket,
    // making the end a million times larger.
    const std::vector<Mutation> mutations = {
        {"huge dim", bias_entry([](std::string e) { return replaced(e, "\"shape\":[33]", "\"shape\":[4294967296]"); }), "ctc_head.bias"},
        {"zero dim", bias_entry([](std::string e) { return replaced(e, "\"shape\":[33]", "\"shape\":[0]"); }), "ctc_head.bias"},
        {"dims whose product overflows",
         bias_entry([](std::string e) { return replaced(e, "\"shape\":[33]", "\"shape\":[4294967296,4294967296,4294967296]"); }), "ctc_head.bias"},
        {"offset past the end", bias_entry([](std::string e) { return replaced(e, "]}", "000000]}"); }), "ctc_head.bias"},
        {"unknown dtype", bias_entry([](std::string e) { return replaced(e, "\"F32\"", "\"Q9\""); }), "ctc_head.bias"},
        {"narrower dtype", bias_entry([](std::string e) { return replaced(e, "\"F32\"", "\"F16\""); }), "ctc_head.bias"},
        {"duplicate tensor name", bias_entry([](std::string e) { return e + "," + e; }), "ctc_head.bias"},
        {"header length past the end",
         [](const fs::path& folder) {
             std::string bytes = testing::read_bytes(folder / "model.safetensors");
             // 2^62 lies far beyond the file, yet adding the 8 prefix bytes to it does not wrap a
             // 64-bit sum, so the value stays huge in any such arithmetic.
             const std::uint64_t huge = std::uint64_t{1} << 62;
             std::memcpy(bytes.data(), &huge, 8);
             testing::write_bytes(folder / "model.safetensors", bytes);
         },
         "header"},
        {"truncated weights",
         [](const fs::path& folder) {
             // One missing byte leaves the header intact and readable; only the tensor stored last
             // now ends one byte past the data.
             const std::string bytes = testing::read_bytes(folder / "model.safetensors");
             testing::write_bytes(folder / "model.safetensors", bytes.substr(0, bytes.size() - 1));
         },
         "exceeds data section length"},
        {"a string where a count belongs", file_text("config.json", replaced(ctc_config(), "\"hidden_size\":32", "\"hidden_size\":\"32\"")),
         "invalid type: string \"32\", expected u64"},
        {"negative vocabulary size", file_text("config.json", replaced(ctc_config(), "\"vocab_size\":33", "\"vocab_size\":-1")), "invalid value: integer `-1`, expected u64"},
        {"huge vocabulary size", file_text("config.json", replaced(ctc_config(), "\"vocab_size\":33", "\"vocab_size\":1e30")), "expected u64"},
        {"deep nesting", file_text("config.json", replaced(ctc_config(), "\"dropout\":0.1", "\"dropout\":" + nested)), "recursion limit exceeded"},
        {"deep nesting where the model type is read", file_text("config.json", "{\"model_type\":" + nested + "}"), "recursion limit exceeded"},
        {"huge token id", file_text("tokenizer.json", replaced(tokenizer_json(), "\"<blk>\":32", "\"<blk>\":1099511627776")), "tokenizer"},
        // Refused before any tensor is converted: the bias, converted first, would be refused for
        // its NaN in its own words.
        {"a pack name too long for GGUF",
         [](const fs::path& folder) {
             const fs::path file = folder / "model.safetensors";
             const std::string bytes = testing::read_bytes(file);
             std::uint64_t length = 0;
             std::memcpy(&length, bytes.data(), 8);
             std::string data = bytes.substr(8 + length);
             const std::string bias = entry_of(bytes.substr(8, length), "ctc_head.bias");
             // The text `"data_offsets":[` is 16 characters long, so the number parsed is the
             // start offset, and stoull stops at the comma after it. The offset counts from the
             // data section, which is why the NaN below goes into `data` and not into `bytes`.
             const std::size_t bias_start = std::stoull(bias.substr(bias.find("\"data_offsets\":[") + 16));
             const float nan = std::numeric_limits<float>::quiet_NaN();
             std::memcpy(data.data() + bias_start, &nan, sizeof nan);
             // In the pack, `encoder.subsampling.` becomes the 8 characters `enc.sub.`, and with
             // 56 more the name has 64, one over the limit. The entry claims a single F32, the 4
             // bytes just past the present data, and ends in a comma because other entries follow
             // it.
             const std::string entry = fmt::format(R"("encoder.subsampling.{}":{{"dtype":"F32","shape":[1],"data_offsets":[{},{}]}},)",
                                                   std::string(56, 'x'), data.size(), data.size() + 4);
             // The four bytes for the new tensor must be in the file along with its entry, or the
             // offsets would be refused instead of the name. edit_header then reads the file back
             // and corrects the length prefix.
             testing::write_bytes(file, bytes.substr(0, 8 + length) + data + std::string(4, '\0'));
             // Position 1 is just after the opening brace of the header.
             edit_header(file, [&](std::string& header) { header.insert(1, entry); });
         },
         "gguf tensor name 'enc.sub." + std::string(56, 'x') + "' is 64 bytes long; a GGUF tensor name holds at most 63 bytes"},
        {"a token past the pack's string bound", file_text("tokenizer.json", replaced(tokenizer_json(), "\"<blk>\"", "\"" + huge_token + "\"")),
         "exceeds supported bounds"},
    };
    for (const auto& m : mutations) {
        SCOPED_TRACE(m.name);
        const fs::path folder = dir / "hostile";
        // The folder is rebuilt for each case, so mutations never add up and no extra file
        // survives from the case before.
        fs::remove_all(folder);
        write_folder(folder, goldens, ctc_config());
        m.apply(folder);
        // Nothing read from the folder may hold more than a few copies of it.
        const std::size_t bound = 8 * folder_bytes(folder) + (16u << 20);
        // The peak is pulled down to what is live now, so that the earlier cases' peaks do not
        // count. The difference taken after the import is then the most that this import held at
        // once above the starting level.
        testing::peak_heap_bytes = testing::live_heap_bytes.load();
        const std::size_t before = testing::live_heap_bytes;
        auto imported = pack_import::import_local_path_into_store(models, folder);
        const std::size_t peak = testing::peak_heap_bytes - before;
        // A successful import has no error to read, so the test must stop here instead of going on
        // to the checks below.
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, pack_import::LocalPathImportError::Kind::BadInput);
        EXPECT_NE(imported.error().message.find(m.expected), std::string::npos) << imported.error().message;
        // The bound grows with the mutated folder: with the 17 MiB token it is at least 8 * 17 +
        // 16 = 152 MiB, while for a small folder the fixed 16 MiB makes up most of it. A buffer
        // sized by a claimed dim or header length instead of by the bytes present would break it.
        EXPECT_LE(peak, bound);
        EXPECT_EQ(store_files(models), stored);
    }
}

// A config.json that is a pipe, beside the vocab.json some importers look for first, is refused as
// no regular file; read as a stream it would block until a writer came.
TEST(ParakeetHostileFolder, AConfigThatIsAPipeIsRefusedWithoutBlocking) {
    testing::TempDir dir;
    const fs::path folder = dir / "piped";
    write_folder(folder, encoder_goldens("encoder_ctc.bin"), ctc_config());
    testing::write_bytes(folder / "vocab.json", "{}");
    const fs::path pipe = folder / "config.json";
    // mkfifo fails on a path that exists, so the regular file has to go first.
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The import runs on its own thread so that this one can time it. It captures locals by
    // reference, which holds because the result is collected before they go out of scope.
    auto imported = std::async(std::launch::async, [&] { return pack_import::import_local_path_into_store(dir / "models", folder); });
    // Generous: only so that a blocked read fails the test; a writer that opens and closes the
    // pipe then ends each read that blocks.
    const bool finished = imported.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Opening a pipe for reading waits for a writer. The non-blocking open here succeeds only
    // while a reader has the pipe open or is waiting to open it, and otherwise fails at once,
    // hence the check for a valid descriptor. It is repeated because an importer may open the file
    // more than once. Without this loop, a blocked import would hang the test in get().
    while (imported.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
    }
    // Checked only after the loop, so the import thread has ended by then even when the check
    // fails.
    EXPECT_TRUE(finished);
    const auto result = imported.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, pack_import::LocalPathImportError::Kind::BadInput);
    EXPECT_NE(result.error().message.find("config.json"), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace vestral::models::parakeet
