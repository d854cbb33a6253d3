/*
 * Writes one-tensor packs that differ in their alignment entry, opens them as runtime sources and
 * checks that the tensor reader takes over a usable alignment or refuses with an error that names
 * the file. Bad values are patched into a finished file, so the writer never sees them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "packs/gguf_write.h"
#include "packs/tensor_reader_open.h"
#include "test_support.h"

namespace vestral::ggml_runtime {
namespace {

// A one-tensor pack written with the alignment key at 64, then given `alignment` in place.
std::filesystem::path pack_with_alignment(const vestral::testing::TempDir& dir, const char* name,
                                          std::optional<std::uint32_t> alignment) {
    // The tensor below refers to these 32 bytes without copying them, so they must live until the
    // pack is written.
    const std::vector<float> values(8, 1.0f);
    const GgufPackTensor tensor{"w", {8}, {reinterpret_cast<const unsigned char*>(values.data()), values.size() * 4}};
    PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("test");
    // The writer gets 64 whatever the case asks for; the requested value replaces it afterwards.
    if (alignment) metadata["general.alignment"].v = std::uint32_t{64};
    const auto path = dir / name;
    EXPECT_TRUE(write_gguf_pack(path, metadata, std::span(&tensor, 1)).has_value());
    if (alignment && *alignment != 64) {
        std::string bytes = vestral::testing::read_bytes(path);
        const std::string key = "general.alignment";
        // GGUF stores a 4-byte type between a key and its value, so the value starts 17 + 4 = 21
        // bytes after the key's first character.
        const auto at = bytes.find(key) + key.size() + 4;  // past the key and the value's type
        std::memcpy(bytes.data() + at, &*alignment, 4);
        std::filesystem::remove(path);
        vestral::testing::write_bytes(path, bytes);
    }
    return path;
}

TEST(OpenGgufTensorReader, AlignmentFromThePacksMetadata) {
    vestral::testing::TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::uint32_t> alignment;
        std::optional<std::uint64_t> opened;  // none: refused, naming the file
    };
    // The GGUF parse admits powers of two only, so 48 is refused with 12 and 0.
    const Case cases[] = {
        {"absent", std::nullopt, 32}, {"64", 64, 64}, {"48", 48, std::nullopt}, {"12", 12, std::nullopt}, {"0", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = pack_with_alignment(dir, c.name, c.alignment);
        auto source = open_runtime_source(path);
        // Opening the source succeeds even for the bad values; the refusal comes from the reader.
        ASSERT_TRUE(source.has_value());
        auto reader = open_gguf_tensor_reader(*source);
        if (c.opened) {
            ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
            // A pack without the entry gets GGUF's default of 32.
            EXPECT_EQ(reader->alignment, *c.opened);
        } else {
            ASSERT_FALSE(reader.has_value());
            EXPECT_FALSE(reader.error().cause.empty());
            EXPECT_EQ(reader.error().to_string(),
                      "could not create GGUF tensor reader from '" + path.string() + "': " + reader.error().cause);
        }
    }
}

}  // namespace
}  // namespace vestral::ggml_runtime
