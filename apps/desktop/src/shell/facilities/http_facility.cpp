/*
 * Runs a page's HTTP exchanges as numbered entries in a locked table. fetch judges the request and
 * stores a job without running it; fetch_send runs the job on a task and, once the head is in,
 * trades the request's number for a new response number; fetch_read_body streams the body under
 * that number and drops the entry at the end. The table's mutex guards entries and flags, and each
 * job has its own lock. A job may call into the table while holding its lock, so jobs are
 * cancelled only with the table's lock released.
 */
#include "shell/facilities/http_facility.h"

#include <fmt/format.h>

#include "dispatch/channel.h"
#include "json/reader.h"
#include "json/writer.h"
#include "manifest/manifest.h"
#include "shell/facilities/kernel_routes.h"

namespace vestral::platform {

namespace {

struct ClientConfig {
    std::string method = "GET";
    std::string url;
    // Inner lists of any length get through the reader, so fetch itself checks that each holds
    // exactly a name and a value.
    std::vector<std::vector<std::string>> headers;
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::uint64_t> connect_timeout;
    static constexpr auto json_record = json::record(
        "ClientConfig", json::lenient, json::field("method", &ClientConfig::method, json::defaulted(std::string("GET"))),
        json::field("url", &ClientConfig::url), json::field("headers", &ClientConfig::headers, json::defaulted()),
        json::field("data", &ClientConfig::data), json::field("connectTimeout", &ClientConfig::connect_timeout));
};

std::string rid_error(std::uint32_t rid) { return fmt::format("resource id {} is invalid", rid); }

void write_headers(json::Writer& w, const HeaderList& headers) {
    // An array of pairs and not an object, so a name sent twice, such as Set-Cookie, keeps both
    // values and their order.
    w.begin_array();
    for (const auto& [name, value] : headers) {
        w.begin_array();
        w.string(name);
        w.string(value);
        w.end_array();
    }
    w.end_array();
}

// A local import's body as the kernel reads it: unknown keys pass, a repeated one does not.
struct ImportBody {
    std::string path;
    static constexpr auto json_record = json::record("LocalImportBody", json::lenient, json::field("path", &ImportBody::path));
};

// The path a local import's body names; none when the kernel would read none.
std::optional<std::string> imported_path(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) return std::nullopt;
    auto body = json::from_text<ImportBody>(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!body) return std::nullopt;
    return std::move(body->path);
}

// The kernel opens the path as spelled, which the system reads following each link before a
// "..": that reading must be the very path the scope admits, not only the lexical one.
bool kernel_reads_in_scope(const FileScope& files, const std::string& path) {
    auto admitted = files.resolve(path);
    std::error_code ec;
    // With "/d/l" a link to "/x/y", "/d/l/../a" is "/d/a" by its text but "/x/a" to the system;
    // the two differ, so it is refused. The error code is tested last because weakly_canonical
    // must have set it first.
    return admitted && std::filesystem::weakly_canonical(std::filesystem::path(path), ec) == *admitted && !ec;
}

}  // namespace

HttpFacility::HttpFacility(dispatch::TaskRuntime& tasks, KernelOrigin kernel_origin, const FileScope& files)
    : tasks_(tasks), kernel_origin_(std::move(kernel_origin)), files_(files) {
    tasks_.add_stop_hook(
        [table = std::weak_ptr<Table>(table_)] {
            // Holding the locked pointer keeps the table alive through the call; a table already
            // gone has nothing left to cancel.
            if (auto held = table.lock()) held->cancel_all();
        },
        [table = std::weak_ptr<Table>(table_)] {
            if (auto held = table.lock()) held->reopen();
        });
}

void HttpFacility::handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& inv) {
    // Comes before the rid is taken, as fetch is the one command that has none yet.
    if (command == "fetch") return fetch(scope, inv);
    auto rid = take_arg<std::uint32_t>(inv, "rid");
    if (!rid) return;
    if (command == "fetch_send") return send(*rid, inv);
    if (command == "fetch_read_body") return read_body(*rid, inv);
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
        auto job = find(*rid, command == "fetch_cancel_body", inv);
        if (!job) return;
        job->cancel();
        // A response is dropped at once. A cancelled request keeps its entry, which the head
        // callback in send removes when it reports the cancellation.
        if (command == "fetch_cancel_body") remove(*rid);
        return inv.responder.resolve_json("null");
    }
    reject_text(inv, dispatch::command_not_found_text(inv.command));
}

void HttpFacility::fetch(manifest::UrlScope scope, dispatch::Invoke& inv) {
    auto config = take_arg<ClientConfig>(inv, "clientConfig");
    if (!config) return;
    auto target = admitted_target(scope, config->url);
    if (!target) return reject_text(inv, manifest::http_scope_refusal(config->url));
    if (!is_http_token(config->method)) return reject_text(inv, fmt::format("invalid HTTP method: {}", config->method));
    if (target->path == kLocalImportRoute) {
        const std::optional<std::string> imported = imported_path(config->data);
        // A body that names no readable path is refused as well, with an empty path in the text.
        if (!imported || !kernel_reads_in_scope(files_, *imported)) return reject_text(inv, forbidden_path_text(imported.value_or("")));
    }
    FetchRequest request;
    request.method = config->method;
    request.url = config->url;
    for (std::vector<std::string>& pair : config->headers) {
        // Checking name and value for line breaks keeps one header from spilling into a second one
        // or into the body.
        if (pair.size() != 2 || !is_http_token(pair[0]) || !is_header_value(pair[1])) {
            return reject_text(inv, fmt::format("invalid HTTP header: {}", pair.empty() ? std::string() : pair[0]));
        }
        // Dropped without an error, as a browser's fetch does with these names.
        if (is_forbidden_request_header(pair[0])) continue;
        request.headers.emplace_back(std::move(pair[0]), std::move(pair[1]));
    }
    // The page's own Host and Origin were skipped in the loop above, so these are the only ones
    // sent.
    request.headers.emplace_back("Host", target->authority);
    request.headers.emplace_back("Origin", std::string(manifest::kAppPageOrigin));
    // Null data leaves the request without a body, which is not the same as an empty one: an empty
    // array still sends a body of length 0.
    if (config->data) request.body = std::string(config->data->begin(), config->data->end());
    request.connect_timeout_ms = config->connect_timeout;
    {
        // Only fetches add to the count: a sent request's head swaps it for its response.
        std::lock_guard lock(table_->mutex);
        // The block ends this lock before add takes the same mutex, which a thread cannot lock
        // twice.
        if (table_->resources.size() >= kMaxHttpResources) return reject_text(inv, kTooManyHttpResourcesText);
    }
    const std::optional<std::uint32_t> rid = add({std::make_shared<FetchJob>(std::move(request)), inv.window_label.value_or("")});
    // add returns nothing only when it was given a number to replace, so there is a value here.
    inv.responder.resolve_json(std::to_string(*rid));
}

std::optional<FetchTarget> HttpFacility::admitted_target(manifest::UrlScope scope, const std::string& url) const {
    // Both readings of the address must agree: ours for the scope and libcurl's for the request.
    if (!manifest::url_allowed(scope, url)) return std::nullopt;
    auto target = read_fetch_target(url);
    // Asked anew at each fetch, so a change of kernel counts from the next one. With no kernel
    // running, nothing is admitted.
    const std::optional<std::string> origin = kernel_origin_ ? kernel_origin_() : std::nullopt;
    auto kernel = origin ? read_fetch_target(*origin) : std::nullopt;
    // Both origins come from the same reader with the port filled in, so an http address without a
    // port equals one that spells out ":80".
    if (!target || !kernel || target->origin != kernel->origin || !is_page_kernel_route(target->path)) return std::nullopt;
    return target;
}

void HttpFacility::send(std::uint32_t rid, dispatch::Invoke& inv) {
    // Claiming marks the request busy, so a second send of the same number is refused and the job
    // runs once. This must come before the responder is moved away, since find may reject through
    // it.
    auto job = find(rid, false, inv, true);
    if (!job) return;
    auto responder = std::make_shared<dispatch::Responder>(std::move(inv.responder));
    // The task holds the job itself, so the exchange outlives its table entry if the page goes
    // meanwhile.
    const bool spawned = tasks_.spawn([this, rid, job, responder, window = inv.window_label.value_or("")] {
        job->run([this, rid, job, responder, window](std::expected<FetchHead, std::string> head) {
            if (!head) {
                remove(rid);
                return responder->reject_json(dispatch::json_string_text(head.error()));
            }
            // Done before answering, so the number is valid by the time the page learns it. With
            // request 5 and 9 as the next number, 5 is erased and 9 becomes the response.
            const std::optional<std::uint32_t> response = add({job, window, true}, rid);
            if (!response) {
                // Its page is gone: nobody reads the body, which would hold a connection open.
                job->cancel();
                return responder->reject_json(dispatch::json_string_text(kRequestCancelled));
            }
            json::Writer w;
            w.begin_object();
            w.key("status");
            w.u64(head->status);
            w.key("statusText");
            w.string(head->status_text);
            w.key("url");
            w.string(head->url);
            w.key("headers");
            write_headers(w, head->headers);
            w.key("rid");
            w.u64(*response);
            w.end_object();
            responder->resolve_json(w.take());
        });
    });
    // No task means no callback will come, so the entry is removed and the page answered here.
    if (!spawned) {
        remove(rid);
        responder->reject_json(dispatch::json_string_text(dispatch::command_failed_text(inv.command)));
    }
}

void HttpFacility::read_body(std::uint32_t rid, dispatch::Invoke& inv) {
    // Taken before the response is claimed: a bad channel leaves the response free for another
    // try.
    auto channel = dispatch::take_channel(inv, "streamChannel");
    if (!channel) return inv.responder.reject_json(channel.error());
    auto job = find(rid, true, inv, true);
    if (!job) return;
    auto responder = std::make_shared<dispatch::Responder>(std::move(inv.responder));
    auto stream = std::make_shared<dispatch::Channel>(std::move(*channel));
    job->read_body(
        [stream](std::string_view chunk) {
            dispatch::Bytes bytes(chunk.begin(), chunk.end());
            // The last byte tells data from the end: "ab" goes out as 97, 98, 0, and a body byte
            // of 1 as 1, 0, which cannot be mistaken for the lone 1 of the end.
            bytes.push_back(0);
            stream->send(bytes);
        },
        [this, rid, stream, responder](std::expected<void, std::string> outcome) {
            remove(rid);
            if (!outcome) return responder->reject_json(dispatch::json_string_text(outcome.error()));
            // Sent on success only; a body that broke off is told by the rejection alone.
            stream->send(dispatch::Bytes{1});
            responder->resolve_json("null");
        });
}

std::shared_ptr<FetchJob> HttpFacility::find(std::uint32_t rid, bool response, dispatch::Invoke& inv, bool claim) {
    {
        std::lock_guard lock(table_->mutex);
        auto it = table_->resources.find(rid);
        // The kind must match too: a request's number given to fetch_read_body gets the same
        // answer as an unknown one. Cancelling does not claim, so it also reaches a busy entry.
        if (it != table_->resources.end() && it->second.response == response && !(claim && it->second.busy)) {
            it->second.busy = it->second.busy || claim;
            return it->second.job;
        }
    }
    reject_text(inv, rid_error(rid));
    return nullptr;
}

std::optional<std::uint32_t> HttpFacility::add(Resource resource, std::optional<std::uint32_t> replaced) {
    std::shared_ptr<FetchJob> job = resource.job;
    bool stopping = false;
    std::uint32_t rid = 0;
    {
        std::lock_guard lock(table_->mutex);
        // Erasing the old entry and adding the new one under one lock means page_ended finds one
        // or the other, never a gap between them.
        if (replaced && table_->resources.erase(*replaced) == 0) return std::nullopt;
        rid = table_->next_rid++;
        table_->resources.emplace(rid, std::move(resource));
        // Read under the lock that added the entry: cancel_all either finds the job in the table
        // or has set the flag already, so no job slips past a stop.
        stopping = table_->stopping;
    }
    // A job takes its own lock, under which it may call back into remove: never under ours.
    if (stopping) job->cancel();
    return rid;
}

void HttpFacility::page_ended(std::string_view window) {
    std::vector<std::shared_ptr<FetchJob>> jobs;
    {
        std::lock_guard lock(table_->mutex);
        // Also drops requests still being sent; their head callback then finds the number gone and
        // adds no response.
        std::erase_if(table_->resources, [&](const auto& entry) {
            if (entry.second.window != window) return false;
            jobs.push_back(entry.second.job);
            return true;
        });
    }
    // Outside our lock: a job may call back into remove.
    for (const std::shared_ptr<FetchJob>& job : jobs) job->cancel();
}

void HttpFacility::remove(std::uint32_t rid) {
    std::lock_guard lock(table_->mutex);
    // An unknown number is no error: cancelling a body and the end of that body may both remove
    // the same entry.
    table_->resources.erase(rid);
}

void HttpFacility::Table::cancel_all() {
    std::vector<std::shared_ptr<FetchJob>> jobs;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // The entries stay in the table; only the pointers are copied, so the jobs can be
        // cancelled after the lock is released.
        for (const auto& [rid, resource] : resources) jobs.push_back(resource.job);
    }
    for (const std::shared_ptr<FetchJob>& job : jobs) job->cancel();
}

void HttpFacility::Table::reopen() {
    std::lock_guard lock(mutex);
    // Jobs cancelled by the stop stay cancelled; only those added later run.
    stopping = false;
}

}  // namespace vestral::platform
