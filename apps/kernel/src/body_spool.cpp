#include "body_spool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/utf8_lossy.h"

namespace vestral::kernel {

namespace {

KernelResponse failure(std::string_view step, int error = errno) {
    return error_response(500, std::string(step) + ": " + std::strerror(error));
}

// A disk that filled up since the measure (no blocks or no inodes left) is refused as the measure
// would have refused it; any other failure of `step` is the kernel's own.
KernelResponse storage_failure(const std::filesystem::path& dir, std::string_view step, int error) {
    if (error != ENOSPC && error != EDQUOT) return failure(step, error);
    return error_response(507, fmt::format("Insufficient free disk space under '{}' for the upload: {}", utf8_lossy_path(dir), std::strerror(error)));
}

// Unnamed from the start where the file system allows it; otherwise named for a moment only.
UniqueFd open_private_file(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    std::string name = (dir / ".vestral-upload-XXXXXX").string();
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid()) ::unlink(name.c_str());
    return fd;
}

class MappedFile final : public SpooledBody {
public:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    ~MappedFile() override { ::munmap(data_, size_); }
    std::string_view bytes() const override { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_;
    std::size_t size_;
};

std::expected<void*, KernelResponse> map_for_reading(int fd, std::size_t size) {
    // Populated at once: the form reader walks all of it, and one fault per page costs more.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) return std::unexpected(failure("cannot map the upload's temporary file"));
    return data;
}

}  // namespace

std::expected<void, KernelResponse> spool_room(const std::filesystem::path& dir, std::uint64_t bytes, std::uint64_t keep_free) {
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(dir, ec);
    if (ec) return std::unexpected(error_response(500, "cannot measure the free disk space for the upload: " + ec.message()));
    if (space.available >= keep_free && space.available - keep_free >= bytes) return {};
    return std::unexpected(error_response(
        507, fmt::format("Insufficient free disk space under '{}' for the upload: {} bytes available, of which {} are kept free",
                         utf8_lossy_path(dir), space.available, keep_free)));
}

BodySpool::~BodySpool() {
    if (file_.valid() && release_) release_(std::make_shared<const UniqueFd>(std::move(file_)));
}

std::expected<void, KernelResponse> BodySpool::spill() {
    std::error_code ec;
    constexpr std::string_view kCreating = "cannot create a temporary file for the upload";
    if (std::filesystem::create_directories(dir_, ec); ec) return std::unexpected(storage_failure(dir_, kCreating, ec.value()));
    file_ = open_private_file(dir_);
    if (!file_.valid()) return std::unexpected(storage_failure(dir_, kCreating, errno));
    if (auto reserved = reserve(); !reserved) return reserved;
    std::string held = std::move(memory_);
    memory_.clear();
    return append(held);
}

// A file system that cannot take the blocks ahead has the body written as it comes.
std::expected<void, KernelResponse> BodySpool::reserve() {
    if (expected_ == 0) return {};
    if (auto room = spool_room(dir_, expected_, keep_free_); !room) return room;
    if (::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(expected_)) == 0) {
        reserved_ = expected_;
        return {};
    }
    if (errno == ENOSPC || errno == EDQUOT) return std::unexpected(storage_failure(dir_, "cannot reserve the upload's temporary file", errno));
    return {};
}

std::expected<void, KernelResponse> BodySpool::append(std::string_view bytes) {
    if (!file_.valid()) {
        if (memory_.size() + bytes.size() <= memory_limit_) {
            memory_.append(bytes);
            return {};
        }
        if (auto spilled = spill(); !spilled) return spilled;
    }
    // Bytes within the blocks taken were weighed against the room kept free when they were taken.
    if (file_size_ + bytes.size() > reserved_) {
        if (auto room = spool_room(dir_, bytes.size(), keep_free_); !room) return room;
    }
    if (auto written = write_all(file_.get(), bytes); !written) {
        return std::unexpected(storage_failure(dir_, "cannot write the upload's temporary file", written.error().system_code()));
    }
    file_size_ += bytes.size();
    return {};
}

std::expected<void, KernelResponse> BodySpool::finish(KernelRequest& request) {
    if (!file_.valid()) {
        request.body = std::move(memory_);
        return {};
    }
    auto data = map_for_reading(file_.get(), file_size_);
    if (!data) return std::unexpected(data.error());
    // The mapping holds the unnamed file from here on; it is freed when the mapping goes.
    file_.reset();
    auto mapped = std::make_shared<const MappedFile>(*data, file_size_);
    if (!release_) {
        request.spooled = std::move(mapped);
        return {};
    }
    // The request's hold shares the mapping; its end passes the mapping on to the release.
    request.spooled = std::shared_ptr<const SpooledBody>(
        mapped.get(), [release = release_, mapped](const SpooledBody*) mutable { release(std::move(mapped)); });
    return {};
}

}  // namespace vestral::kernel
