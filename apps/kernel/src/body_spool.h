#pragma once
// A request body as it arrives: kept in memory while small, moved to a private temporary file
// once it grows past the memory limit. The file never has a name (or loses it at once), so it
// is gone when the request ends, whatever ends it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "http_exchange.h"

namespace vestral::kernel {

class BodySpool {
public:
    BodySpool(std::filesystem::path dir, std::size_t memory_limit) : dir_(std::move(dir)), memory_limit_(memory_limit) {}

    std::expected<void, std::string> append(std::string_view bytes);
    // Hands the body to `request`: the bytes themselves, or a read-only mapping of the file.
    std::expected<void, std::string> finish(KernelRequest& request);

private:
    std::expected<void, std::string> spill();

    std::filesystem::path dir_;
    std::size_t memory_limit_;
    std::string memory_;
    UniqueFd file_;
    std::size_t file_size_ = 0;
};

}  // namespace vestral::kernel
