#pragma once
// What the code under test flushes, seen by the fsync that linking vestral-test-flush-log puts in
// place of the C library's: while a FlushLog lives, every fsync is noted in the order it came.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vestral::testing {

struct Flush {
    std::filesystem::path path;
    std::vector<std::string> names;  // for a folder, the names it held then, sorted
    std::uintmax_t size = 0;         // for a file, its size then
};

class FlushLog {
public:
    FlushLog();
    ~FlushLog();
    FlushLog(const FlushLog&) = delete;
    FlushLog& operator=(const FlushLog&) = delete;

    // The flushes so far; a writer on another thread may still add to them.
    std::vector<Flush> seen() const;
    void note(int fd);

private:
    mutable std::mutex mutex_;
    std::vector<Flush> seen_;
};

}  // namespace vestral::testing
