#pragma once
// ZIP archives as libzip writes them, names stored as given, each entry with the Unix file mode
// its creator recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vestral::kernel::testing {

struct ZipEntry {
    std::string name;
    std::string content;  // a link's target for a symbolic link
    unsigned mode = S_IFREG | 0644;
};

// Written to `scratch`; its bytes.
inline std::string zip_bytes(const std::filesystem::path& scratch, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& e : entries) {
        zip_source_t* source = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        const zip_int64_t index = e.name.ends_with('/') ? zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8)
                                                        : zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(z);
        if (e.name.ends_with('/')) zip_source_free(source);
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16);
    }
    EXPECT_EQ(zip_close(z), 0);
    return vestral::testing::read_bytes(scratch);
}

}  // namespace vestral::kernel::testing
