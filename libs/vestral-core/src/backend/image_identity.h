#pragma once
// A stable identity of a shared library image: a SHA-256 that disregards what code signing
// writes into the file, so a signed copy of a library keeps the identity of the unsigned one.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vestral::backend {

struct ImageIdentity {
    std::string image_sha256;       // 64 lower-case hex characters
    uint64_t image_size_bytes = 0;  // the number of bytes that went into the digest
    bool operator==(const ImageIdentity&) const = default;
};

// A PE image (DLL or executable): the CheckSum field and the security directory entry are hashed
// as zero bytes and the attribute certificate table is left out; every other byte is hashed in
// file order. Refusals are plain sentences such as "PE structure is truncated".
std::expected<ImageIdentity, std::string> compute_pe_image_identity(std::span<const unsigned char> bytes);

// An ELF shared object, the form this build's own libraries take. Nothing in an ELF file is
// rewritten by signing, so once its headers are found inside the file its identity is the
// SHA-256 of all of it.
std::expected<ImageIdentity, std::string> compute_elf_image_identity(std::span<const unsigned char> bytes);

}  // namespace vestral::backend
