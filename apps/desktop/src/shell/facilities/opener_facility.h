#pragma once
// "plugin:opener|…": opening an address with the system's handler, within the command's URL
// scope, and showing a file in the file manager.
//   open_url {url} -> null; outside the scope "Not allowed to open url {url}"
//   reveal_item_in_dir {path} -> null; the path must be absolute and exist
// The handler runs on a task thread; the invoke is answered when it has been started.
#include "dispatch/task_runtime.h"
#include "platform/url_opener.h"
#include "shell/facilities/facility.h"

namespace vestral::platform {

class OpenerFacility final : public Facility {
public:
    OpenerFacility(UrlOpener& opener, dispatch::TaskRuntime& tasks) : opener_(opener), tasks_(tasks) {}
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

private:
    UrlOpener& opener_;
    dispatch::TaskRuntime& tasks_;
};

}  // namespace vestral::platform
