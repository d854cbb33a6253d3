#pragma once
// "plugin:opener|…": opening an address with the system's handler, within the command's URL
// scope, and showing a file in the file manager.
//   open_url {url} -> null; outside the scope "Not allowed to open url {url}"
//   reveal_item_in_dir {path} -> null; the path must be a granted file or lie in one of the
//          application's own folders, and exist; any other path is refused alike, existing or not
// The handler runs on a task thread; the invoke is answered when it has been started.
#include <filesystem>
#include <functional>

#include "dispatch/task_runtime.h"
#include "platform/url_opener.h"
#include "shell/facilities/facility.h"

namespace vestral::platform {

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
};

}  // namespace vestral::platform
