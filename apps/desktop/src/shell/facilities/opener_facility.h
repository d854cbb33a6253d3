#pragma once
// "plugin:opener|…": opening an address with the system's handler, within the command's URL
// scope, and showing a file in the file manager.
//   open_url {url} -> null; outside the scope "Not allowed to open url {url}"
//   reveal_item_in_dir {path} -> null; the path must be a granted file or lie in one of the
//          application's own folders, and exist; any other path is refused alike, existing or not
// The handler runs on a task thread; the invoke is answered when it has been started. At most
// kMaxOpenings run at once; one more answers kTooManyOpeningsText, so a page cannot start
// handlers (browser tabs, file managers), and threads for them, without end.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "dispatch/task_runtime.h"
#include "platform/url_opener.h"
#include "shell/facilities/facility.h"

namespace vestral::platform {

// Roomy: where no desktop session hands the address on, the handler waits for the program it
// started (the first browser window) and keeps its place until then.
inline constexpr std::size_t kMaxOpenings = 16;
inline constexpr std::string_view kTooManyOpeningsText = "too many addresses and files are being opened";

// Whether a page may show this absolute path in the file manager.
using RevealScope = std::function<bool(const std::filesystem::path&)>;

class OpenerFacility final : public Facility {
public:
    OpenerFacility(UrlOpener& opener, dispatch::TaskRuntime& tasks, RevealScope may_reveal)
        : opener_(opener), tasks_(tasks), may_reveal_(std::move(may_reveal)) {}
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

private:
    UrlOpener& opener_;
    dispatch::TaskRuntime& tasks_;
    RevealScope may_reveal_;
    std::atomic<std::size_t> running_{0};
};

}  // namespace vestral::platform
