#pragma once
// "plugin:http|…": fetch for the main window's page, to the kernel the application runs now and
// only on the routes its pages use; the shell names the kernel in Host and the application's
// pages in Origin itself, whatever the page asked for.
// Requests and responses are resources named by numbers (rids) that the calling page passes
// back; the exchange itself runs on a task thread.
//   fetch {clientConfig: {method, url, headers: [[name, value]…], data: [bytes…] | null,
//          connectTimeout?}} -> the request's rid; outside the scope (or with no kernel running)
//          "url not allowed on the configured scope: {url}"
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]…], rid} once the
//          response head is in; `rid` names the response
//   fetch_read_body {rid, streamChannel} -> null at the end of the body; meanwhile each chunk
//          goes through the channel as its bytes followed by 0, and the end as the single byte 1
//   fetch_cancel {rid} (a request), fetch_cancel_body {rid} (a response) -> null
// A local import's body must name a path the file scope admits (one the user picked or dropped),
// else "forbidden path: {path}": the kernel reads whatever path it is given.
// An unknown rid answers "resource id {rid} is invalid". At most kMaxHttpResources requests and
// responses are open at once; a fetch beyond that answers kTooManyHttpResourcesText. A page that
// goes leaves its resources unsent and unread: they go with it (`page_ended`).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/task_runtime.h"
#include "shell/facilities/facility.h"
#include "shell/facilities/file_scope.h"
#include "shell/facilities/http_fetch.h"

namespace vestral::platform {

// Each open resource may hold a task thread and a connection: a page that fetches without
// sending, or never reads a body, must run out instead of the process.
inline constexpr std::size_t kMaxHttpResources = 64;
inline constexpr std::string_view kTooManyHttpResourcesText = "too many HTTP requests are open";

// The origin of the kernel the application runs now ("http://127.0.0.1:{port}"), none without one.
using KernelOrigin = std::function<std::optional<std::string>()>;

class HttpFacility final : public Facility {
public:
    HttpFacility(dispatch::TaskRuntime& tasks, KernelOrigin kernel_origin, const FileScope& files);
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

    // Cancels and drops the window's requests and responses: no page is left to send or read them.
    void page_ended(std::string_view window);

private:
    struct Resource {
        std::shared_ptr<FetchJob> job;
        std::string window;     // of the page that fetched it
        bool response = false;  // a request until its head is in
        bool busy = false;      // being sent, or its body being read
    };
    void fetch(manifest::UrlScope scope, dispatch::Invoke& invoke);
    void send(std::uint32_t rid, dispatch::Invoke& invoke);
    void read_body(std::uint32_t rid, dispatch::Invoke& invoke);
    // The resource of that kind, or nothing after answering the rid error; `claim` marks it busy
    // and refuses one that already is.
    std::shared_ptr<FetchJob> find(std::uint32_t rid, bool response, dispatch::Invoke& invoke, bool claim = false);
    // The new resource's rid; with `replaced`, it takes that one's place, and nothing is added
    // when that one is gone (it went with its page).
    std::optional<std::uint32_t> add(Resource resource, std::optional<std::uint32_t> replaced = std::nullopt);
    void remove(std::uint32_t rid);

    // The page's request for `url` is for the current kernel on one of the pages' routes.
    std::optional<FetchTarget> admitted_target(manifest::UrlScope scope, const std::string& url) const;

    // Shared with the task run time's stop hook, which may outlive the facility.
    struct Table {
        std::mutex mutex;
        std::map<std::uint32_t, Resource> resources;
        std::uint32_t next_rid = 1;
        bool stopping = false;
        // Cancels every exchange, and each one added from now on: a body no page reads any
        // more would hold its task, and so the task run time's shutdown, for ever.
        void cancel_all();
        // The run goes on after all: exchanges added from now on run again.
        void reopen();
    };

    dispatch::TaskRuntime& tasks_;
    KernelOrigin kernel_origin_;
    const FileScope& files_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace vestral::platform
