// GGUF: write-then-parse round trips and the bounded parser's refusals.
#include "ggml-ext.h"
#include "gguf.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <string>
#include <unistd.h>

using namespace ggml_test;

namespace {

// std::unique_ptr calls this for a non-null pointer only, so a refused parse, which yields null,
// needs no extra handling when the owner goes out of scope.
struct GgufDeleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
using Gguf = std::unique_ptr<gguf_context, GgufDeleter>;

// Wide enough for the small files made here, so a parse under these limits is refused for its
// content unless a case exceeds a figure on purpose. The table of malformed files steps one past
// them, with 1000001 tensors or a length of 16777217, so a changed figure means changing those
// cases too.
constexpr gguf_parse_limits WIDE_LIMITS = {1000000, 100000, 16777216, 16777216, 268435456};

// The tag keeps the tests of one process apart and the process id keeps parallel runs apart, so
// two writers do not share a file. The caller removes the file.
std::string temp_path(const char * tag) {
    return ::testing::TempDir() + "ggml_gguf_" + tag + "_" + std::to_string(getpid()) + ".gguf";
}

// Binary mode keeps the bytes as written. The default-constructed second iterator marks the end of
// the stream. A file that cannot be opened gives an empty vector, so callers notice it as a wrong
// size or wrong content.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Byte-level writer for hand-made files, so each malformed case names exactly what it breaks.
class Bytes {
  public:
    // Numbers go out in the host's byte order, which is GGUF's usual little-endian layout on a
    // little-endian machine. The tests that patch a single version byte rely on the same order.
    Bytes & u32(uint32_t v) { return raw(&v, 4); }
    Bytes & u64(uint64_t v) { return raw(&v, 8); }
    // A string is a 64-bit length and then its characters, with no terminator. The length comes
    // from the std::string, so a NUL inside is kept and counted, which the case of the key with a
    // NUL needs.
    Bytes & str(const std::string & s) {
        u64(s.size());
        return raw(s.data(), s.size());
    }
    // Appends at the end and returns the object itself, so the order of the chained calls is the
    // order of the bytes in the file.
    Bytes & raw(const void * p, size_t n) {
        const auto * b = (const uint8_t *)p;
        data.insert(data.end(), b, b + n);
        return *this;
    }
    // Takes 24 bytes: the magic at 0, the version at 4, the tensor count at 8 and the key count at
    // 16. The counts are written as given and need not match what follows, which lets a case claim
    // more entries than it holds.
    Bytes & header(uint32_t version, uint64_t n_tensors, uint64_t n_kv) { return raw("GGUF", 4).u32(version).u64(n_tensors).u64(n_kv); }
    // The dimension count is the length of `ne`, so five entries really write a five. The cast
    // keeps the bit pattern of a negative size: -2 goes out as 0xFFFFFFFFFFFFFFFE. The offset
    // counts from the start of the data section, not of the file.
    Bytes & tensor(const std::string & name, std::vector<int64_t> ne, uint32_t type, uint64_t offset) {
        str(name).u32((uint32_t)ne.size());
        for (int64_t d : ne) {
            u64((uint64_t)d);
        }
        return u32(type).u64(offset);
    }
    // Fills with zeros up to the next multiple, so 93 bytes become 96 and 96 stay 96. Call it
    // after the last tensor entry and before the data, because the data section starts on an
    // aligned position.
    Bytes & pad(size_t alignment) {
        data.resize(GGML_PAD(data.size(), alignment), 0);
        return *this;
    }
    // Public so that a case can cut, patch or extend the finished bytes.
    std::vector<uint8_t> data;
};

// The start value of -100 makes a status that the parser left unwritten stand out. Each call also
// checks that a null context and a status other than OK go together. The context is freed on
// return, so just the status gets out.
int32_t parse_status(const std::vector<uint8_t> & bytes, const gguf_parse_limits & limits = WIDE_LIMITS) {
    int32_t status = -100;
    Gguf ctx(gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, nullptr}, &limits, &status));
    EXPECT_EQ(ctx == nullptr, status != GGUF_PARSE_OK);
    return status;
}

// One f32 tensor "t" of 8 elements, data included.
Bytes valid_file() {
    // The header ends at byte 24, the key and its value at 60, the tensor entry at 93, the padding
    // at 96 and the data at 128. Cases that cut the file depend on this: 10 bytes end inside the
    // header, and 30 end inside the length of the first key.
    Bytes b;
    b.header(3, 1, 1).str("general.name").u32(GGUF_TYPE_STRING).str("tiny");
    b.tensor("t", {8}, GGML_TYPE_F32, 0).pad(32);
    std::vector<uint8_t> data(32, 7);
    b.raw(data.data(), data.size());
    return b;
}

// Builds a context in memory, writes it to disk, parses the bytes back and compares the metadata,
// the raw file and the loaded tensors with what went in. Many integers lie outside the range of
// the same width with the other sign, so 200 read as a signed byte or 60000 as a signed 16-bit
// value would show.
TEST(GgufRoundTrip, EveryValueKindAndEveryTensorType) {
    Gguf out(gguf_init_empty());
    gguf_set_val_u8(out.get(), "k.u8", 200);
    gguf_set_val_i8(out.get(), "k.i8", -100);
    gguf_set_val_u16(out.get(), "k.u16", 60000);
    gguf_set_val_i16(out.get(), "k.i16", -30000);
    gguf_set_val_u32(out.get(), "k.u32", 4000000000u);
    gguf_set_val_i32(out.get(), "k.i32", -2000000000);
    gguf_set_val_f32(out.get(), "k.f32", 1.5f);
    gguf_set_val_u64(out.get(), "k.u64", 1ull << 60);
    gguf_set_val_i64(out.get(), "k.i64", -(1ll << 60));
    gguf_set_val_f64(out.get(), "k.f64", -2.25);
    gguf_set_val_bool(out.get(), "k.bool", true);
    gguf_set_val_str(out.get(), "k.str", "héllo");
    const uint32_t arr[3] = {1, 2, 3};
    gguf_set_arr_data(out.get(), "k.arr_u32", GGUF_TYPE_UINT32, arr, 3);
    const char * strs[3] = {"a", "", "ccc"};
    gguf_set_arr_str(out.get(), "k.arr_str", strs, 3);
    // An empty array has no data to point to, and it must still come back as a key; the count of
    // 15 further down includes it.
    gguf_set_arr_data(out.get(), "k.arr_empty", GGUF_TYPE_FLOAT32, nullptr, 0);
    gguf_set_val_u32(out.get(), "k.u8", 5); // replacing a key moves it to the end

    // Room for 64 tensor headers and 1 MiB for data and alignment. The last field is false, so the
    // tensors get their memory from this pool; more types or a larger shape may need a larger one.
    Context tctx(ggml_init({64 * ggml_tensor_overhead() + (1 << 20), nullptr, false}));
    std::vector<std::vector<uint8_t>> payloads;
    int n_types = 0;
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        // A type number without a block size is a gap in the enum, and no tensor can be made of
        // it. Skipping it means that tensor indices and type numbers drift apart, so later checks
        // use the type stored in the file.
        const int64_t blck = ggml_blck_size((ggml_type)t);
        if (blck <= 0) {
            continue;
        }
        // Two blocks per row keep the row a whole number of blocks for block-based types as well:
        // a type with blocks of 32 elements gets a shape of 64 by 3.
        ggml_tensor * tensor = ggml_new_tensor_2d(tctx.get(), (ggml_type)t, blck * 2, 3);
        ASSERT_NE(tensor, nullptr) << t;
        ggml_format_name(tensor, "tensor.%d", t);
        // The pattern starts at the type number and steps by 31, modulo 256. Type 2 gives 2, 33,
        // 64 and so on, so a shifted payload or one taken from another tensor fails the
        // comparison.
        for (size_t i = 0; i < ggml_nbytes(tensor); ++i) {
            ((uint8_t *)tensor->data)[i] = (uint8_t)(i * 31 + t);
        }
        ASSERT_TRUE(gguf_add_tensor(out.get(), tensor));
        // The refused second add must also leave the list alone; a stray entry would break the
        // later comparison with n_types.
        EXPECT_FALSE(gguf_add_tensor(out.get(), tensor)) << "duplicate name";
        // Keeps a copy of the bytes in the order of adding, so index i of this list belongs to
        // tensor i of the parsed file.
        payloads.emplace_back((uint8_t *)tensor->data, (uint8_t *)tensor->data + ggml_nbytes(tensor));
        ++n_types;
    }
    const std::string path = temp_path("roundtrip");
    // The false asks for the tensor data as well; with true the metadata alone is written.
    ASSERT_TRUE(gguf_write_to_file(out.get(), path.c_str(), false));
    const std::vector<uint8_t> file = read_file(path);
    std::remove(path.c_str());

    ggml_context * data_ctx = nullptr;
    int32_t status = -1;
    // Unlike parse_status, this call asks for the tensor data: the parser hands back a second
    // context through data_ctx, with tensors that can be looked up by name.
    Gguf in(gguf_init_from_buffer_with_limits(file.data(), file.size(), {false, &data_ctx}, &WIDE_LIMITS, &status));
    ASSERT_NE(in, nullptr) << status;
    // The data context is separate from the gguf context and needs its own owner. It is taken
    // right after the parse is known to have succeeded, so a later failing ASSERT, which returns
    // from the test, does not leak it.
    Context data_owner(data_ctx);
    EXPECT_EQ(gguf_get_version(in.get()), 3u);
    EXPECT_EQ(gguf_get_alignment(in.get()), 32u);
    EXPECT_EQ(gguf_get_data_offset(in.get()) % 32, 0u);
    // Fifteen different names were set, k.u8 twice. Setting it again moved it from the front to
    // index 14 and changed its type to a 32-bit one, which leaves k.i8 at index 0.
    ASSERT_EQ(gguf_get_n_kv(in.get()), 15);
    EXPECT_STREQ(gguf_get_key(in.get(), 0), "k.i8");
    EXPECT_STREQ(gguf_get_key(in.get(), 14), "k.u8");
    EXPECT_EQ(gguf_get_val_u32(in.get(), 14), 5u);
    auto key = [&](const char * k) { return gguf_find_key(in.get(), k); };
    EXPECT_EQ(gguf_get_val_i8(in.get(), key("k.i8")), -100);
    EXPECT_EQ(gguf_get_val_u16(in.get(), key("k.u16")), 60000);
    EXPECT_EQ(gguf_get_val_i16(in.get(), key("k.i16")), -30000);
    EXPECT_EQ(gguf_get_val_u32(in.get(), key("k.u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(in.get(), key("k.i32")), -2000000000);
    // Exact comparison is fine for 1.5 and -2.25, as both have an exact binary form.
    EXPECT_EQ(gguf_get_val_f32(in.get(), key("k.f32")), 1.5f);
    EXPECT_EQ(gguf_get_val_u64(in.get(), key("k.u64")), 1ull << 60);
    EXPECT_EQ(gguf_get_val_i64(in.get(), key("k.i64")), -(1ll << 60));
    EXPECT_EQ(gguf_get_val_f64(in.get(), key("k.f64")), -2.25);
    EXPECT_TRUE(gguf_get_val_bool(in.get(), key("k.bool")));
    EXPECT_STREQ(gguf_get_val_str(in.get(), key("k.str")), "héllo");
    // Asking for a number where a string is stored gives 0 and does not reinterpret the string's
    // bytes.
    EXPECT_EQ(gguf_get_val_u32(in.get(), key("k.str")), 0u) << "wrong-type getter";
    EXPECT_EQ(gguf_get_kv_type(in.get(), key("k.arr_u32")), GGUF_TYPE_ARRAY);
    EXPECT_EQ(gguf_get_arr_type(in.get(), key("k.arr_u32")), GGUF_TYPE_UINT32);
    ASSERT_EQ(gguf_get_arr_n(in.get(), key("k.arr_u32")), 3u);
    EXPECT_EQ(std::memcmp(gguf_get_arr_data(in.get(), key("k.arr_u32")), arr, sizeof(arr)), 0);
    ASSERT_EQ(gguf_get_arr_n(in.get(), key("k.arr_str")), 3u);
    EXPECT_STREQ(gguf_get_arr_str(in.get(), key("k.arr_str"), 1), "");
    EXPECT_STREQ(gguf_get_arr_str(in.get(), key("k.arr_str"), 2), "ccc");
    // Index 3 is one past the last of the three strings. The next check covers another null: a
    // string array offers no flat block of data, so its elements have to be fetched one at a time.
    EXPECT_EQ(gguf_get_arr_str(in.get(), key("k.arr_str"), 3), nullptr);
    EXPECT_EQ(gguf_get_arr_data(in.get(), key("k.arr_str")), nullptr);
    EXPECT_EQ(gguf_get_arr_n(in.get(), key("k.arr_empty")), 0u);

    ASSERT_EQ(gguf_get_n_tensors(in.get()), n_types);
    for (int64_t i = 0; i < n_types; ++i) {
        const std::string name = gguf_get_tensor_name(in.get(), i);
        const ggml_type type = gguf_get_tensor_type(in.get(), i);
        // The name carries the number of the type, which ties the two together whatever numbers
        // were skipped when writing.
        EXPECT_EQ(name, "tensor." + std::to_string(type));
        // Four sizes are filled in even for a tensor with two dimensions; the unused ones come
        // back as 1.
        int64_t ne[4];
        ASSERT_TRUE(gguf_get_tensor_ne(in.get(), i, ne));
        EXPECT_EQ(ne[0], ggml_blck_size(type) * 2);
        EXPECT_EQ(ne[1], 3);
        EXPECT_EQ(ne[2], 1);
        EXPECT_EQ(gguf_get_tensor_offset(in.get(), i) % 32, 0u);
        ASSERT_EQ(gguf_get_tensor_size(in.get(), i), payloads[(size_t)i].size());
        // Tensor offsets are relative to the data section, so the place in the file is the sum of
        // both offsets. Comparing here tests the written file; comparing `loaded` below tests the
        // copy the parser made.
        const uint8_t * in_file = file.data() + gguf_get_data_offset(in.get()) + gguf_get_tensor_offset(in.get(), i);
        EXPECT_EQ(std::memcmp(in_file, payloads[(size_t)i].data(), payloads[(size_t)i].size()), 0) << name;
        ggml_tensor * loaded = ggml_get_tensor(data_ctx, name.c_str());
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(std::memcmp(loaded->data, payloads[(size_t)i].data(), payloads[(size_t)i].size()), 0);
    }
    int64_t ne[4];
    // Valid indices end at n_types - 1, so n_types is the first one that must be refused.
    EXPECT_FALSE(gguf_get_tensor_ne(in.get(), n_types, ne));
}

// The predicted size, the metadata written to memory and the metadata written to disk must agree.
// The buffer has to be sized first, because gguf_get_meta_data takes no length.
TEST(GgufRoundTrip, MetaOnlyWriteMatchesMetaSize) {
    Gguf out(gguf_init_empty());
    gguf_set_val_str(out.get(), "general.architecture", "test");
    const std::string path = temp_path("meta");
    ASSERT_TRUE(gguf_write_to_file(out.get(), path.c_str(), true));
    const std::vector<uint8_t> file = read_file(path);
    std::remove(path.c_str());
    ASSERT_EQ(file.size(), gguf_get_meta_size(out.get()));
    std::vector<uint8_t> meta(gguf_get_meta_size(out.get()));
    gguf_get_meta_data(out.get(), meta.data());
    EXPECT_EQ(meta, file);
}

// Two f32 tensors of 8 elements at the given offsets, with room for both.
std::vector<uint8_t> two_tensors(uint64_t first, uint64_t second) {
    // The entries end at byte 90 and are padded to 96. The 128 data bytes hold 32-byte tensors at
    // 0, 32 or 64, so a refusal comes from how the tensors are placed and not from missing data.
    Bytes b;
    b.header(3, 2, 0).tensor("a", {8}, GGML_TYPE_F32, first).tensor("b", {8}, GGML_TYPE_F32, second).pad(32);
    b.data.resize(b.data.size() + 128, 0);
    return b.data;
}

TEST(GgufWrite, AFailedWriteLeavesTheTargetAsItWasAndNoTemporaryBehind) {
    std::string dir = ::testing::TempDir() + "ggml_gguf_write_XXXXXX";
    // mkdtemp rewrites the X's in place, hence the mutable string. A folder of its own is what
    // makes counting its entries meaningful.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string target = dir + "/pack.gguf";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the write under test starts.
    std::ofstream(target) << "old";
    // One entry means the target alone; a leftover temporary file would make it two.
    auto entries = [&] { return std::distance(std::filesystem::directory_iterator(dir), {}); };

    // A tensor without data fails the write after the metadata went out.
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    // The context was created without memory for data, so the tensor has a shape and a size but a
    // null data pointer.
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_set_name(t, "t");
    Gguf out(gguf_init_empty());
    gguf_add_tensor(out.get(), t);
    EXPECT_FALSE(gguf_write_to_file(out.get(), target.c_str(), false));
    EXPECT_EQ(read_file(target), std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_EQ(entries(), 1);

    // The same context can be written as metadata alone, since that does not need the missing
    // data. This time the old content must be replaced.
    EXPECT_TRUE(gguf_write_to_file(out.get(), target.c_str(), true));
    EXPECT_EQ(read_file(target).size(), gguf_get_meta_size(out.get()));
    EXPECT_EQ(entries(), 1);
    ggml_free(ctx);
    std::filesystem::remove_all(dir);
}

// With one dimension the entry ends at byte 57 and the data starts at 64. The caller sets the
// number of data bytes separately from the shape, so a case can give too few or keep them
// plentiful and break something else.
std::vector<uint8_t> with_tensor(std::vector<int64_t> ne, uint32_t type, uint64_t offset, size_t data_bytes) {
    Bytes b;
    b.header(3, 1, 0).tensor("t", std::move(ne), type, offset).pad(32);
    b.data.resize(b.data.size() + data_bytes, 0);
    return b.data;
}

TEST(GgufParse, ValidHandMadeFileParses) {
    EXPECT_EQ(parse_status(valid_file().data), GGUF_PARSE_OK);
    Bytes v2 = valid_file();
    // Changes the low byte of the version from 3 to 2 and leaves the rest, so the same layout must
    // parse under both versions.
    v2.data[4] = 2;
    EXPECT_EQ(parse_status(v2.data), GGUF_PARSE_OK);
    EXPECT_EQ(parse_status(two_tensors(0, 32)), GGUF_PARSE_OK);
    // An empty tensor: a zero dimension is a shape, not a fault, when the others fit.
    EXPECT_EQ(parse_status(with_tensor({0, 1ll << 40}, GGML_TYPE_F32, 0, 0)), GGUF_PARSE_OK);
    // Metadata only: no tensors, and the file ends right after the last value, unpadded.
    Bytes meta;
    // Header 24, key 20, type 4 and value 12 make 60 bytes, which is 28 past a multiple of 32. The
    // assertion below keeps that premise true if the strings are edited.
    meta.header(3, 0, 1).str("general.name").u32(GGUF_TYPE_STRING).str("tiny");
    ASSERT_NE(meta.data.size() % 32, 0u);
    EXPECT_EQ(parse_status(meta.data), GGUF_PARSE_OK);
}

// `make` is a plain function pointer, so the lambdas in the table cannot capture anything; each
// file is built when its test runs. `what` is both the failure message and the source of the
// test's name, so the texts must stay distinct.
struct Malformed {
    const char * what;
    std::vector<uint8_t> (*make)();
    int32_t status;
};

class MalformedFiles : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedFiles, GetTheirStatus) {
    EXPECT_EQ(parse_status(GetParam().make()), GetParam().status) << GetParam().what;
}

// Some figures behind the cases: 2^40 times 2^40 is 2^80 and overflows the element count, while
// 2^62 elements fit a 64-bit count but need 2^65 bytes as f64. A row of 33 is not a multiple of
// the 32-element block of Q8_0. An offset of 16 breaks the alignment of 32.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedFiles,
    ::testing::Values(
        Malformed{"truncated header", [] { auto d = valid_file().data; d.resize(10); return d; }, GGUF_PARSE_MALFORMED},
        Malformed{"empty buffer", [] { return std::vector<uint8_t>{}; }, GGUF_PARSE_MALFORMED},
        Malformed{"bad magic", [] { auto d = valid_file().data; d[0] = 'X'; return d; }, GGUF_PARSE_MALFORMED},
        Malformed{"version 1", [] { auto d = valid_file().data; d[4] = 1; return d; }, GGUF_PARSE_MALFORMED},
        Malformed{"truncated key", [] { auto d = valid_file().data; d.resize(30); return d; }, GGUF_PARSE_MALFORMED},
        Malformed{"tensor past the end", [] { auto d = valid_file().data; d.resize(d.size() - 1); return d; },
                  GGUF_PARSE_MALFORMED},
        Malformed{"tensor offset past the data", [] { return with_tensor({8}, GGML_TYPE_F32, 64, 32); },
                  GGUF_PARSE_MALFORMED},
        Malformed{"duplicate tensor name",
                  [] {
                      // The two tensors lie at 0 and 32 with 64 bytes of data, a layout that is
                      // accepted under different names, so the name is the sole fault.
                      Bytes b;
                      b.header(3, 2, 0).tensor("t", {8}, 0, 0).tensor("t", {8}, 0, 32).pad(32);
                      b.data.resize(b.data.size() + 64);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"duplicate key",
                  [] {
                      // Both entries are complete and their values differ, so the repeated key is
                      // what must be refused.
                      Bytes b;
                      b.header(3, 0, 2).str("k").u32(GGUF_TYPE_UINT8).raw("\1", 1).str("k").u32(GGUF_TYPE_UINT8).raw("\2", 1);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"retired tensor type", [] { return with_tensor({8}, 4, 0, 64); }, GGUF_PARSE_MALFORMED},
        Malformed{"tensor type past the table", [] { return with_tensor({8}, 43, 0, 64); }, GGUF_PARSE_MALFORMED},
        Malformed{"negative dimension", [] { return with_tensor({8, -2}, GGML_TYPE_F32, 0, 64); }, GGUF_PARSE_MALFORMED},
        Malformed{"overflowing dimensions",
                  [] { return with_tensor({1ll << 40, 1ll << 40}, GGML_TYPE_F32, 0, 64); }, GGUF_PARSE_MALFORMED},
        Malformed{"a zero dimension beside overflowing ones",
                  [] { return with_tensor({0, 1ll << 40, 1ll << 40}, GGML_TYPE_F32, 0, 0); }, GGUF_PARSE_MALFORMED},
        Malformed{"overflowing byte size",
                  [] { return with_tensor({1ll << 62, 1}, GGML_TYPE_F64, 0, 64); }, GGUF_PARSE_MALFORMED},
        Malformed{"five dimensions", [] { return with_tensor({1, 1, 1, 1, 1}, GGML_TYPE_F32, 0, 64); },
                  GGUF_PARSE_MALFORMED},
        Malformed{"row not a whole block", [] { return with_tensor({33}, GGML_TYPE_Q8_0, 0, 128); }, GGUF_PARSE_MALFORMED},
        Malformed{"misaligned offset", [] { return with_tensor({8}, GGML_TYPE_F32, 16, 64); }, GGUF_PARSE_MALFORMED},
        Malformed{"two tensors at one offset", [] { return two_tensors(0, 0); }, GGUF_PARSE_MALFORMED},
        Malformed{"a gap between tensors", [] { return two_tensors(0, 64); }, GGUF_PARSE_MALFORMED},
        Malformed{"tensors out of order", [] { return two_tensors(32, 0); }, GGUF_PARSE_MALFORMED},
        Malformed{"alignment not a power of two",
                  [] {
                      // 48 is a multiple of 16 but not a power of two, so a test for divisibility
                      // alone would not be enough.
                      Bytes b;
                      b.header(3, 0, 1).str("general.alignment").u32(GGUF_TYPE_UINT32).u32(48);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"key with a NUL inside",
                  [] {
                      Bytes b;
                      b.header(3, 0, 2).str("k").u32(GGUF_TYPE_UINT8).raw("\1", 1);
                      // The explicit length of 3 keeps the bytes after the NUL. Read as a C string
                      // this key would be "k", the same as the first one, although their stored
                      // bytes differ.
                      b.str(std::string("k\0x", 3)).u32(GGUF_TYPE_UINT8).raw("\2", 1);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"alignment of zero",
                  [] {
                      // Zero needs its own case: the common bit test v & (v - 1) gives 0 for it,
                      // just as for a power of two.
                      Bytes b;
                      b.header(3, 0, 1).str("general.alignment").u32(GGUF_TYPE_UINT32).u32(0);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"nested array",
                  [] {
                      // The outer array has one element, itself an array of bytes with a count of
                      // 0. The inner array is complete, so the refusal is about the nesting and
                      // not about missing bytes.
                      Bytes b;
                      b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_ARRAY).u64(1).u32(GGUF_TYPE_UINT8).u64(0);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"unknown value type",
                  [] {
                      // Four bytes follow the type number, so the file does not simply end where a
                      // value should be.
                      Bytes b;
                      b.header(3, 0, 1).str("k").u32(13).u32(0);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"array longer than the file",
                  [] {
                      // 1000 elements of 8 bytes need 8000 bytes and just 8 follow. The count is
                      // below the limits, so the status is MALFORMED.
                      Bytes b;
                      b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT64).u64(1000).u64(1);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"string longer than the file",
                  [] {
                      // The key claims 1048576 bytes, which is under the string limit, and 3
                      // follow. That separates this case from the one above the limit.
                      Bytes b;
                      b.header(3, 0, 1).u64(1u << 20).raw("abc", 3);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"tensor count the bytes cannot hold",
                  [] {
                      // 90000 tensors are under the limit, but the 4072 bytes after the header
                      // cannot describe them. An entry takes at least 24 bytes even with an empty
                      // name and no dimensions.
                      Bytes b;
                      b.header(3, 90000, 0);
                      b.data.resize(4096);
                      return b.data;
                  },
                  GGUF_PARSE_MALFORMED},
        Malformed{"tensor count above the limit", [] { return Bytes().header(3, 1000001, 0).data; },
                  GGUF_PARSE_LIMIT_EXCEEDED},
        Malformed{"key count above the limit", [] { return Bytes().header(3, 0, 1ull << 62).data; },
                  GGUF_PARSE_LIMIT_EXCEEDED},
        Malformed{"string above the limit",
                  [] {
                      // The length is one above the limit and also far beyond the 64 bytes that
                      // follow. Expecting LIMIT_EXCEEDED fixes the order: the limit is tested
                      // before the remaining file size.
                      Bytes b;
                      b.header(3, 0, 1).u64(16777217);
                      b.data.resize(b.data.size() + 64);
                      return b.data;
                  },
                  GGUF_PARSE_LIMIT_EXCEEDED},
        Malformed{"array above the limit",
                  [] {
                      // No elements follow at all, so here too the limit has to be tested before
                      // the file size.
                      Bytes b;
                      b.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT8).u64(16777217);
                      return b.data;
                  },
                  GGUF_PARSE_LIMIT_EXCEEDED}),
    [](const ::testing::TestParamInfo<Malformed> & info) { return ggml_test::test_name(info.param.what); });

TEST(GgufParse, ByteBudgetExhaustionIsAnAllocationFailure) {
    const std::vector<uint8_t> file = valid_file().data;
    gguf_parse_limits tight = WIDE_LIMITS;
    uint64_t structural = 0;
    // The arguments match valid_file, which has one tensor and one key. If that file gains
    // entries, these counts have to follow.
    ASSERT_TRUE(gguf_bounded_parser_structural_bytes(1, 1, &structural));
    tight.max_total_bytes = structural; // no room for the key and value bytes
    EXPECT_EQ(parse_status(file, tight), GGUF_PARSE_ALLOC_FAILED);
    // 64 more bytes are enough for the short texts of this file, so the same input passes once the
    // budget covers them.
    tight.max_total_bytes = structural + 64;
    EXPECT_EQ(parse_status(file, tight), GGUF_PARSE_OK);
}

// glibc counts large blocks, which it maps separately, in hblkhd and not in uordblks. Strings of
// several MiB would be missed without the sum.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Whether a string value fits or is refused, what the parse holds stays within its byte budget.
TEST(GgufParse, HeldBytesStayWithinTheByteBudget) {
    // 4 MiB of text against a budget of 6 MiB: one copy fits, while two would take 8 MiB.
    const std::string long_text(4u << 20, 'a');
    Bytes one;
    one.header(3, 0, 1).str("k").u32(GGUF_TYPE_STRING).str(long_text);
    Bytes many;
    // One string past a power of two, where a doubling buffer is nearly half empty.
    many.header(3, 0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(4097);
    for (int i = 0; i < 4097; ++i) {
        many.str(std::string(1024, 'b'));
    }
    gguf_parse_limits limits = WIDE_LIMITS;
    limits.max_total_bytes = 6u << 20;
    for (const Bytes * file : {&one, &many}) {
        // Taken after both input files are built, so their buffers are not counted as held by the
        // parse.
        const size_t before = heap_in_use();
        int32_t status = -100;
        Gguf ctx(gguf_init_from_buffer_with_limits(file->data.data(), file->data.size(), {true, nullptr}, &limits, &status));
        const size_t after = heap_in_use();
        // The sizes are unsigned, so a heap that shrank must give 0 and not wrap to a huge number.
        const size_t held = after > before ? after - before : 0;
        if (ctx) {
            EXPECT_LE(held, limits.max_total_bytes);
        } else {
            // Both texts stay below the string and array limits, so running out of the byte budget
            // is the one refusal accepted here.
            EXPECT_EQ(status, GGUF_PARSE_ALLOC_FAILED);
        }
    }
}

TEST(GgufParse, EveryTruncationIsRefusedWithoutReadingPastTheBuffer) {
    const std::vector<uint8_t> file = valid_file().data;
    // Runs from the empty buffer to 127 of the 128 bytes, so the last cut loses a single byte of
    // tensor data.
    for (size_t n = 0; n < file.size(); ++n) {
        // An exact-size heap copy lets the sanitizer builds catch any read past the end.
        std::vector<uint8_t> cut(file.begin(), file.begin() + (ptrdiff_t)n);
        EXPECT_EQ(parse_status(cut), GGUF_PARSE_MALFORMED) << n;
    }
}

TEST(GgufParse, InvalidArguments) {
    int32_t status = 0;
    // A null buffer with a length of 4 is the caller's mistake and has its own status, unlike the
    // empty buffer in the table, which counts as malformed.
    EXPECT_EQ(gguf_init_from_buffer_with_limits(nullptr, 4, {true, nullptr}, &WIDE_LIMITS, &status), nullptr);
    EXPECT_EQ(status, GGUF_PARSE_INVALID_ARGUMENT);
    const std::vector<uint8_t> file = valid_file().data;
    EXPECT_EQ(gguf_init_from_buffer_with_limits(file.data(), file.size(), {true, nullptr}, nullptr, &status), nullptr);
    EXPECT_EQ(status, GGUF_PARSE_INVALID_ARGUMENT);
}

TEST(GgufParse, QuoteFiguresGrowWithTheCounts) {
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(gguf_bounded_parser_structural_bytes(0, 0, &a));
    ASSERT_TRUE(gguf_bounded_parser_structural_bytes(256, 8192, &b));
    EXPECT_GT(a, 0u);
    // The figure must grow by more than one byte for each counted entry, and the check above shows
    // that even a file without entries costs something.
    EXPECT_GT(b, a + 256 + 8192);
    // A count this large cannot be turned into a byte figure in 64 bits, so the function must
    // report failure and not a wrapped result.
    EXPECT_FALSE(gguf_bounded_parser_structural_bytes(UINT64_MAX, 1, &b));
    EXPECT_GE(gguf_bounded_parser_payload_wire_multiplier(), 2u);
}

} // namespace
