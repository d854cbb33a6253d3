#pragma once
// A checkpoint folder written from one fuzz input: the input is cut at each record separator byte
// (0x1e) and part k becomes the k-th named file, absent when the input has fewer parts. One folder
// per process under /dev/shm, rewritten for every input, so the readers see real files.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vestral::fuzz {

class CheckpointFolder {
public:
    CheckpointFolder() {
        char name[] = "/dev/shm/vestral-checkpoint-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) __builtin_trap();
        root_ = name;
    }
    ~CheckpointFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    CheckpointFolder(const CheckpointFolder&) = delete;
    CheckpointFolder& operator=(const CheckpointFolder&) = delete;

    // The parts written, in file order; nullopt for a file the input leaves out.
    std::vector<std::optional<std::string_view>> write(std::string_view input, std::initializer_list<std::string_view> files) {
        std::vector<std::optional<std::string_view>> parts;
        std::optional<std::string_view> rest = input;
        for (std::string_view file : files) {
            const auto path = root_ / std::string(file);
            ::unlink(path.c_str());
            if (!rest) {
                parts.emplace_back();
                continue;
            }
            const auto cut = rest->find('\x1e');
            const std::string_view part = rest->substr(0, cut);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) __builtin_trap();
            ::close(fd);
            parts.emplace_back(part);
            rest = cut == std::string_view::npos ? std::nullopt : std::optional(rest->substr(cut + 1));
        }
        return parts;
    }

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace vestral::fuzz
