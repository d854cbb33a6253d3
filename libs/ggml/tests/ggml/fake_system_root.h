// A fresh folder laid out as a system root for the /proc and /sys readers: /proc/self/cgroup and the
// given files (their folders exist, no others). Removed again when it goes.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ggml_test {

class FakeSystemRoot {
  public:
    // `self_cgroup` nullptr: /proc/self/cgroup is missing.
    FakeSystemRoot(const char * self_cgroup, const std::map<std::string, std::string> & files) {
        path_ = ::testing::TempDir() + "ggml_system_root_XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
            ADD_FAILURE() << "no temporary folder";
            return;
        }
        std::filesystem::create_directories(path_ + "/proc/self");
        if (self_cgroup) {
            std::ofstream(path_ + "/proc/self/cgroup") << self_cgroup;
        }
        for (const auto & [name, text] : files) {
            const std::filesystem::path file = path_ + "/" + name;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
    }
    ~FakeSystemRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    FakeSystemRoot(const FakeSystemRoot &) = delete;
    FakeSystemRoot & operator=(const FakeSystemRoot &) = delete;

    const std::string & path() const { return path_; }

  private:
    std::string path_;
};

} // namespace ggml_test
