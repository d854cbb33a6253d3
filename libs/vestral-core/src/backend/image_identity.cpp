/*
 * Checks the headers of a PE or ELF image held in memory and turns its bytes into a digest and a
 * byte count. The PE path first locates the checksum, the security directory entry and the
 * certificate table, then feeds the hash in pieces around them. The ELF path only proves that the
 * header tables lie in the file and hashes the input whole. Both read numbers through
 * image_le_field, which relies on the bounds checks made before each call.
 */
#include <array>
#include <cstdint>

#include "backend/image_identity.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vestral::backend {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint64_t kSecurityDirectoryIndex = 4;

// Assembles a little-endian number byte by byte, so the host's byte order and alignment do not
// matter. It checks no bounds: the caller must know that at + width lies inside bytes, and width
// may be at most 8.
uint64_t image_le_field(std::span<const unsigned char> bytes, uint64_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(bytes[at + static_cast<uint64_t>(i)]) << (8 * i);
    return v;
}

}  // namespace

std::expected<ImageIdentity, std::string> compute_pe_image_identity(std::span<const unsigned char> bytes) {
    const uint64_t size = bytes.size();
    auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
    // Every field is read only after its end is known to lie inside the input.
    auto inside = [&](uint64_t at, uint64_t width) { return at <= size && width <= size - at; };

    if (size < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return fail("file is not a PE image");
    if (size < 64) return fail("PE structure is truncated");
    const uint64_t e = image_le_field(bytes, 60, 4);
    if (!inside(e, 4) || image_le_field(bytes, e, 4) != 0x00004550) return fail("file has no PE signature");
    if (!inside(e + 20, 2)) return fail("PE structure is truncated");
    // The 4-byte signature and the 20-byte file header come before the optional header, whose
    // length is the 2-byte field at e + 20. As e came from a 32-bit field, these sums cannot wrap
    // in 64 bits.
    const uint64_t optional_end = e + 24 + image_le_field(bytes, e + 20, 2);
    if (optional_end > size) return fail("PE optional header is truncated");
    if (!inside(e + 24, 2)) return fail("PE structure is truncated");
    const uint64_t magic = image_le_field(bytes, e + 24, 2);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) return fail("PE optional header has an unsupported magic");
    // PE32+ widens several header fields, which moves the directory array from offset 96 to 112 of
    // the optional header. The directory count sits in the 4 bytes before the array in both forms.
    const uint64_t directories = e + 24 + (magic == kPe32Magic ? 96 : 112);
    if (!inside(directories - 4, 4)) return fail("PE structure is truncated");
    // Indexes start at 0, so a count of at least 5 is needed for entry 4 to exist.
    if (image_le_field(bytes, directories - 4, 4) <= kSecurityDirectoryIndex) {
        return fail("PE image has no security directory entry");
    }
    // The checksum is at offset 64 of the optional header in both forms, hence 24 + 64.
    const uint64_t checksum = e + 88;
    const uint64_t security = directories + 8 * kSecurityDirectoryIndex;
    // For PE32+ the security entry ends at 112 + 32 + 8, so an optional header shorter than 152
    // bytes is refused.
    if (optional_end < checksum + 4 || optional_end < security + 8) {
        return fail("PE security metadata is outside the optional header");
    }
    const uint64_t table = image_le_field(bytes, security, 4);
    const uint64_t table_size = image_le_field(bytes, security + 4, 4);
    const bool has_table = table != 0 || table_size != 0;
    // Unlike other directories, this one holds a file offset, so it can be compared with positions
    // in the input. Requiring it to start at or after optional_end also keeps the length
    // table_start - security - 8 below from wrapping.
    if (has_table && (table < optional_end || !inside(table, table_size))) {
        return fail("PE certificate table is outside the file");
    }

    static constexpr std::array<unsigned char, 8> kZeros{};
    const uint64_t table_start = has_table ? table : size;
    Sha256 h;
    // The pieces must follow file order, with 4 and 8 zero bytes standing where the skipped fields
    // were, so later bytes keep their place in the hashed stream.
    h.update(bytes.subspan(0, checksum));
    h.update(std::span(kZeros.data(), 4));
    h.update(bytes.subspan(checksum + 4, security - checksum - 4));
    h.update(std::span(kZeros.data(), 8));
    h.update(bytes.subspan(security + 8, table_start - security - 8));
    // Bytes after the certificate table still count, so data appended there changes the identity.
    if (has_table) h.update(bytes.subspan(table + table_size));
    // The zeroed fields stay in the count; only the table is taken off. A 1000-byte file with a
    // 200-byte table reports 800.
    return ImageIdentity{hex_lower(h.finish()), size - (has_table ? table_size : 0)};
}

std::expected<ImageIdentity, std::string> compute_elf_image_identity(std::span<const unsigned char> bytes) {
    const uint64_t size = bytes.size();
    auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
    // A table of `count` entries of `width` bytes at `at` lies inside the file, computed without overflow.
    auto table_inside = [&](uint64_t at, uint64_t count, uint64_t width) {
        // Dividing the room left avoids a sum that could wrap, as at may be any 64-bit value. A
        // count of 0 passes when at is inside the file, which covers an image without section
        // headers.
        return at <= size && (width == 0 || count <= (size - at) / width);
    };

    if (size < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
        return fail("file is not an ELF image");
    }
    if (size < 6) return fail("ELF structure is truncated");
    const unsigned char elf_class = bytes[4];
    // Byte 5 must say little-endian because image_le_field reads no other order.
    if ((elf_class != 1 && elf_class != 2) || bytes[5] != 1) {
        return fail("ELF image is not a little-endian 32-bit or 64-bit image");
    }
    const bool wide = elf_class == 2;
    const uint64_t header_size = wide ? 64 : 52;
    if (size < header_size) return fail("ELF structure is truncated");
    const int offset_width = wide ? 8 : 4;
    const uint64_t after_entry = 24 + static_cast<uint64_t>(offset_width);
    const uint64_t program_headers = image_le_field(bytes, after_entry, offset_width);
    const uint64_t section_headers = image_le_field(bytes, after_entry + static_cast<uint64_t>(offset_width), offset_width);
    // Gives offset 40 in the 32-bit header and 52 in the 64-bit one. From there follow 2-byte
    // fields: header size, then entry size and count for program headers, then the same pair for
    // section headers.
    const uint64_t sizes = after_entry + 2 * static_cast<uint64_t>(offset_width) + 4;  // past e_flags
    if (image_le_field(bytes, sizes, 2) < header_size) return fail("ELF structure is truncated");
    if (!table_inside(program_headers, image_le_field(bytes, sizes + 4, 2), image_le_field(bytes, sizes + 2, 2))) {
        return fail("ELF program headers are outside the file");
    }
    if (!table_inside(section_headers, image_le_field(bytes, sizes + 8, 2), image_le_field(bytes, sizes + 6, 2))) {
        return fail("ELF section headers are outside the file");
    }
    return ImageIdentity{sha256_hex(bytes), size};
}

}  // namespace vestral::backend
