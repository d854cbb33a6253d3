// POST /v1/models/{pull}/pull, GET /v1/models/pulls, GET /v1/models/pull/{job id}, its
// server-sent /events and its /cancel and /resume.
#include <variant>

#include "catalog/catalog_pull_plan.h"
#include "installed_pack_writer.h"
#include "json/record.h"
#include "kernel_catalog.h"
#include "pull_jobs.h"
#include "router.h"
#include "url_text.h"

namespace vestral::kernel {
namespace {

// Turns pull requests into calls on the kernel's shared `PullJobs` and answers with job snapshots
// as JSON. `route_pulls` picks the handler from the path and gives nullopt for paths it does not
// own. Starting a pull decodes the reference, plans it against the catalog and checks the license
// before a job exists; the reply then comes while the job still runs. Clients follow it by polling
// or through `PullEvents`, which looks the job up again at each call and so holds no job state of
// its own.
constexpr std::string_view kModelsPrefix = "/v1/models/";
constexpr std::string_view kPullSuffix = "/pull";
constexpr std::string_view kJobPrefix = "/v1/models/pull/";

struct PullBody {
    bool accept_license = false;
    static constexpr auto json_record =
        json::record("PullBody", json::lenient, json::field("accept_license", &PullBody::accept_license, json::defaulted()));
};

// Optional members are left out rather than written as null, so a client tests for the key.
void write_snapshot(json::Writer& w, const PullSnapshot& s) {
    w.begin_object();
    w.key("job_id");
    w.string(s.job_id);
    w.key("state");
    w.string(s.state);
    w.key("model_id");
    w.string(s.model_id);
    w.key("pull");
    w.string(s.pull);
    w.key("bytes_done");
    w.u64(s.bytes_done);
    w.key("bytes_total");
    w.u64(s.bytes_total);
    w.key("speed_bps");
    // Bytes per second, not bits: 200 bytes fetched in 2 s give 100, and with 400 of 1000 bytes
    // done `eta_s` is 6. Before this run fetches anything, and once the job stops, the speed is 0
    // and `eta_s` is absent.
    w.f64(s.speed_bps);
    if (s.eta_s) {
        w.key("eta_s");
        w.f64(*s.eta_s);
    }
    if (s.error) {
        w.key("error");
        w.string(*s.error);
    }
    // A cancel only sets a flag the job reads later: until it stops, `state` keeps its running
    // value and this key alone shows the request.
    if (s.cancel_requested) {
        w.key("control_requested");
        w.string("cancel");
    }
    if (s.installed) {
        w.key("installed");
        write_installed_pack(w, *s.installed);
    }
    w.end_object();
}

std::string snapshot_text(const PullSnapshot& s) {
    json::Writer w;
    write_snapshot(w, s);
    return w.take();
}

KernelResponse snapshot_response(const PullSnapshot& s) { return json_response(200, snapshot_text(s)); }

// One event per change of the job's snapshot, the last one in a final state.
class PullEvents final : public EventSource {
public:
    PullEvents(std::shared_ptr<PullJobs> jobs, std::string id) : jobs_(std::move(jobs)), id_(std::move(id)) {}
    std::string take(bool& ended) override {
        auto s = jobs_->find(id_);
        // A finished job is dropped when its pack is pulled anew, so an id that was found earlier
        // can vanish; the stream then ends without an event.
        if (!s) {
            ended = true;
            return {};
        }
        ended = is_final_pull_state(s->state);
        // A final state is sent even when nothing changed, so the stream closes on it. A change in
        // speed or a cancel request alone sends nothing. `last_state_` starts empty, which makes
        // the first call report.
        if (s->state == last_state_ && s->bytes_done == last_bytes_ && !ended) return {};
        last_state_ = s->state;
        last_bytes_ = s->bytes_done;
        // The blank line ends a server-sent event.
        return "data: " + snapshot_text(*s) + "\n\n";
    }

private:
    std::shared_ptr<PullJobs> jobs_;
    std::string id_;
    std::string last_state_;
    uint64_t last_bytes_ = 0;
};

unsigned planning_status(const catalog::CatalogError& error) {
    using E = catalog::CatalogError;
    if (std::holds_alternative<E::ModelNotFound>(error.kind) || std::holds_alternative<E::QuantNotProvided>(error.kind)) {
        return 404;
    }
    if (std::holds_alternative<E::ModelNeedsNewerBuild>(error.kind)) return 409;
    return 400;
}

KernelResponse start_pull(const KernelState& state, const KernelRequest& request, std::string_view encoded) {
    if (!state.home) return home_unresolved_response();
    auto target = percent_decode(encoded);
    if (!target) return error_response(400, "pull reference is not valid percent-encoded text");
    PullBody body;
    // An empty body is a valid request and leaves the license unaccepted.
    if (!request.body_bytes().empty()) {
        auto parsed = json::from_text<PullBody>(request.body_bytes());
        if (!parsed) return error_response(400, "invalid pull request: " + parsed.error().to_string());
        body = *parsed;
    }
    auto loaded = load_kernel_catalog(state.catalog_trust, *state.home);
    if (!loaded) return error_response(503, catalog::fmt_catalog_error(loaded.error()));
    auto plan = catalog::plan_catalog_pull(loaded->catalog, {*target, std::nullopt, std::nullopt},
                                           state.pull_memory_budget);
    if (!plan) return error_response(planning_status(plan.error()), catalog::fmt_catalog_error(plan.error()));
    // Checked before `start`, so a refused pull creates no job and stages no bytes.
    if (plan->license_class == catalog::CatalogLicenseClass::Gated && !body.accept_license) {
        return error_response(403, "Model '" + plan->model_id + "' requires license acceptance before download (" +
                                       plan->license_url + "); pull it again with accept_license true.");
    }
    return snapshot_response(state.pulls->start(*state.home, std::move(*plan), loaded->catalog));
}

KernelResponse list_pulls(const KernelState& state) {
    json::Writer w;
    w.begin_object();
    w.key("jobs");
    w.begin_array();
    for (const auto& s : state.pulls->list()) write_snapshot(w, s);
    w.end_array();
    w.end_object();
    return json_response(200, w.take());
}

KernelResponse job_route(const KernelState& state, const KernelRequest& request, std::string_view rest) {
    const size_t slash = rest.find('/');
    // Without a slash `slash` is npos and the whole rest is the id; "x/" has an empty action and
    // is served like "x".
    const std::string_view id = rest.substr(0, slash);
    const std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::optional<PullSnapshot> found;
    if (action.empty()) {
        if (request.method != "GET") return method_not_allowed(request);
        found = state.pulls->find(id);
    } else if (action == "events") {
        if (request.method != "GET") return method_not_allowed(request);
        // Looked up before the stream opens, while a 404 can still be sent; `take` could only end
        // it silently.
        if (!state.pulls->find(id)) return error_response(404, "pull job '" + std::string(id) + "' was not found");
        KernelResponse reply;
        reply.events = std::make_shared<PullEvents>(state.pulls, std::string(id));
        return reply;
    } else if (action == "cancel" || action == "resume") {
        if (request.method != "POST") return method_not_allowed(request);
        // For a running job, cancel returns before the job has stopped, and resume changes
        // nothing.
        found = action == "cancel" ? state.pulls->cancel(id) : state.pulls->resume(id);
    } else {
        return error_response(404, "not found");
    }
    if (!found) return error_response(404, "pull job '" + std::string(id) + "' was not found");
    return snapshot_response(*found);
}

}  // namespace

std::optional<KernelResponse> route_pulls(const KernelState& state, const KernelRequest& request) {
    const std::string_view path = request.path;
    if (path == "/v1/models/pulls") return request.method == "GET" ? list_pulls(state) : method_not_allowed(request);
    // Tested before the suffix form: "/v1/models/pull/pull" asks for the job "pull", not for a
    // pull of a model.
    if (path.starts_with(kJobPrefix)) return job_route(state, request, path.substr(kJobPrefix.size()));
    // The size test keeps the two slashes apart: "/v1/models/pull" has 15 characters, matches both
    // ends through one shared slash, and would make the length below wrap around (15 - 11 - 5).
    if (path.starts_with(kModelsPrefix) && path.ends_with(kPullSuffix) &&
        path.size() > kModelsPrefix.size() + kPullSuffix.size()) {
        const std::string_view encoded =
            path.substr(kModelsPrefix.size(), path.size() - kModelsPrefix.size() - kPullSuffix.size());
        // Tested before decoding: a slash inside a reference must arrive as %2F.
        if (encoded.find('/') != std::string_view::npos) return std::nullopt;
        return request.method == "POST" ? start_pull(state, request, encoded) : method_not_allowed(request);
    }
    return std::nullopt;
}

}  // namespace vestral::kernel
