#include "backend/image_identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend_reference.h"
#include "common/sha256.h"
#include "test_support.h"

namespace vestral::backend {

void PrintTo(const ImageIdentity& identity, std::ostream* os) {
    *os << identity.image_sha256 << " over " << identity.image_size_bytes << " bytes";
}

namespace {

using testing_reference::as_bytes;
using testing_reference::reference_folder;

std::string reference_image_bytes(std::string_view name) { return testing_reference::reference_file(name); }

void put_le_field(std::string& bytes, uint64_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + static_cast<uint64_t>(i)] = static_cast<char>(value >> (8 * i));
}

std::string identity_refusal(const std::expected<ImageIdentity, std::string>& identity) {
    return identity ? std::string("accepted") : identity.error();
}

uint64_t pe_offset(const std::string& bytes) {
    uint64_t e = 0;
    for (int i = 0; i < 4; ++i) e |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[60 + static_cast<uint64_t>(i)])) << (8 * i);
    return e;
}

TEST(ImageIdentity, MatchesTheIndependentReference) {
    auto reference = testing_reference::reference();
    ASSERT_TRUE(reference);
    for (const char* name : {"pe64.dll", "pe32.dll", "pe64-signed.dll", "libfixture.so"}) {
        const std::string bytes = reference_image_bytes(name);
        const auto& expected = reference->images.at(name);
        ASSERT_EQ(sha256_hex(bytes), expected.sha256) << name;
        const bool pe = std::string_view(name).ends_with(".dll");
        auto identity = pe ? compute_pe_image_identity(as_bytes(bytes)) : compute_elf_image_identity(as_bytes(bytes));
        ASSERT_TRUE(identity) << name << ": " << identity.error();
        if (pe) {
            EXPECT_EQ(identity->image_sha256, expected.image_sha256) << name;
            EXPECT_EQ(identity->image_size_bytes, expected.image_size_bytes) << name;
        } else {
            EXPECT_EQ(*identity, (ImageIdentity{sha256_hex(bytes), bytes.size()}));
        }
    }
    EXPECT_EQ(reference->images.at("pe32.dll").magic, 0x10Bu);
    EXPECT_EQ(reference->images.at("pe64.dll").magic, 0x20Bu);
}

TEST(PeImageIdentity, SigningKeepsTheIdentityOfAnUnsignedImage) {
    ASSERT_FALSE(reference_folder().empty());
    const std::string unsigned_image = reference_image_bytes("pe64.dll");
    const std::string signed_image = reference_image_bytes("pe64-signed.dll");
    // The unsigned image has a zero CheckSum and no security entry: its identity is its plain digest.
    EXPECT_EQ(compute_pe_image_identity(as_bytes(unsigned_image)),
              (ImageIdentity{sha256_hex(unsigned_image), unsigned_image.size()}));
    ASSERT_NE(sha256_hex(signed_image), sha256_hex(unsigned_image));
    EXPECT_EQ(compute_pe_image_identity(as_bytes(signed_image)), compute_pe_image_identity(as_bytes(unsigned_image)));
    // Bytes after the certificate table are part of the identity.
    EXPECT_EQ(compute_pe_image_identity(as_bytes(signed_image + "tail")),
              (ImageIdentity{sha256_hex(unsigned_image + "tail"), unsigned_image.size() + 4}));
}

TEST(PeImageIdentity, RefusesMalformedHeaders) {
    ASSERT_FALSE(reference_folder().empty());
    const std::string good = reference_image_bytes("pe64.dll");
    const uint64_t e = pe_offset(good);
    const uint64_t directories = e + 24 + 112;
    const uint64_t security = directories + 32;
    struct Row {
        const char* what;
        std::function<std::string()> make;
        const char* error;  // nullptr: accepted
    } rows[] = {
        {"one byte", [] { return std::string("M"); }, "file is not a PE image"},
        {"no MZ", [&] { return "ZM" + good.substr(2); }, "file is not a PE image"},
        {"63 bytes", [&] { return good.substr(0, 63); }, "PE structure is truncated"},
        {"offset past the end", [&] { auto b = good; put_le_field(b, 60, b.size(), 4); return b; }, "file has no PE signature"},
        {"wrong signature", [&] { auto b = good; b[e + 2] = 'X'; return b; }, "file has no PE signature"},
        {"cut inside the file header", [&] { return good.substr(0, e + 21); }, "PE structure is truncated"},
        {"optional header past the end", [&] { return good.substr(0, e + 100); }, "PE optional header is truncated"},
        {"magic 0x107", [&] { auto b = good; put_le_field(b, e + 24, 0x107, 2); return b; },
         "PE optional header has an unsupported magic"},
        {"N = 4", [&] { auto b = good; put_le_field(b, directories - 4, 4, 4); return b; },
         "PE image has no security directory entry"},
        {"N = 5", [&] { auto b = good; put_le_field(b, directories - 4, 5, 4); return b; }, nullptr},
        {"optional header too short for the entry", [&] { auto b = good; put_le_field(b, e + 20, 112 + 32 + 4, 2); return b; },
         "PE security metadata is outside the optional header"},
        {"table at offset 0", [&] { auto b = good; put_le_field(b, security + 4, 8, 4); return b; },
         "PE certificate table is outside the file"},
        {"table inside the optional header", [&] { auto b = good; put_le_field(b, security, e + 30, 4); put_le_field(b, security + 4, 8, 4); return b; },
         "PE certificate table is outside the file"},
        {"table past the end", [&] { auto b = good; put_le_field(b, security, b.size() - 4, 4); put_le_field(b, security + 4, 8, 4); return b; },
         "PE certificate table is outside the file"},
        {"table size wraps", [&] { auto b = good; put_le_field(b, security, 0x1000, 4); put_le_field(b, security + 4, 0xFFFFFFFF, 4); return b; },
         "PE certificate table is outside the file"},
    };
    for (const auto& row : rows) {
        const std::string bytes = row.make();
        auto identity = compute_pe_image_identity(as_bytes(bytes));
        if (row.error) {
            EXPECT_EQ(identity_refusal(identity), row.error) << row.what;
        } else {
            EXPECT_TRUE(identity) << row.what << ": " << identity.error();
        }
    }
}

TEST(ElfImageIdentity, RefusesHeadersOutsideTheFile) {
    ASSERT_FALSE(reference_folder().empty());
    const std::string good = reference_image_bytes("libfixture.so");
    struct Row {
        const char* what;
        std::function<std::string()> make;
        const char* error;
    } rows[] = {
        {"a PE image", [] { return std::string("MZ") + std::string(100, '\0'); }, "file is not an ELF image"},
        {"three bytes", [] { return std::string("\x7f" "EL"); }, "file is not an ELF image"},
        {"big-endian", [&] { auto b = good; b[5] = 2; return b; }, "ELF image is not a little-endian 32-bit or 64-bit image"},
        {"cut inside the header", [&] { return good.substr(0, 40); }, "ELF structure is truncated"},
        {"program headers past the end", [&] { auto b = good; put_le_field(b, 32, b.size(), 8); return b; },
         "ELF program headers are outside the file"},
        {"too many program headers", [&] { auto b = good; put_le_field(b, 56, 0xFFFF, 2); return b; },
         "ELF program headers are outside the file"},
        {"section headers past the end", [&] { auto b = good; put_le_field(b, 40, UINT64_MAX - 8, 8); return b; },
         "ELF section headers are outside the file"},
    };
    for (const auto& row : rows) {
        const std::string bytes = row.make();
        EXPECT_EQ(identity_refusal(compute_elf_image_identity(as_bytes(bytes))), row.error) << row.what;
    }
}

}  // namespace
}  // namespace vestral::backend
