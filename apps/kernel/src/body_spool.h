#pragma once
// A request body as it arrives: kept in memory while small, moved to a private temporary file
// once it grows past the memory limit. The file never has a name (or loses it at once), so it
// is gone when the request ends, whatever ends it. The file never eats into the last
// `keep_free` bytes of its disk, which the kernel's history and settings are written to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "http_exchange.h"

namespace vestral::kernel {

// Whether `bytes` more fit on the disk of `dir` with `keep_free` bytes left free there; else the
// refusal: 507 when they do not fit, 500 when the free space cannot be measured.
std::expected<void, KernelResponse> spool_room(const std::filesystem::path& dir, std::uint64_t bytes, std::uint64_t keep_free);

// Takes the last hold on a spool file, and drops it where the wait costs no one: the file
// system takes tens of milliseconds to free a large file.
using SpoolRelease = std::function<void(std::shared_ptr<const void> hold)>;

class BodySpool {
public:
    // By default the file is freed where its last hold goes.
    BodySpool(std::filesystem::path dir, std::size_t memory_limit, std::uint64_t keep_free, SpoolRelease release = {})
        : dir_(std::move(dir)), memory_limit_(memory_limit), keep_free_(keep_free), release_(std::move(release)) {}
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;
    // A body never finished (refused, or its client gone) hands its file to the release too.
    ~BodySpool();

    // The body's declared length. Once the body goes to the file, the disk's blocks for all of
    // it are taken at once, within the room kept free: a write into blocks already taken costs
    // about a third less than one that finds its own.
    void expect(std::uint64_t length) { expected_ = length; }
    // Fails with the reply to give instead: 507 when the disk has no room for the bytes.
    std::expected<void, KernelResponse> append(std::string_view bytes);
    // Hands the body to `request`: the bytes themselves, or a read-only mapping of the file,
    // handed to the release once the request's last hold on it goes.
    std::expected<void, KernelResponse> finish(KernelRequest& request);

private:
    std::expected<void, KernelResponse> spill();
    std::expected<void, KernelResponse> reserve();

    std::filesystem::path dir_;
    std::size_t memory_limit_;
    std::uint64_t keep_free_;
    SpoolRelease release_;
    std::string memory_;
    UniqueFd file_;
    std::size_t file_size_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t reserved_ = 0;  // of the file's size to come, the bytes whose blocks are taken
};

}  // namespace vestral::kernel
