/*
 * Tells from a file's leading bytes whether it can be the kind its catalog role calls for. The
 * path-based check reads up to 4096 bytes and hands them to the in-memory check, which looks for a
 * PE image or a known library magic. Archives pass the magic test whatever they hold, but the file
 * must still open and read without error.
 */
#include "backend/backend_file_kind.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/file_io.h"

namespace vestral::backend {

namespace {

constexpr size_t kHeadLimit = 4096;

// The caller must make sure that at + 3 lies inside the span. Widening each byte before the shift
// keeps the top byte out of signed arithmetic.
uint32_t read_le32(std::span<const unsigned char> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

bool is_pe_image(std::span<const unsigned char> head) {
    // The 64-byte minimum makes the offset field at bytes 60 to 63 readable.
    if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return false;
    // Held in 64 bits so that pe + 4 cannot wrap, even for 0xFFFFFFFF. An offset of 128 needs a
    // head of at least 132 bytes; a signature beyond the head counts as no match.
    uint64_t pe = read_le32(head, 60);
    if (pe + 4 > head.size()) return false;
    return head[pe] == 'P' && head[pe + 1] == 'E' && head[pe + 2] == 0 && head[pe + 3] == 0;
}

bool is_native_library(std::span<const unsigned char> head) {
    if (is_pe_image(head)) return true;
    if (head.size() < 4) return false;
    // Compared with a little-endian read, so a file starting 7F 45 4C 46 matches the first value.
    // The other six form byte-swapped pairs, which accepts either byte order.
    constexpr std::array<uint32_t, 7> magics{0x464C457F, 0xFEEDFACE, 0xCEFAEDFE, 0xFEEDFACF,
                                             0xCFFAEDFE, 0xCAFEBABE, 0xBEBAFECA};
    uint32_t first = read_le32(head, 0);
    for (uint32_t m : magics) {
        if (first == m) return true;
    }
    return false;
}

}  // namespace

std::string_view backend_pack_file_kind_name(BackendPackFileKind kind) {
    return kind == BackendPackFileKind::NativeLibrary ? "NativeLibrary" : "ZipArchive";
}

std::optional<BackendPackFileKind> backend_file_kind_from_role(catalog::BackendFileRole role) {
    switch (role) {
        case catalog::BackendFileRole::Runtime:
        case catalog::BackendFileRole::Plugin: return BackendPackFileKind::NativeLibrary;
        case catalog::BackendFileRole::Archive: return BackendPackFileKind::ZipArchive;
        case catalog::BackendFileRole::Unrecognized: return std::nullopt;
    }
    return std::nullopt;
}

std::expected<void, std::string> check_file_head_magic(std::span<const unsigned char> head, BackendPackFileKind kind) {
    // No check asks for an archive's magic: archives are verified through their extracted tree.
    if (kind == BackendPackFileKind::ZipArchive || is_native_library(head)) return {};
    // Shows at most eight bytes, as in [50 4b 03 04]; an empty file gives [] and 0 bytes read.
    std::string shown;
    for (size_t i = 0; i < head.size() && i < 8; ++i) {
        if (i) shown += ' ';
        shown += fmt::format("{:02x}", head[i]);
    }
    return std::unexpected(fmt::format("expected {} magic bytes but the file head was [{}] ({} bytes read)",
                                       backend_pack_file_kind_name(kind), shown, head.size()));
}

std::string MagicCheckError::to_string() const {
    return io ? fmt::format("{}: {}", path.string(), io->to_string()) : message;
}

std::expected<void, MagicCheckError> check_backend_file_magic(const std::filesystem::path& path,
                                                              BackendPackFileKind kind) {
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(MagicCheckError{path, fd.error(), {}});
    std::array<unsigned char, kHeadLimit> head{};
    size_t filled = 0;
    // One read may return fewer bytes than asked, so the loop runs until the buffer is full or the
    // file ends. An interrupted read is retried.
    while (filled < head.size()) {
        ssize_t n = ::read(fd->get(), head.data() + filled, head.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(MagicCheckError{path, IoError::last(), {}});
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    // Passes just the bytes read, so the buffer's zero fill is never taken for file content.
    auto checked = check_file_head_magic(std::span(head.data(), filled), kind);
    if (!checked) return std::unexpected(MagicCheckError{path, std::nullopt, checked.error()});
    return {};
}

}  // namespace vestral::backend
