// Checkpoint folders: safetensors shards, vocabularies and the imported pack commit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "pack_import/dead_writer_files.h"

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "common/half_float.h"
#include "gguf_fixtures.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "heap_meter.h"
#include "refused_moves.h"
#include "test_support.h"

namespace vestral::pack_import {
namespace {

using testing::RefusedLinks;
using testing::RefusedNoReplaceMoves;
using testing::TempDir;
using testing::write_bytes;

// One tensor as the test wants it written. Nothing checks that dtype, shape and payload agree, so
// the caller has to make them match, or leave them apart to provoke a refusal.
struct StTensor {
    std::string name;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::string payload;
};

// The layout is an 8-byte header length, the JSON header, then the payloads back to back. Offsets
// count from the start of the data section, not of the file: two payloads of 8192 bytes get
// [0,8192] and [8192,16384]. Names and dtypes go into the JSON unescaped, so they must hold no
// quotes or backslashes.
std::string safetensors_file(const std::vector<StTensor>& tensors, const std::string& extra = {}) {
    std::string header = "{" + extra;
    std::string data;
    for (const auto& t : tensors) {
        // Anything after the opening brace, be it the extra text or an earlier tensor, calls for a
        // comma. With neither, the header is one character long and the first entry follows
        // directly.
        if (header.size() > 1) header += ",";
        std::string shape;
        for (auto d : t.shape) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + shape + "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
                  std::to_string(data.size() + t.payload.size()) + "]}";
        data += t.payload;
    }
    header += "}";
    std::string out(8, '\0');
    const std::uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    return out + header + data;
}

template <class T>
std::string bytes_of(const std::vector<T>& v) {
    // Copies the elements as they lie in memory, so T has to be a plain number type; here it is
    // used with float and 16-bit integers.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Values quantized as an importer quantizes them: from a one-tensor F32 file.
std::expected<std::vector<unsigned char>, LocalSourceImportError> quantized_from_file(const TempDir& dir, std::string_view pack,
                                                                                     ggml_runtime::GgufPackTensorType type,
                                                                                     const std::vector<std::uint64_t>& dims,
                                                                                     const std::vector<float>& values) {
    // The file's shape is one flat dim with the number of values, whatever dims the caller asks
    // for. The file is therefore well formed even when the dims do not fit the values, and the
    // mismatch is first met by the quantizer.
    write_bytes(dir / "q.safetensors", safetensors_file({{"w", "F32", {values.size()}, bytes_of(values)}}));
    auto file = open_mapped_safetensors_at(dir / "q.safetensors");
    if (!file) return std::unexpected(file.error());
    return quantized_entry_bytes("dolphin", "w", pack, *file, *file->by_name().at("w"), type, dims);
}

// Reads an image held in memory, with no file behind it; the name passed serves the messages
// alone. Success becomes "ok", so one string comparison covers acceptance and each refusal.
std::string read_error(const std::string& image) {
    auto r = read_safetensors_tensors("m.safetensors", std::span(reinterpret_cast<const unsigned char*>(image.data()), image.size()));
    return r ? std::string("ok") : r.error().message;
}

// Puts a true length before a header written by hand and follows it with as many zero bytes as
// asked. The header text can then be wrong in just the way a test wants while the framing around
// it stays right.
std::string header_only(const std::string& header, std::size_t data) {
    std::string out(8, '\0');
    const std::uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    return out + header + std::string(data, '\0');
}

TEST(Safetensors, HeaderRefusals) {
    EXPECT_EQ(read_error("1234567"), "safetensors file 'm.safetensors' is too short to contain its 8-byte header length");
    // A length of zero leaves an empty header text, which fails in the first pass over the JSON,
    // the one that looks for duplicate keys. The first 43 characters are compared, which leaves
    // the JSON reader's own wording free to change.
    EXPECT_EQ(read_error(std::string(8, '\0')).substr(0, 43), "safetensors header has duplicate JSON keys:");
    std::string huge(8, '\0');
    // One more than 2^27, the largest header length allowed. The image has no bytes after its
    // length field, so this message also shows that the limit is checked before the length is held
    // against the size of the file.
    const std::uint64_t n = 134'217'729;
    std::memcpy(huge.data(), &n, 8);
    EXPECT_EQ(read_error(huge), "safetensors header length 134217729 exceeds max allowed 134217728 bytes");
    // A two-byte header needs 10 bytes in all with its length field, and the image is cut to 9.
    EXPECT_EQ(read_error(header_only("{}", 0).substr(0, 9)), "safetensors file 'm.safetensors' is smaller than its declared header (10 bytes needed, 9 available)");
    EXPECT_EQ(read_error(header_only(R"({"__metadata__":{"a":"b"}})", 0)), "safetensors header must include at least one tensor entry");
    EXPECT_EQ(read_error(header_only(R"([1])", 0)), "safetensors header must be a JSON object");
    // Column 57 is the closing quote of the second "a". The two entries are alike, and still the
    // file is refused, since a reader that kept the last of them would hide the first.
    EXPECT_EQ(read_error(header_only(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4)),
              "safetensors header has duplicate JSON keys: duplicate JSON object key `a` at line 1 column 57");
    // The header names b before a although b's bytes come second. It passes because ranges are
    // checked in the order of their offsets, not in that of the header. The three cases after this
    // break one rule each: a hole from 16 to 20, a start at 8 inside the range before it, and 8
    // bytes at the end that belong to no tensor.
    const std::string two = R"({"b":{"dtype":"U8","shape":[16],"data_offsets":[16,32]},"a":{"dtype":"U8","shape":[16],"data_offsets":[0,16]}})";
    EXPECT_EQ(read_error(header_only(two, 32)), "ok");
    const std::string gap = R"({"a":{"dtype":"U8","shape":[16],"data_offsets":[0,16]},"b":{"dtype":"U8","shape":[12],"data_offsets":[20,32]}})";
    EXPECT_EQ(read_error(header_only(gap, 32)), "safetensors tensor 'b' data_offsets start (20) leaves a gap before expected offset 16");
    const std::string overlap = R"({"a":{"dtype":"U8","shape":[16],"data_offsets":[0,16]},"b":{"dtype":"U8","shape":[24],"data_offsets":[8,32]}})";
    EXPECT_EQ(read_error(header_only(overlap, 32)), "safetensors tensor 'b' data_offsets start (8) overlaps previous tensor range ending at 16");
    const std::string short_cover = R"({"a":{"dtype":"U8","shape":[24],"data_offsets":[0,24]}})";
    EXPECT_EQ(read_error(header_only(short_cover, 32)), "safetensors tensor ranges must fully cover data section length 32; covered length is 24");
    // The dtype's width is found despite its spaces and lower case: three elements of 2 bytes make
    // the 6 expected. The message quotes the dtype as it was written. The decoders are stricter
    // and take exact names.
    const std::string mismatch = R"({"a":{"dtype":" bf16 ","shape":[3],"data_offsets":[0,4]}})";
    EXPECT_EQ(read_error(header_only(mismatch, 4)), "safetensors tensor 'a' byte range (4) does not match expected bytes (6) from dtype ' bf16 ' and shape [3]");
    const std::string inverted = R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})";
    EXPECT_EQ(read_error(header_only(inverted, 4)), "safetensors tensor 'a' has inverted offsets [4, 0]");
    // With a zero among the dims the product would be 0, but the other two multiply to 2^64, and
    // that is refused. A leading zero therefore does not let dims through that no 64-bit count can
    // hold.
    const std::string zero_first = R"({"a":{"dtype":"U8","shape":[0,4294967296,4294967296],"data_offsets":[0,0]}})";
    EXPECT_EQ(read_error(header_only(zero_first, 0)), "tensor 'a' element-count overflow for dims [0, 4294967296, 4294967296]");
    // No width is known for this dtype, so its byte range cannot be checked against the shape. The
    // element count is checked all the same.
    const std::string unknown_width = R"({"a":{"dtype":"Q4","shape":[4294967296,4294967296],"data_offsets":[0,0]}})";
    EXPECT_EQ(read_error(header_only(unknown_width, 0)), "tensor 'a' element-count overflow for dims [4294967296, 4294967296]");
    const std::string extra_key = R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4],"x":1}})";
    EXPECT_EQ(read_error(header_only(extra_key, 4)).substr(0, 33), "could not parse 'm.safetensors': ");
    // An entry given as an array is read by position: dtype, shape, offsets. This case keeps that
    // form accepted.
    const std::string as_array = R"({"a":["U8",[4],[0,4]]})";
    EXPECT_EQ(read_error(header_only(as_array, 4)), "ok");
}

// A header is read within a small multiple of its size, whether one shape or many entries make it
// long: a value tree of the whole text held tens of times the text. The mapped opener holds its
// name index within the same bound: an index of copied entries held every shape twice.
TEST(Safetensors, HeaderIsReadWithinABoundOfItsSize) {
    TempDir dir;
    // A million zeros make about 2 MB of text, at two characters for each dim. Held as 64-bit
    // numbers they take 8 MB, already four times the text, so the bound of eight times leaves room
    // for little more than one copy. The zeros also make the tensor empty, so no data section is
    // needed.
    std::string zeros = "0";
    for (int i = 1; i < 1'000'000; ++i) zeros += ",0";
    std::string entries;
    for (int i = 0; i < 100'000; ++i) {
        // Each tensor is one byte long at the offset of its own number, so the ranges join without
        // gaps and cover the 100,000 data bytes exactly.
        entries += fmt::format(R"({}"t{:06}":{{"dtype":"U8","shape":[1],"data_offsets":[{},{}]}})", i == 0 ? "" : ",", i, i, i + 1);
    }
    const struct {
        const char* what;
        std::string header;
        std::size_t data;
    } cases[] = {
        {"one long shape", R"({"a":{"dtype":"U8","shape":[)" + zeros + R"(],"data_offsets":[0,0]}})", 0},
        {"many tensors", "{" + entries + "}", 100'000},
    };
    for (const auto& c : cases) {
        const std::string image = header_only(c.header, c.data);
        // The peak is set back to what is live now, so the difference read later is the growth
        // caused by the read alone. The image itself is already part of the baseline.
        const std::size_t before = vestral::testing::live_heap_bytes;
        vestral::testing::peak_heap_bytes = before;
        EXPECT_EQ(read_error(image), "ok") << c.what;
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, 8 * c.header.size()) << c.what;
        write_bytes(dir / "m.safetensors", image);
        const std::size_t closed = vestral::testing::live_heap_bytes;
        vestral::testing::peak_heap_bytes = closed;
        // The file stays open while the peak is read, so the name index it keeps counts against
        // the bound along with what parsing used for a while.
        auto file = open_mapped_safetensors_at(dir / "m.safetensors");
        ASSERT_TRUE(file) << c.what << ": " << file.error().message;
        EXPECT_LT(vestral::testing::peak_heap_bytes - closed, 8 * c.header.size()) << c.what;
    }
}

TEST(Safetensors, OnlyRegularFilesAreMapped) {
    TempDir dir;
    for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
        const auto path = dir / "model.safetensors";
        testing::replace_with(kind, path);
        std::optional<std::string> error;
        // Opening a FIFO to read can block until a writer comes, and a zero device never ends, so
        // the opener runs under a time limit and a hang becomes a failed expectation. The error
        // stays empty if the file was mapped after all, which then shows as "mapped" in the
        // comparison.
        EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), path, [&] {
            auto file = open_mapped_safetensors_at(path);
            if (!file) error = file.error().message;
        }));
        EXPECT_EQ(error.value_or("mapped"), "could not read '" + path.string() + "': not a regular file");
    }
}

// Another program may cut the user's file short while it is imported: the tensors then read are
// refused, never read past the end (a mapped page there would end the process).
TEST(Safetensors, AFileCutShortWhileOpenIsRefusedByTensor) {
    TempDir dir;
    const auto path = dir / "model.safetensors";
    const std::string first(8192, '\x11');
    const std::string second(8192, '\x22');
    const std::string image = safetensors_file({{"a", "U8", {8192}, first}, {"b", "U8", {8192}, second}});
    // The header's length varies with its text, so the start of the data is found from the end:
    // the file's size less both payloads.
    const std::uint64_t data_start = image.size() - first.size() - second.size();
    // The byte named is where the tensor asked for ends, not where the file now stops. For b, the
    // last tensor, that is the full length of the file.
    const std::string changed = "safetensors file '" + path.string() + "' changed while it was being imported: it ends before byte " +
                                std::to_string(image.size()) + " of the " + std::to_string(image.size()) + " it had";
    // The cuts leave the file whole, take all of b, take b's last byte, and take everything. In
    // the middle two, a can still be read, although the file has changed: a shortened file is
    // judged by whether the tensor's own range is still there.
    const struct {
        std::uint64_t cut_to;
        std::string first, second;
    } cases[] = {
        {image.size(), "ok", "ok"},
        {data_start + first.size(), "ok", changed},
        {data_start + first.size() + second.size() - 1, "ok", changed},
        {0, "safetensors file '" + path.string() + "' changed while it was being imported: it ends before byte " + std::to_string(data_start + first.size()) +
                " of the " + std::to_string(image.size()) + " it had",
         changed},
    };
    for (const auto& c : cases) {
        write_bytes(path, image);
        auto file = open_mapped_safetensors_at(path);
        ASSERT_TRUE(file) << file.error().message;
        // The whole length is the file left as it was: a truncation to it would touch its times,
        // as a rewrite does.
        if (c.cut_to != image.size()) {
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut_to)), 0);
        }
        // The bytes are compared as well, so a read that succeeds with other content does not pass
        // for "ok".
        const auto read = [&](const std::string& name, const std::string& expected) {
            auto bytes = safetensors_tensor_byte_range(*file, *file->by_name().at(name));
            if (!bytes) return bytes.error().message;
            return std::string(bytes->begin(), bytes->end()) == expected ? std::string("ok") : std::string("other bytes");
        };
        EXPECT_EQ(read("a", first), c.first) << c.cut_to;
        EXPECT_EQ(read("b", second), c.second) << c.cut_to;
    }
}

// Another program may rewrite the user's file in place, at its length or longer, while it is
// imported: every tensor read after that is refused, so no pack mixes the weights of two files.
TEST(Safetensors, AFileRewrittenWhileOpenIsRefusedByTensor) {
    TempDir dir;
    const auto path = dir / "model.safetensors";
    const std::string first(8192, '\x11');
    const std::string second(8192, '\x22');
    const std::string image = safetensors_file({{"a", "U8", {8192}, first}, {"b", "U8", {8192}, second}});
    const std::uint64_t data_start = image.size() - first.size() - second.size();
    const std::string changed = "safetensors file '" + path.string() + "' changed while it was being imported";
    for (const bool grown : {false, true}) {
        SCOPED_TRACE(grown ? "grown" : "same length");
        write_bytes(path, image);
        // An old time, so that the rewrite's is another whatever the clock's granularity.
        const struct timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        // The time is set before the file is opened, so it is the one in force when the importer
        // first sees the file. The write further down then gives the file today's.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        auto file = open_mapped_safetensors_at(path);
        ASSERT_TRUE(file) << file.error().message;
        // This read succeeds before the rewrite, so the refusals after it come from the change and
        // not from the file as it was built.
        ASSERT_TRUE(safetensors_tensor_byte_range(*file, *file->by_name().at("a")));
        {
            UniqueFd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(out.valid());
            // Only a's bytes are replaced, by as many of b's, and the file's length stays. Tensor
            // b is untouched, yet it has to be refused too, since nothing tells the importer which
            // part of the file is still the old one.
            ASSERT_EQ(::pwrite(out.get(), second.data(), second.size(), static_cast<off_t>(data_start)), static_cast<ssize_t>(second.size()));
            if (grown) {
                ASSERT_EQ(::pwrite(out.get(), "x", 1, static_cast<off_t>(image.size())), 1);
            }
        }
        for (const char* name : {"a", "b"}) {
            auto bytes = safetensors_tensor_byte_range(*file, *file->by_name().at(name));
            // Here the message ends without the "ends before byte" part, because the file still
            // holds the whole range; it is the change itself that refuses the read.
            EXPECT_EQ(bytes ? std::string("read") : bytes.error().message, changed) << name;
        }
    }
}

// A tensor's values are read and decoded a chunk at a time: the values the decoders give over the
// whole payload, with no copy of the payload held beside them.
TEST(Safetensors, ValuesAreReadInChunksWithoutTheWholePayload) {
    TempDir dir;
    // The 5 extra values keep the count, 3,145,733, off any round chunk size, so the last chunk is
    // a partial one and its handling is tested too.
    constexpr std::size_t kCount = (std::size_t{3} << 20) + 5;
    std::vector<float> f32(kCount);
    std::vector<std::uint16_t> f16(kCount), bf16(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        // Quarter steps from -100 to 149.75 fit a half float exactly, so the F16 tensor loses
        // nothing. The bf16 values are the upper 16 bits of each float with the rest cut off,
        // which is why the expected values below come from each tensor's own payload and not from
        // this vector.
        f32[i] = static_cast<float>(i % 1000) * 0.25f - 100.0f;
        f16[i] = ggml_runtime::float_to_half(f32[i]);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f32[i], 4);
        bf16[i] = static_cast<std::uint16_t>(bits >> 16);
    }
    write_bytes(dir / "m.safetensors", safetensors_file({{"bf16", "BF16", {kCount}, bytes_of(bf16)}, {"f16", "F16", {kCount}, bytes_of(f16)},
                                                         {"f32", "F32", {kCount}, bytes_of(f32)}}));
    auto file = open_mapped_safetensors_at(dir / "m.safetensors");
    // Even the 16-bit payloads are about 6 MiB, more than the 4 MiB of slack, so a reader that
    // held one whole beside its result would break the bound.
    ASSERT_TRUE(file) << file.error().message;
    // Beside the values, at most a few chunks of the reading: a payload held whole would be more.
    constexpr std::size_t kSlack = std::size_t{4} << 20;
    for (const char* name : {"bf16", "f16", "f32"}) {
        SCOPED_TRACE(name);
        const auto& entry = *file->by_name().at(name);
        const auto payload = safetensors_tensor_byte_range(*file, entry).value();
        // Both whole-payload results are made before the meter is set back. They sit in the
        // baseline and do not count against the chunked readers.
        const auto whole32 = decode_safetensors_f32_values(entry.name, entry.dtype, payload).value();
        const auto whole16 = decode_safetensors_f16_values(entry.name, entry.dtype, payload).value();
        vestral::testing::peak_heap_bytes = vestral::testing::live_heap_bytes.load();
        std::size_t before = vestral::testing::live_heap_bytes;
        auto values = read_safetensors_f32_values(*file, entry);
        ASSERT_TRUE(values) << values.error().message;
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, kCount * sizeof(float) + kSlack);
        EXPECT_EQ(*values, whole32);
        values->clear();
        values->shrink_to_fit();
        vestral::testing::peak_heap_bytes = vestral::testing::live_heap_bytes.load();
        before = vestral::testing::live_heap_bytes;
        auto halves = read_safetensors_f16_bytes(*file, entry);
        ASSERT_TRUE(halves) << halves.error().message;
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, kCount * sizeof(std::uint16_t) + kSlack);
        EXPECT_EQ(*halves, half_bytes(whole16));
    }
    // A file cut short meanwhile is refused at the chunk that finds it cut.
    const std::uint64_t size = std::filesystem::file_size(dir / "m.safetensors");
    // One byte is enough, because f32 was written last and ends with the file. The file had been
    // read without fault before, so this also shows that the size is looked at again on later
    // reads.
    ASSERT_EQ(::truncate((dir / "m.safetensors").c_str(), static_cast<off_t>(size - 1)), 0);
    auto cut = read_safetensors_f32_values(*file, *file->by_name().at("f32"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "safetensors file '" + (dir / "m.safetensors").string() + "' changed while it was being imported: it ends before byte " +
                                       std::to_string(size) + " of the " + std::to_string(size) + " it had");
}

// The header entry as the importer reads it (strict) and as the embedded weights read it (lenient).
TEST(Safetensors, TensorEntriesNeedAnOffsetPair) {
    const auto entry = [](const char* text) { return json::parse(text).value(); };
    // The same entry with an unknown key passes the lenient reader and fails the strict one. A
    // short offset pair, tried next, is refused by both in the same words.
    const auto extra = entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4],"x":1})");
    auto info = read_tensor_info_entry(extra);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->data_offsets, (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ(read_raw_safetensors_tensor_header(extra).error().to_string().substr(0, 14), "unknown field ");
    const auto one = entry(R"({"dtype":"F32","shape":[1],"data_offsets":[4]})");
    EXPECT_EQ(read_tensor_info_entry(one).error().to_string(), "invalid length 1, expected an array of length 2");
    EXPECT_EQ(read_raw_safetensors_tensor_header(one).error().to_string(), "invalid length 1, expected an array of length 2");
}

TEST(Safetensors, DecodersMatchDtypesExactly) {
    // 0x7C00 is infinity as a half float. Decoding to f32 refuses it, while decoding to f16 lets
    // it through, so the check for finite values belongs to the f32 path.
    const std::vector<std::uint16_t> inf{0x7C00};
    EXPECT_EQ(decode_safetensors_f32_values("t", "F16", std::span(reinterpret_cast<const unsigned char*>(inf.data()), 2)).error().message,
              "safetensors tensor 't' contains non-finite F16 value");
    EXPECT_TRUE(decode_safetensors_f16_values("t", "F16", std::span(reinterpret_cast<const unsigned char*>(inf.data()), 2)));
    // The largest finite half float is 65504, so 70000 becomes infinity when narrowed. The
    // conversion gives that result and does not refuse it.
    const std::vector<float> big{70000.0f};
    auto halves = decode_safetensors_f16_values("t", "F32", std::span(reinterpret_cast<const unsigned char*>(big.data()), 4));
    ASSERT_TRUE(halves);
    EXPECT_EQ((*halves)[0], 0x7C00);
    // The dtype is judged before the payload, which is why empty bytes are enough here. The header
    // check would have known the width of this lower-case name; the decoder does not take it.
    EXPECT_EQ(decode_safetensors_f32_values("t", "bf16", {}).error().message, "safetensors tensor 't' dtype 'bf16' is not supported for runtime import");
    EXPECT_EQ(decode_safetensors_f16_values("t", "I8", {}).error().message, "safetensors tensor 't' dtype 'I8' cannot be converted to f16");
    // The smallest half float above zero is 2^-24, a subnormal, so this fails if the conversion
    // flushes subnormals to zero.
    EXPECT_EQ(ggml_runtime::half_to_float(0x0001), std::ldexp(1.0f, -24));
}

std::string table_refusal(const std::filesystem::path& folder, std::string_view label) {
    auto table = read_tokenizer_config_json(folder, label);
    return table ? std::string("accepted") : table.error().message;
}

TEST(CheckpointFiles, TokenTableFromVocabAndConfig) {
    TempDir dir;
    // The table is as long as the highest id plus one: ids 0 and 3 give four entries, and the ids
    // between that no token claims are filled with placeholder names that carry their own number.
    write_bytes(dir / "vocab.json", R"({"a":0,"b":3})");
    auto table = read_tokenizer_config_json(dir.path(), "funasr-nano");
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(*table, (std::vector<std::string>{"a", "<unused_1>", "<unused_2>", "b"}));
    // An added token may lie past the vocabulary. Id 5 stretches the table to six entries and
    // leaves id 4 to a placeholder.
    write_bytes(dir / "tokenizer_config.json", R"({"added_tokens_decoder":{"5":{"content":"<eos>","special":true}}})");
    table = read_tokenizer_config_json(dir.path(), "funasr-nano");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 6u);
    EXPECT_EQ((*table)[4], "<unused_4>");
    EXPECT_EQ((*table)[5], "<eos>");
    write_bytes(dir / "tokenizer_config.json", R"({"added_tokens_decoder":{"-1":{"content":"x"}}})");
    EXPECT_EQ(read_tokenizer_config_json(dir.path(), "funasr-nano").error().message,
              "invalid funasr-nano added token id '-1' in " + (dir / "tokenizer_config.json").string() + ": invalid digit found in string");
    // The config goes back to an empty object first, so the refusal that follows can come from
    // nothing but the two tokens that share id 0. Without that check the second would silently
    // replace the first.
    write_bytes(dir / "tokenizer_config.json", "{}");
    write_bytes(dir / "vocab.json", R"({"a":0,"b":0})");
    EXPECT_EQ(table_refusal(dir.path(), "funasr-nano"), "funasr-nano vocab.json gives id 0 to both 'a' and 'b'");
}

// A text file of the checkpoint is read whole, so one past its limit is refused unread (the files
// here are sparse: they take no disk).
TEST(CheckpointFiles, TextFilesPastTheirLimitAreRefused) {
    TempDir dir;
    const auto refusal = [](const auto& result) { return result ? std::string("accepted") : result.error().message; };
    // Each row pairs a file with the reader that loads it and the words its refusal opens with.
    // The readers are held as callables so that they run after the oversized file is in place, not
    // while the table is built.
    const struct {
        std::string file;
        std::function<std::string()> read;
        std::string prefix;
    } cases[] = {
        {"merges.txt", [&] { return refusal(read_merges_txt(dir.path(), "Qwen")); }, "could not read"},
        {"vocab.json", [&] { return refusal(read_vocab_json(dir.path())); }, "could not read"},
        {"tokens.json", [&] { return refusal(read_source_json_file(dir.path(), "tokens.json")); }, "could not read"},
        {"tokenizer_config.json", [&] { return refusal(read_tokenizer_config_json(dir.path(), "funasr-nano")); }, "could not read"},
        {"cmvn.txt", [&] { return refusal(parse_cmvn_txt(dir / "cmvn.txt", "firered")); }, "firered import cannot read"},
        {"tokenizer.json", [&] { return refusal(read_checkpoint_json<TokenizerJsonWithAddedTokens>(dir / "tokenizer.json")); }, "could not read"},
    };
    // The tokenizer config is read together with the vocabulary, so a valid one has to be there
    // for that row to reach the config's own limit.
    write_bytes(dir / "vocab.json", R"({"a":0})");
    for (const auto& c : cases) {
        const auto path = dir / c.file;
        // What the file held before is put back after its row, so the small vocabulary survives
        // its own turn as the oversized file. Files that did not exist are left empty.
        const std::string kept = std::filesystem::exists(path) ? read_file(path).value() : std::string();
        write_bytes(path, "");
        // One byte past the limit of 67,108,864, which is 64 MiB. Growing an empty file this way
        // leaves a hole, so no data is written.
        std::filesystem::resize_file(path, kCheckpointTextMaxBytes + 1);
        EXPECT_EQ(c.read(), c.prefix + " '" + path.string() + "': file is larger than 67108864 bytes");
        write_bytes(path, kept);
    }
}

TEST(CheckpointFiles, HugeTokenIdsAreRefusedNotAllocated) {
    TempDir dir;
    // This is the largest 64-bit number. A table sized as the id plus one would wrap to length 0,
    // so the id has to be refused before any length is worked out from it.
    write_bytes(dir / "vocab.json", R"({"a":0,"b":18446744073709551615})");
    EXPECT_EQ(read_tokenizer_config_json(dir.path(), "firered-llm").error().message,
              "firered-llm token id 18446744073709551615 in '" + (dir / "vocab.json").string() + "' exceeds the limit of 16777216 token ids");
    write_bytes(dir / "vocab.json", R"({"a":0})");
    write_bytes(dir / "tokenizer_config.json", R"({"added_tokens_decoder":{"4000000000":{"content":"x"}}})");
    EXPECT_EQ(read_tokenizer_config_json(dir.path(), "firered-llm").error().message,
              "firered-llm token id 4000000000 in '" + (dir / "tokenizer_config.json").string() + "' exceeds the limit of 16777216 token ids");
    // This id is far below the fixed limit of 16,777,216 and meets a second one: a table this
    // small may span 1,048,576 ids, so the last it can hold is 1,048,575. One stray id therefore
    // cannot make two tokens allocate a huge table of placeholders.
    write_bytes(dir / "tokenizer_config.json", R"({"added_tokens_decoder":{"1048576":{"content":"x"}}})");
    EXPECT_EQ(table_refusal(dir.path(), "firered-llm"),
              "firered-llm token id 1048576 in '" + (dir / "tokenizer_config.json").string() + "' is beyond the 1048576 ids a table of 2 tokens may span");
    // 16,777,215 is the highest id that the fixed limit lets through, so the span rule is what
    // refuses it. The config from the step before is still in place, and its token is the third
    // one counted. The message names the vocabulary because the highest id now comes from there.
    write_bytes(dir / "vocab.json", R"({"a":0,"b":16777215})");
    EXPECT_EQ(table_refusal(dir.path(), "firered-llm"),
              "firered-llm token id 16777215 in '" + (dir / "vocab.json").string() + "' is beyond the 1048576 ids a table of 3 tokens may span");
}

TEST(CheckpointFiles, TokenizerModelAndGraniteTensorNames) {
    // The added token here is a bare number, not an object, and the model part still parses, so
    // this reader does not look into that list.
    auto model = parse_tokenizer_json_model(R"({"model":{"type":"BPE","vocab":{"a":0,"b":1}},"added_tokens":[1]})");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->model.vocab.at("b"), 1u);
    // Column 19 is the closing brace, the point at which the object ends and the field is known to
    // be absent.
    EXPECT_EQ(parse_tokenizer_json_model(R"({"added_tokens":[]})").error().to_string(), "missing field `model` at line 1 column 19");
    // The pairs mark the edges of the rule: the batch counter is dropped although it sits under
    // the encoder, and of the head just the weight is kept, not the bias.
    const std::pair<const char*, bool> names[] = {
        {"encoder.layers.0.ff.weight", true}, {"projector.linear.bias", true}, {"language_model.embed.weight", true},
        {"lm_head.weight", true}, {"encoder.bn.num_batches_tracked", false}, {"decoder.weight", false}, {"lm_head.bias", false},
    };
    for (const auto& [name, kept] : names) EXPECT_EQ(is_granite_import_tensor(name), kept) << name;
}

TEST(CheckpointFiles, OutputExtension) {
    for (const char* ok : {"/x/model.vstr", "/x/model.VsTr"}) EXPECT_TRUE(check_pack_output_extension(ok)) << ok;
    // The last suffix decides, so a trailing .tmp is refused. A name that is nothing but .vstr
    // counts as a hidden file without an extension.
    for (const char* bad : {"/x/model.vstr.tmp", "/x/model", "/x/.vstr", "/x/model.vst"}) {
        EXPECT_EQ(check_pack_output_extension(bad).error().message,
                  std::string("local-source converter output '") + bad + "' must end with .vstr (Vestral native runtime pack)");
    }
}

TEST(TensorBytes, AQuantizationRefusalNamesTheTensorAndItsType) {
    // 32 values read as dims of 64: the reader takes them, the quantizer refuses.
    const std::vector<float> values(32, 1.0f);
    constexpr const char* kReason = "gguf quantization source value count 32 does not match expected 64 for dims [64]";
    // With no pack name the message gives the source tensor alone; with one it adds an arrow and
    // the name the tensor was to have in the pack.
    struct Case {
        std::string_view pack;
        std::string text;
    } cases[] = {
        {"", fmt::format("dolphin quantization failed for 'w' (Q8_0): {}", kReason)},
        {"enc.w", fmt::format("dolphin quantization failed for 'w' -> 'enc.w' (Q8_0): {}", kReason)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto bytes = quantized_from_file(dir, c.pack, ggml_runtime::GgufPackTensorType::Q8_0, std::vector<std::uint64_t>{64}, values);
        ASSERT_FALSE(bytes) << c.pack;
        EXPECT_EQ(bytes.error().message, c.text);
    }
}

// A checkpoint's matrix may have a zero dim, first or last: its empty entry quantizes to no bytes,
// so the import goes on to refuse its shape in the model's terms.
TEST(TensorBytes, AnEmptyMatrixQuantizesToNoBytes) {
    TempDir dir;
    for (const std::vector<std::uint64_t>& dims : {std::vector<std::uint64_t>{0, 4}, std::vector<std::uint64_t>{32, 0}}) {
        SCOPED_TRACE(ggml_runtime::format_dims(dims));
        // With no values the file holds a single tensor of shape [0] and an empty payload, while
        // the dims passed on keep their non-zero side. The result has to be a success with no
        // bytes, not a refusal.
        auto bytes = quantized_from_file(dir, "", ggml_runtime::GgufPackTensorType::Q8_0, dims, {});
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_TRUE(bytes->empty());
    }
}

// Quantized bytes are of the type they are labelled: the type's length, and values that dequantize
// back near the source.
TEST(TensorBytes, QuantizedBytesAreOfTheirLabelledType) {
    using ggml_runtime::GgufPackTensorType;
    // Rows of 256 are the shortest that the K types can store, since they pack values in groups of
    // 256. Two rows make sure that the second one starts at the right byte.
    const std::vector<std::uint64_t> dims{256, 2};
    std::vector<float> values(512);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37f * static_cast<float>(i));
    const struct {
        GgufPackTensorType type;
        // The allowed error grows as the bits for each value shrink, from eight to four to three.
        // The values come from a sine and stay within -1 and 1, so the limits can be read as
        // shares of full scale.
        float tolerance;
    } cases[] = {{GgufPackTensorType::Q8_0, 0.01f}, {GgufPackTensorType::Q4_K, 0.1f}, {GgufPackTensorType::Q3_K, 0.2f}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(ggml_runtime::pack_tensor_type_name(c.type));
        auto bytes = quantized_from_file(dir, "", c.type, dims, values);
        ASSERT_TRUE(bytes) << bytes.error().message;
        auto length = ggml_runtime::pack_tensor_byte_length("w", dims, c.type);
        ASSERT_TRUE(length);
        ASSERT_EQ(bytes->size(), *length);
        std::vector<float> back;
        // Rows are all of one length, so the total divides evenly: in Q8_0, 256 values are 8
        // blocks of 34 bytes, 272 a row and 544 in all. The length was asserted just before, so
        // this division starts from a size known to be right.
        const std::size_t row = bytes->size() / dims[1];
        for (std::size_t r = 0; r < dims[1]; ++r) {
            // Each call adds its row to the end of the same vector, which the comparison then
            // indexes over all 512 values. The cast works because the pack type has the same
            // number as the ggml type.
            auto read = ggml_runtime::dequantize_gguf_row(static_cast<std::int32_t>(c.type), std::span(*bytes).subspan(r * row, row), dims[0], back);
            ASSERT_TRUE(read) << read.error();
        }
        for (std::size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(back[i], values[i], c.tolerance) << i;
    }
}

// A matrix is quantized straight from its file a block of rows at a time: the bytes its whole
// f32 values quantize to, with no more held beside them than a few chunks of the reading.
TEST(TensorBytes, AnEntryIsQuantizedFromItsFileABlockOfRowsAtATime) {
    using ggml_runtime::GgufPackTensorType;
    TempDir dir;
    // A fixed seed gives the same values on each run, so a mismatch can be reproduced.
    std::mt19937 random(47);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    // Row counts that no block of rows divides evenly.
    const struct {
        const char* dtype;
        GgufPackTensorType type;
        std::uint64_t row, rows;
    } cases[] = {
        {"F16", GgufPackTensorType::Q8_0, 96, 33'333},
        {"BF16", GgufPackTensorType::Q8_0, 160, 20'001},
        {"F32", GgufPackTensorType::Q4_K, 256, 6'007},
        {"F16", GgufPackTensorType::Q3_K, 512, 3'001},
    };
    // Held whole as f32, even the smallest of these matrices takes about 6 MB, more than this
    // slack. An implementation that decoded the matrix in one go would therefore go over the
    // bound.
    constexpr std::size_t kSlack = std::size_t{4} << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.dtype, ggml_runtime::pack_tensor_type_name(c.type)));
        const std::size_t count = c.row * c.rows;
        std::string payload;
        if (std::string_view(c.dtype) == "F32") {
            std::vector<float> values(count);
            for (float& v : values) v = value(random);
            payload = bytes_of(values);
        } else {
            std::vector<std::uint16_t> halves(count);
            for (auto& h : halves) {
                const float v = value(random);
                std::uint32_t bits = 0;
                std::memcpy(&bits, &v, 4);
                h = std::string_view(c.dtype) == "F16" ? ggml_runtime::float_to_half(v) : static_cast<std::uint16_t>(bits >> 16);
            }
            payload = bytes_of(halves);
        }
        // The file gives its shape with the outer dim first, rows then row length, and the pack
        // dims below give the row length first. The bytes are the same in both views, so nothing
        // is transposed.
        write_bytes(dir / "m.safetensors", safetensors_file({{"w", c.dtype, {c.rows, c.row}, payload}}));
        payload = {};
        auto file = open_mapped_safetensors_at(dir / "m.safetensors");
        ASSERT_TRUE(file) << file.error().message;
        const auto& entry = *file->by_name().at("w");
        const std::vector<std::uint64_t> dims{c.row, c.rows};
        // The expected bytes come from the plain way, with all values in memory. They are made
        // before the meter is set back and so belong to the baseline.
        const auto whole = ggml_runtime::quantize_to_new_bytes(c.type, dims, read_safetensors_f32_values(*file, entry).value()).value();
        vestral::testing::peak_heap_bytes = vestral::testing::live_heap_bytes.load();
        const std::size_t before = vestral::testing::live_heap_bytes;
        auto streamed = quantized_entry_bytes("dolphin", "w", "enc.w", *file, entry, c.type, dims);
        ASSERT_TRUE(streamed) << streamed.error().message;
        // The result itself has to be held, so its size is part of the bound; all else that was
        // live at the peak must fit in the slack.
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, whole.size() + kSlack);
        EXPECT_TRUE(*streamed == whole);
    }
    // A refusal reads as the one of the values held whole.
    auto file = open_mapped_safetensors_at(dir / "m.safetensors");
    ASSERT_TRUE(file);
    const std::vector<std::uint64_t> misfit{512, 3'000};
    EXPECT_EQ(quantized_entry_bytes("dolphin", "w", "enc.w", *file, *file->by_name().at("w"), GgufPackTensorType::Q8_0, misfit).error().message,
              "dolphin quantization failed for 'w' -> 'enc.w' (Q8_0): gguf quantization source value count 1536512 does not match expected 1536000 for dims [512, 3000]");
}

// A generated checkpoint folder with two shards imports to a pack that appears only at commit.
class CheckpointImport : public ::testing::Test {
protected:
    // The folder has a tensor of each float dtype, spread over two shards, with the index that
    // maps names to shards. One shard also has a metadata entry, which must not be taken for a
    // tensor. The token ids 0 and 1 come from the vocabulary and 2 from the config, so the
    // finished table shows that both were read.
    void SetUp() override {
        const std::vector<float> w32 = gguf_test::ramp(8);
        std::vector<std::uint16_t> w16, wbf;
        for (float v : gguf_test::ramp(6)) w16.push_back(ggml_runtime::float_to_half(v));
        for (float v : gguf_test::ramp(4)) wbf.push_back(static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16));
        write_bytes(dir_ / "model-00001-of-00002.safetensors",
                    safetensors_file({{"enc.w", "F32", {2, 4}, bytes_of(w32)}, {"enc.b", "F16", {6}, bytes_of(w16)}}, R"("__metadata__":{"format":"pt"})"));
        write_bytes(dir_ / "model-00002-of-00002.safetensors", safetensors_file({{"dec.w", "BF16", {4}, bytes_of(wbf)}}));
        write_bytes(dir_ / "model.safetensors.index.json",
                    R"({"metadata":{"total_size":44},"weight_map":{"enc.w":"model-00001-of-00002.safetensors","enc.b":"model-00001-of-00002.safetensors","dec.w":"model-00002-of-00002.safetensors"}})");
        write_bytes(dir_ / "config.json", R"({"hidden_size":4})");
        write_bytes(dir_ / "vocab.json", R"({"<s>":0,"hi":1})");
        write_bytes(dir_ / "tokenizer_config.json", R"({"added_tokens_decoder":{"2":{"content":"</s>"}}})");
    }

    // What a family importer does: every tensor of the weight map as f32, the token table as a key.
    void convert() {
        auto index_text = read_file(dir_ / "model.safetensors.index.json");
        ASSERT_TRUE(index_text);
        auto index = parse_safetensors_shard_index(*index_text);
        ASSERT_TRUE(index) << index.error().to_string();
        // The loop goes by the index, not by the shards, so a shard is opened once for each tensor
        // it holds. The name from the index is looked up in the shard it points to.
        for (const auto& [name, shard] : index->weight_map) {
            auto file = open_mapped_safetensors_at(dir_ / shard);
            ASSERT_TRUE(file) << file.error().message;
            const auto& entry = *file->by_name().at(name);
            auto payload = safetensors_tensor_byte_range(*file, entry);
            ASSERT_TRUE(payload);
            auto values = decode_safetensors_f32_values(name, entry.dtype, *payload);
            ASSERT_TRUE(values) << values.error().message;
            // Checkpoint shapes have the outer dim first and pack dims the innermost, so [2,4]
            // becomes [4,2]. The values keep their order, because both describe the same layout in
            // memory.
            std::vector<std::uint64_t> dims(entry.shape.rbegin(), entry.shape.rend());
            converted_.push_back({name, dims, std::move(*values)});
        }
        auto tokens = read_tokenizer_config_json(dir_.path(), "test-family");
        ASSERT_TRUE(tokens);
        // Set as ordinary metadata, next to the architecture keys that the pack writer adds
        // itself.
        metadata_["tokenizer.ggml.tokens"].v = *tokens;
        metadata_["test.hidden_size"].v = std::uint32_t{4};
    }

    // Describes the converted tensors as f32 entries for the writer. It has to follow convert(),
    // since until then there is nothing to list.
    std::vector<ggml_runtime::GgufPackTensor> tensors() const {
        std::vector<ggml_runtime::GgufPackTensor> out;
        for (const auto& c : converted_) out.push_back({c.name, c.dims, gguf_test::as_bytes(c.values), ggml_runtime::GgufPackTensorType::F32});
        return out;
    }

    // A tensor after conversion, with its dims already in pack order. The values are kept so that
    // a test can compare them with what it reads back from the finished pack.
    struct Converted {
        std::string name;
        std::vector<std::uint64_t> dims;
        std::vector<float> values;
    };
    TempDir dir_;
    // Separate from the checkpoint's folder, so that a test can ask for it to be empty and so
    // prove that no temporary file was left.
    TempDir out_;
    std::vector<Converted> converted_;
    ggml_runtime::PackMetadataMap metadata_;
    // The name is given outright, so no table of built-in architectures is needed, and the tests
    // that use it pass an empty one.
    const ImportArchitecture arch_ = ExplicitArchitecture{"test-arch"};
};

TEST_F(CheckpointImport, PackAppearsOnlyAfterCommit) {
    convert();
    const auto dest = out_ / "model.vstr";
    // An import has three steps, and this test looks between them: describing picks the temporary
    // path, writing fills that file, and committing gives it the final name. Up to the commit a
    // reader of the folder cannot see the destination.
    auto prepared = describe_imported_pack(dest, arch_, metadata_, {});
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_TRUE(write_prepared_pack(*prepared, tensors()));
    EXPECT_TRUE(std::filesystem::exists(prepared->temporary_path()));
    EXPECT_FALSE(std::filesystem::exists(dest));
    // Copied now, because the commit takes the prepared pack by move and it should not be asked
    // for its path afterwards.
    const auto tmp = prepared->temporary_path();
    auto committed = commit_imported_pack(std::move(*prepared));
    ASSERT_TRUE(committed) << committed.error().message;
    EXPECT_TRUE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(committed->path(), dest);
    auto source = ggml_runtime::open_runtime_source(dest);
    ASSERT_TRUE(source);
    auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*source);
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(std::get<std::string>(probe->first.values.at("general.architecture").v), "test-arch");
    EXPECT_EQ(std::get<std::vector<std::string>>(probe->first.values.at("tokenizer.ggml.tokens").v), (std::vector<std::string>{"<s>", "hi", "</s>"}));
    // The pack is read back from the destination through the runtime's own parser, so what is
    // compared is the committed file and not data still held by the writer.
    auto reader = ggml_runtime::new_gguf_tensor_reader(*source, probe->first, std::make_shared<ggml_runtime::GgufTensorIndex>(probe->second));
    ASSERT_TRUE(reader);
    for (const auto& c : converted_) {
        auto values = ggml_runtime::read_gguf_tensor_values(*reader, c.name, c.dims);
        ASSERT_TRUE(values) << values.error().message;
        EXPECT_EQ(*values, c.values) << c.name;
    }
}

TEST_F(CheckpointImport, FailuresLeaveNoFileBehind) {
    convert();
    const auto dest = out_ / "model.vstr";
    // A destination that is already there is refused at the first step, before any tensor is
    // written.
    write_bytes(dest, "taken");
    EXPECT_EQ(describe_imported_pack(dest, arch_, metadata_, {}).error().message, "import destination already exists: " + dest.string());
    std::filesystem::remove(dest);
    auto bad = tensors();
    // A zero dim cannot be written, so the failure comes in the middle of the import. The empty
    // folder afterwards shows that the temporary file was cleaned up as well.
    bad[0].dims = {0, 8};
    auto failed = write_imported_pack(dest, arch_, metadata_, bad, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ImportError::Kind::PackWriteFailed);
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
    // Another writer claims the destination between preparation and commit.
    auto prepared = describe_imported_pack(dest, arch_, metadata_, {});
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(write_prepared_pack(*prepared, tensors()));
    // The check made when the pack was described has passed by now, so the commit must notice the
    // file by itself. It fails with EEXIST and the other writer's bytes stay as they were. Once
    // that file is removed the folder is empty, so the failed commit also took its temporary away.
    write_bytes(dest, "other");
    auto commit = commit_imported_pack(std::move(*prepared));
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind, ImportError::Kind::CommitFailed);
    EXPECT_EQ(commit.error().os_error, EEXIST);
    EXPECT_EQ(testing::read_bytes(dest), "other");
    std::filesystem::remove(dest);
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
    ggml_runtime::PackMetadataMap reserved = metadata_;
    // This key is written from the architecture argument. If the metadata could set it too, the
    // pack might claim an architecture other than the one it was checked as.
    reserved["general.architecture"].v = std::string("x");
    EXPECT_EQ(describe_imported_pack(dest, arch_, reserved, {}).error().message, "import metadata must not set the standard key 'general.architecture'");
}

// Where the disk has no links the pack is moved into place, on the same terms: complete, and
// never over a file another writer put there; so too where the file system cannot rename without
// replacing (0: it can). A refusal for another reason is no want of support.
TEST_F(CheckpointImport, WithoutLinksThePackIsMovedIntoPlace) {
    convert();
    const auto dest = out_ / "model.vstr";
    for (const auto [refusal, move_refusal] : {std::pair{EPERM, 0}, {EOPNOTSUPP, 0}, {ENOSYS, 0}, {EPERM, EINVAL}, {EOPNOTSUPP, ENOSYS}}) {
        SCOPED_TRACE(fmt::format("link: {}, no-replace rename: {}", std::strerror(refusal), move_refusal == 0 ? "taken" : std::strerror(move_refusal)));
        // Both refusals last for one pass of the loop, so each pair of error codes is tried on its
        // own.
        RefusedLinks refused(refusal);
        RefusedNoReplaceMoves moves_refused(move_refusal);
        auto prepared = describe_imported_pack(dest, arch_, metadata_, {});
        ASSERT_TRUE(prepared);
        ASSERT_TRUE(write_prepared_pack(*prepared, tensors()));
        auto committed = commit_imported_pack(std::move(*prepared));
        ASSERT_TRUE(committed) << committed.error().message;
        EXPECT_EQ(committed->path(), dest);
        auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*ggml_runtime::open_runtime_source(dest));
        ASSERT_TRUE(probe) << probe.error().message;
        EXPECT_EQ(std::get<std::string>(probe->first.values.at("general.architecture").v), "test-arch");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(out_.path())) names.push_back(entry.path().filename().string());
        // One name in the folder means that the pack was moved and not copied beside its
        // temporary.
        EXPECT_EQ(names, (std::vector<std::string>{"model.vstr"}));
        // Another writer claims the destination between preparation and commit.
        auto second = describe_imported_pack(out_ / "second.vstr", arch_, metadata_, {});
        ASSERT_TRUE(second);
        ASSERT_TRUE(write_prepared_pack(*second, tensors()));
        write_bytes(out_ / "second.vstr", "other");
        auto claimed = commit_imported_pack(std::move(*second));
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().kind, ImportError::Kind::CommitFailed);
        EXPECT_EQ(claimed.error().os_error, EEXIST);
        EXPECT_EQ(testing::read_bytes(out_ / "second.vstr"), "other");
        std::filesystem::remove(dest);
        std::filesystem::remove(out_ / "second.vstr");
        EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
    }
    // EIO is a real disk error and not a sign that links are unsupported, so no move is tried: the
    // commit fails with that code and the folder is left empty.
    RefusedLinks failing(EIO);
    auto failed = write_imported_pack(dest, arch_, metadata_, tensors(), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ImportError::Kind::CommitFailed);
    EXPECT_EQ(failed.error().os_error, EIO);
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

// The ids given here are the ones that the metadata test later expects in the pack, so the two
// have to change together. The contract check is the one part that varies between tests; the
// fields not set keep their default values.
arch::BuiltinArchitectureDescriptor whisper_descriptor(arch::RuntimeContractCheck check) {
    arch::BuiltinArchitectureDescriptor whisper{};
    whisper.model_architecture = "whisper-encoder-decoder";
    whisper.model_family = "whisper";
    whisper.audio_frontend_id = "whisper.fe.v1";
    whisper.tokenizer_id = "whisper.tok.v1";
    whisper.decode_policy.id = "whisper.dp.v1";
    whisper.runtime_contract_check = check;
    return whisper;
}

// An empty result means that the pack is accepted; a string would be the reason for refusing it.
std::optional<std::string> accept_any_pack(const ggml_runtime::RuntimeSource&) { return std::nullopt; }

// Refuses a pack without the tensor the runtime binds first.
std::optional<std::string> require_encoder_conv(const ggml_runtime::RuntimeSource& pack) {
    auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(pack);
    if (!probe) return probe.error().message;
    if (ggml_runtime::find_gguf_tensor_entry(probe->second, "encoder.conv1.weight") == nullptr) return "missing tensor 'encoder.conv1.weight'";
    return std::nullopt;
}

// A flush that fails hands back the system's reason, so a full disk there is told apart from a
// fault of the checkpoint's.
TEST_F(CheckpointImport, AFailedFlushCarriesTheSystemsReason) {
    convert();
    auto prepared = describe_imported_pack(out_ / "model.vstr", arch_, metadata_, {});
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(write_prepared_pack(*prepared, tensors()));
    // Gone before its flush: the open that precedes it fails with the system's reason.
    std::filesystem::remove(prepared->temporary_path());
    auto commit = commit_imported_pack(std::move(*prepared));
    ASSERT_FALSE(commit);
    // The kind sets this apart from a destination that was taken, which is reported as
    // CommitFailed, and the error code tells the cause.
    EXPECT_EQ(commit.error().kind, ImportError::Kind::SyncFailed);
    EXPECT_EQ(commit.error().os_error, ENOENT);
}

TEST_F(CheckpointImport, PackItsArchitectureContractRefusesIsNotExposed) {
    convert();
    const auto dest = out_ / "w.vstr";
    const std::vector<arch::BuiltinArchitectureDescriptor> refusing{whisper_descriptor(require_encoder_conv)};
    // The pack is written and then checked before it gets its final name, so a refusal leaves
    // neither the destination nor a temporary. The reason returned by the check ends up at the end
    // of the message.
    auto refused = write_imported_pack(dest, BuiltinArchitecture{"whisper-encoder-decoder"}, metadata_, tensors(), refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ImportError::Kind::ContractRefused);
    EXPECT_EQ(refused.error().message, "written VSTR pack failed its production verifier: missing tensor 'encoder.conv1.weight'");
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
    // A descriptor without a check does not mean that anything goes: the import is refused,
    // because the pack could not be verified.
    const std::vector<arch::BuiltinArchitectureDescriptor> unbound{whisper_descriptor(nullptr)};
    auto unchecked = write_imported_pack(dest, BuiltinArchitecture{"whisper-encoder-decoder"}, metadata_, tensors(), unbound);
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error().message, "packs of builtin architecture 'whisper-encoder-decoder' cannot be verified by this build");
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

TEST_F(CheckpointImport, BuiltinArchitectureAddsTheDescriptorKeys) {
    convert();
    const std::vector<arch::BuiltinArchitectureDescriptor> table{whisper_descriptor(accept_any_pack)};
    EXPECT_EQ(describe_imported_pack(out_ / "x.vstr", BuiltinArchitecture{"nope"}, metadata_, table).error().message, "unknown builtin architecture 'nope'");
    auto committed = write_imported_pack(out_ / "w.vstr", BuiltinArchitecture{"whisper-encoder-decoder"}, metadata_, tensors(), table);
    ASSERT_TRUE(committed) << committed.error().message;
    // The committed result is itself a runtime source and can be parsed directly, without opening
    // the file again by its path.
    auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*committed);
    ASSERT_TRUE(probe);
    // Five of these keys come from the descriptor's fields. The package version is not among those
    // fields, and the import adds it as well.
    for (const auto& [key, value] : std::map<std::string, std::string>{{"vestral.model.family", "whisper"},
                                                                       {"vestral.model.architecture", "whisper-encoder-decoder"},
                                                                       {"vestral.audio.frontend", "whisper.fe.v1"},
                                                                       {"vestral.tokenizer.id", "whisper.tok.v1"},
                                                                       {"vestral.decode.policy", "whisper.dp.v1"},
                                                                       {"vestral.package.version", "1"}}) {
        EXPECT_EQ(std::get<std::string>(probe->first.values.at(key).v), value) << key;
    }
}

TEST_F(CheckpointImport, ConcurrentImportsUseDistinctTemporaryNames) {
    convert();
    std::vector<std::filesystem::path> temporaries(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        threads.emplace_back([&, i] {
            // Four threads share two destinations, m0 and m1, so a temporary name made from the
            // destination and the process id alone would collide. Each thread writes to its own
            // slot, so no lock is needed, and the slots are read after all threads have been
            // joined.
            auto p = describe_imported_pack(out_ / ("m" + std::to_string(i % 2) + ".vstr"), arch_, metadata_, {});
            if (p) temporaries[i] = p->temporary_path();
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::filesystem::path> distinct(temporaries.begin(), temporaries.end());
    EXPECT_EQ(distinct.size(), temporaries.size());
    for (const auto& t : temporaries) {
        // The temporary lies in the destination's own folder, because neither a link nor a rename
        // can cross file systems. Its leading dot keeps it out of plain listings while it is
        // unfinished.
        EXPECT_EQ(t.parent_path(), out_.path());
        EXPECT_TRUE(t.filename().string().starts_with(".m")) << t;
    }
}

TEST_F(CheckpointImport, StaleTemporaryPacksOfDeadProcessesAreRemoved) {
    // A process that has exited: its pid is free until reused.
    const pid_t dead = ::fork();
    // The child leaves through _exit, so it runs none of the parent's exit handlers and does not
    // flush its copy of the output buffers a second time.
    if (dead == 0) ::_exit(0);
    // The wait that follows is needed, not just tidy: until the child is reaped it remains as a
    // zombie, and its pid would still look alive.
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const auto stale = out_ / (".model.vstr.vestral-write-" + std::to_string(dead) + "-7.tmp");
    // The process that started this test is still running, so a file with its pid belongs to a
    // live writer and has to stay.
    const auto live = out_ / (".model.vstr.vestral-write-" + std::to_string(::getppid()) + "-1.tmp");
    const auto unrelated = out_ / ".notes.tmp";
    // Named alike, but no temporary of this destination: another program's, or the user's.
    const auto another = out_ / (".notes.vestral-write-" + std::to_string(dead) + "-7.tmp");
    write_bytes(another, "x");
    write_bytes(stale, "");
    ASSERT_EQ(::truncate(stale.c_str(), 3LL << 30), 0);  // a sparse multi-gigabyte leftover
    write_bytes(live, "x");
    write_bytes(unrelated, "x");
    convert();
    // The sweep happens while the pack is described, so the stale file is gone before any tensor
    // is written and its disk space is free for the new pack.
    auto prepared = describe_imported_pack(out_ / "model.vstr", arch_, metadata_, {});
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
    EXPECT_TRUE(std::filesystem::exists(another));
}

// A writer's pid may be this very process's now: a file last written before this process started
// is an earlier writer's leftover and goes, one this process writes stays.
TEST(DeadWriterFiles, AFileOfAnEarlierWriterWithThisProcesssPidGoes) {
    TempDir folder;
    const std::string own = std::to_string(::getpid());
    const auto earlier = folder / (".local-import.vestral-write-" + own + "-1.vstr");
    const auto current = folder / (".local-import.vestral-write-" + own + "-2.vstr");
    write_bytes(earlier, "partial");
    write_bytes(current, "partial");
    // A day back is well before this process started, while the other file keeps the time at which
    // it was just written. Both names carry the same pid, so the time is all that tells the two
    // apart.
    std::filesystem::last_write_time(earlier, std::filesystem::last_write_time(earlier) - std::chrono::hours(24));
    EXPECT_EQ(remove_store_temporaries_of_dead_writers(folder.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(earlier));
    EXPECT_TRUE(std::filesystem::exists(current));
}

// A file no unlink can remove while it lives: immutable for root, in a read-only folder for
// anyone else.
class StuckFile {
public:
    // Root may delete from a folder whatever its mode, so for root the file itself is made
    // immutable. For anyone else the parent folder loses its write permission, which holds all of
    // its entries in place. The file therefore needs a folder of its own, or its neighbours would
    // be stuck as well.
    explicit StuckFile(std::filesystem::path path) : path_(std::move(path)) {
        write_bytes(path_, "x");
        stuck_ = ::geteuid() == 0 ? set_immutable(true) : ::chmod(path_.parent_path().c_str(), 0555) == 0;
    }
    // The hold must end before the temporary folder around it is removed, or that removal would
    // fail. A test has to declare this object after the folder, so that it is destroyed first.
    ~StuckFile() { release(); }
    bool stuck() const { return stuck_; }
    void release() {
        // The flag is cleared before the hold is undone, so a second call, such as the
        // destructor's after an explicit release, does nothing.
        if (!stuck_) return;
        stuck_ = false;
        if (::geteuid() == 0) {
            (void)set_immutable(false);
        } else {
            (void)::chmod(path_.parent_path().c_str(), 0755);
        }
    }

private:
    bool set_immutable(bool on) const {
        UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        int flags = 0;
        // The current flags are read first, so that setting or clearing the one bit leaves the
        // others as they were. A file system without such flags, or a root without the right to
        // set them, gives false here, and the test is then skipped.
        if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    std::filesystem::path path_;
    bool stuck_ = false;
};

TEST(DeadWriterFiles, OneStuckFileKeepsNothingElseOfADeadWritersFolder) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    TempDir models;
    // Packs a removal had set aside when it was killed: many, so that the stuck one is not last.
    const auto left = models / (".removing.vestral-write-" + std::to_string(dead) + "-1.tmp");
    std::vector<std::filesystem::path> others;
    for (int i = 0; i < 32; ++i) {
        const auto pack = left / std::to_string(i);
        std::filesystem::create_directories(pack);
        others.push_back(pack / "content");
        write_bytes(others.back(), "pack");
    }
    // A link in it goes, what it names stays.
    const auto outside = models / "kept";
    std::filesystem::create_directories(outside);
    write_bytes(outside / "content", "kept");
    std::filesystem::create_directory_symlink(outside, left / "link");
    // Checked below through its parent, the link itself. An existence check follows links, and the
    // target is shown to be still there, so a false answer can only mean that the link is gone.
    others.push_back(left / "link" / "content");
    std::filesystem::create_directories(left / "held");
    StuckFile stuck(left / "held" / "content");
    if (!stuck.stuck()) GTEST_SKIP() << "this file system cannot make a file that resists removal";

    // The count is of top-level entries that are gone entirely. One file held back keeps its
    // folder, so the sweep reports 0 although it has removed all the packs around it.
    EXPECT_EQ(remove_store_temporaries_of_dead_writers(models.path()), 0u);
    for (const auto& other : others) EXPECT_FALSE(std::filesystem::exists(other.parent_path())) << other;
    EXPECT_TRUE(std::filesystem::exists(left / "held" / "content"));
    EXPECT_TRUE(std::filesystem::exists(outside / "content"));
    EXPECT_NE(remove_folder_tree(left), std::error_code());

    stuck.release();
    // With the hold released a second sweep finishes the work. It counts the whole tree as one
    // entry.
    EXPECT_EQ(remove_store_temporaries_of_dead_writers(models.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(left));
}

// The start-up sweep of the models folder takes what a killed kernel made there, each of its own
// name and kind; the user's entries named alike, or of another kind, stay.
TEST(DeadWriterFiles, TheStoreSweepTakesOnlyWhatTheStoreMade) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    TempDir models;
    const std::string pid = std::to_string(dead);
    const std::string staged = ".local-import.vestral-write-" + pid + "-1.vstr";
    // Each row gives a name, whether it is made as a folder, and whether the sweep should take it.
    // The name alone does not decide: a store file's name on a folder stays. The set-aside name
    // goes as a folder and as a file. A staged file's own temporary, with the pattern nested in
    // itself, goes too, but the same nesting around another name stays, as does a name with
    // something added at its end.
    const struct {
        std::string name;
        bool folder;
        bool swept;
    } cases[] = {
        {staged, false, true},
        {"." + staged + ".vestral-write-" + pid + "-2.tmp", false, true},
        {".removing.vestral-write-" + pid + "-3.tmp", true, true},
        {".local-import.vestral-write-" + pid + "-4.vstr", true, false},
        {".removing.vestral-write-" + pid + "-5.tmp", false, true},
        {".notes.vestral-write-" + pid + "-6.tmp", false, false},
        {".photos.vestral-write-" + pid + "-7.tmp", true, false},
        {".photos.vestral-write-" + pid + "-8.vstr", false, false},
        {"." + staged + ".vestral-write-" + pid + "-9.tmp", true, false},
        {"..notes.vestral-write-" + pid + "-1.vstr.vestral-write-" + pid + "-2.tmp", false, false},
        {".local-import.vestral-write-" + pid + "-10.vstr.bak", false, false},
    };
    for (const auto& c : cases) {
        if (c.folder) {
            std::filesystem::create_directories(models / c.name);
            // A file inside makes the folder hold something to lose, so a sweep that merely tries
            // to remove empty folders could not pass unnoticed as one that leaves them alone.
            write_bytes(models / c.name / "kept", "mine");
        } else {
            write_bytes(models / c.name, "mine");
        }
    }
    remove_store_temporaries_of_dead_writers(models.path());
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(models / c.name), !c.swept) << c.name;
}

// An atomic write makes files only: a folder of its naming is not one.
TEST(DeadWriterFiles, AFolderNamedLikeAnAtomicWritesStagingFileStays) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    TempDir models;
    // Atomic writes use another pattern, with the pid and the counter in hexadecimal, and they
    // have a sweep of their own. The two names differ in the counter alone, so the kind of entry
    // is what decides between them.
    const auto name = [&](int counter) { return fmt::format(".vestral-{:x}-1-{:x}.tmp", dead, counter); };
    write_bytes(models / name(1), "staged");
    std::filesystem::create_directories(models / name(2));
    write_bytes(models / name(2) / "kept", "mine");
    EXPECT_EQ(remove_staging_files_of_dead_writers(models.path()), 1u);
    EXPECT_FALSE(std::filesystem::exists(models / name(1)));
    EXPECT_TRUE(std::filesystem::exists(models / name(2) / "kept"));
}

}  // namespace
}  // namespace vestral::pack_import
