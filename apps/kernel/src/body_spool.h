#pragma once
// A request body as it arrives: kept in memory while small, moved to a private temporary file
// once it grows past the memory limit. The file never has a name (or loses it at once), so it
// is gone when the request ends, whatever ends it. The file never eats into the last
// `keep_free` bytes of its disk, which the kernel's history and settings are written to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "http_exchange.h"

namespace vestral::kernel {

// Whether `bytes` more fit on the disk of `dir` with `keep_free` bytes left free there; else the
// refusal: 507 when they do not fit, 500 when the free space cannot be measured.
std::expected<void, KernelResponse> spool_room(const std::filesystem::path& dir, std::uint64_t bytes, std::uint64_t keep_free);

class BodySpool {
public:
    BodySpool(std::filesystem::path dir, std::size_t memory_limit, std::uint64_t keep_free)
        : dir_(std::move(dir)), memory_limit_(memory_limit), keep_free_(keep_free) {}

    // The body's declared length. Once the body goes to the file, the disk's blocks for all of
    // it are taken at once, within the room kept free: a write into blocks already taken costs
    // about a third less than one that finds its own.
    void expect(std::uint64_t length) { expected_ = length; }
    // Fails with the reply to give instead: 507 when the disk has no room for the bytes.
    std::expected<void, KernelResponse> append(std::string_view bytes);
    // Hands the body to `request`: the bytes themselves, or a read-only mapping of the file.
    std::expected<void, KernelResponse> finish(KernelRequest& request);

private:
    std::expected<void, KernelResponse> spill();
    std::expected<void, KernelResponse> reserve();

    std::filesystem::path dir_;
    std::size_t memory_limit_;
    std::uint64_t keep_free_;
    std::string memory_;
    UniqueFd file_;
    std::size_t file_size_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t reserved_ = 0;  // of the file's size to come, the bytes whose blocks are taken
};

}  // namespace vestral::kernel
