#pragma once
// SHA-256 digests, shown as lower-case hexadecimal everywhere in the program.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace vestral {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const unsigned char> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const unsigned char> bytes);

// Digest of a whole open file read from its start.
std::expected<std::string, IoError> sha256_hex_of_fd(int fd);

struct SizedSha256 {
    std::uint64_t byte_count = 0;  // saturates instead of wrapping
    std::string hex;
};
// A regular file (opened as `open_regular_file` does, with the extra open flags) read to its end
// through one 64 KiB buffer; a failed read is the error, never an early end.
std::expected<SizedSha256, IoError> sha256_of_regular_file(const std::filesystem::path& path, int extra_open_flags = 0);

}  // namespace vestral
