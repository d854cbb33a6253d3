#include "pull_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "backend/content_object.h"
#include "catalog/model_hosting.h"
#include "common/env.h"
#include "common/lock_file.h"
#include "common/log_redaction.h"
#include "common/random_token.h"
#include "common/text.h"
#include "config/paths.h"
#include "model_store/content_object_check.h"
#include "model_store/selection_lock.h"
#include "model_store/store_commit.h"
#include "model_store/store_files.h"
#include "model_store/store_listing.h"
#include "pack_download.h"
#include "pack_import/local_path_import.h"

namespace vestral::kernel {

namespace fs = std::filesystem;
using backend::PullError;
using Clock = std::chrono::steady_clock;

struct PullJobs::Job {
    std::string id;
    fs::path home;
    catalog::CatalogPullPlan plan;
    std::atomic<PullControl> control{PullControl::Run};
    std::atomic<uint64_t> bytes_done{0};
    std::atomic<uint64_t> fetched{0};  // bytes this run downloaded, which its speed counts

    // Guarded by the jobs' mutex.
    std::string state = "downloading";
    std::optional<std::string> error;
    std::optional<model_store::InstalledPack> installed;
    Clock::time_point started = Clock::now();
    bool running = false;

    // Touched only by the job's own thread while it runs (and by cancel once it stopped).
    fs::path staging;
    PartialDownload partial;
    std::thread thread;
};

namespace {

std::atomic<uint64_t> job_counter{0};

PullSnapshot snapshot_of(const PullJobs::Job& job) {
    PullSnapshot s;
    s.job_id = job.id;
    s.state = job.state;
    s.model_id = job.plan.model_id;
    s.pull = job.plan.pull;
    s.bytes_done = job.bytes_done.load();
    s.bytes_total = job.plan.size_bytes;
    s.error = job.error;
    s.installed = job.installed;
    s.cancel_requested = job.running && job.control.load() == PullControl::Cancel;
    if (job.running) {
        const double seconds = std::chrono::duration<double>(Clock::now() - job.started).count();
        const uint64_t fetched = job.fetched.load();
        if (seconds > 0 && fetched > 0) {
            s.speed_bps = static_cast<double>(fetched) / seconds;
            s.eta_s = static_cast<double>(s.bytes_total > s.bytes_done ? s.bytes_total - s.bytes_done : 0) / s.speed_bps;
        }
    }
    return s;
}

std::string new_job_id() {
    auto token = random_token_hex();
    return "pull-" + (token ? token->substr(0, 24) : fmt::format("{}-{}", ::getpid(), job_counter.fetch_add(1) + 1));
}

struct Outcome {
    std::string state;
    std::optional<std::string> error;
    std::optional<model_store::InstalledPack> installed;
    // A downloaded pack's writer lock, kept until it is committed: its staging file is not free yet.
    std::optional<ExclusiveFileLock> writing;
};

Outcome failed(const PullError& error) { return {"failed", error.to_string(), std::nullopt}; }

// A canceled pull keeps nothing: its staged bytes go and its progress starts over.
Outcome canceled(PullJobs::Job& job, const fs::path& staging) {
    if (!staging.empty()) discard_staging(staging);
    job.staging.clear();
    job.partial = {};
    job.bytes_done = 0;
    return {"canceled", std::nullopt, std::nullopt};
}

// Whether the store references the plan's pack under the plan's own model and quant. The same
// content under another model does not make this model usable, and the listing checks only the
// object's length: the pull still proves the bytes whole before it answers installed.
bool referenced_for_plan(const fs::path& home, const catalog::CatalogPullPlan& plan) {
    auto listing = model_store::list_installed_packs(home);
    if (!listing) return false;
    return std::ranges::any_of(listing->packs, [&](const model_store::InstalledPack& pack) {
        return pack.sha256 == plan.sha256 && pack.model_id == plan.model_id &&
               model_store::canonical_quant_name(pack.quant) == model_store::canonical_quant_name(plan.quant);
    });
}

// The store's record of a pack the catalog names; the store fills in its digest, size and path.
model_store::InstalledPack catalog_record(const catalog::CatalogPullPlan& plan) {
    model_store::InstalledPack record;
    record.model_id = plan.model_id;
    record.display_name = plan.display_name;
    record.quant = plan.quant;
    record.suffix = plan.suffix;
    record.pull = plan.pull;
    record.filename = plan.filename;
    record.url = plan.url;
    record.hf_revision = plan.hf_revision;
    record.installed_at_unix_seconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    record.source = "catalog";
    return record;
}

constexpr std::string_view kStagingPrefix = ".pull-";
constexpr std::string_view kStagingSuffix = ".partial";

// Named by the pack, so a pull after a kernel restart continues the bytes the last one staged.
fs::path staging_path(const fs::path& models_dir, std::string_view sha256) {
    return models_dir / fmt::format("{}{}{}", kStagingPrefix, sha256, kStagingSuffix);
}

// A pack the store holds already needs no staged bytes: what an earlier paused run kept goes,
// or it would stay beside the pack for good. Called with the pack's writer lock held.
Outcome without_staging(PullJobs::Job& job, const fs::path& models_dir, Outcome done) {
    discard_staging(staging_path(models_dir, job.plan.sha256));
    job.staging.clear();
    job.partial = {};
    return done;
}

// A pack whose content is stored already, whole, needs at most its reference (a kernel killed
// between the two steps of its commit, or the content stored for another model): gigabytes are
// not fetched again. It ends in `state`. None when the store holds no such object, and then the
// pack is downloaded; a damaged object is replaced by that download's commit.
std::optional<Outcome> reference_stored_pack(PullJobs::Job& job, const fs::path& models_dir, std::string state) {
    const catalog::CatalogPullPlan& plan = job.plan;
    // The cheap checks first: an object of the pack's length that reads as a pack.
    auto size = model_store::checked_content_object_size(models_dir, plan.sha256);
    if (!size || *size != plan.size_bytes) return std::nullopt;
    if (!pack_import::check_pack_file(models_dir / backend::content_object_relative_path(plan.sha256))) return std::nullopt;
    // The digest before the store's lock, which every store call waits for: a pack of gigabytes
    // takes seconds to hash. Under the lock it is read again only when the object changed since.
    if (!model_store::content_object_holds(models_dir, plan.sha256, plan.size_bytes)) return std::nullopt;
    auto selection_lock = model_store::lock_default_selection(job.home);
    if (!selection_lock) return failed(PullError::engine_config(selection_lock.error().to_string()));
    if (job.control.load() == PullControl::Cancel) return canceled(job, job.staging);
    // The object is trusted only when its bytes match the digest, as it is now.
    auto referenced = model_store::reference_stored_content(models_dir, catalog_record(plan), plan.sha256, plan.size_bytes);
    if (!referenced) return failed(PullError::content_store(referenced.error().message));
    if (!*referenced) return std::nullopt;
    job.bytes_done = plan.size_bytes;
    return without_staging(job, models_dir, {std::move(state), std::nullopt, std::move(**referenced)});
}

// One writer per pack, across kernels too: the holder owns the pack's staging file.
fs::path writer_lock_path(const fs::path& models_dir, std::string_view sha256) {
    return models_dir / fmt::format("{}{}.lock", kStagingPrefix, sha256);
}

// Staged bytes of a pack no pull would take up again (its model dropped from the catalog, or given
// a new digest) would stay for good: they go, unless `kept` names the pack or another kernel's
// pull writes them (it holds the pack's writer lock). `kept` is in lower case: a catalog may write
// a digest in either.
void sweep_staging_except(const fs::path& models_dir, const std::set<std::string>& kept) {
    std::vector<std::string> unnamed;
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= kStagingPrefix.size() + kStagingSuffix.size() || !name.starts_with(kStagingPrefix) ||
            !name.ends_with(kStagingSuffix)) {
            continue;
        }
        std::string sha = name.substr(kStagingPrefix.size(), name.size() - kStagingPrefix.size() - kStagingSuffix.size());
        if (!kept.contains(to_ascii_lower(sha))) unnamed.push_back(std::move(sha));
    }
    for (const std::string& sha : unnamed) {
        if (ExclusiveFileLock::try_acquire(writer_lock_path(models_dir, sha))) discard_staging(staging_path(models_dir, sha));
    }
}

// Stored content that no reference names (a commit cut short before its reference, for a pack
// no pull takes up again) would stay for good: it goes, unless `kept` names it, for a pull to
// reference it as it lies. Only while this kernel holds the store's selection lock, which every
// commit holds from moving its object in until its reference is written: while another holds
// it, the sweep waits for the next pull.
void sweep_unreferenced_objects(const fs::path& home, const fs::path& models_dir, const std::set<std::string>& kept) {
    if (auto lock = ExclusiveFileLock::try_acquire(home / model_store::kSelectionLockFileName)) {
        model_store::remove_unreferenced_objects(models_dir, kept);
    }
}

// The progress of another running job of this kernel that writes the same content, if any.
using SiblingProgress = std::function<std::optional<uint64_t>()>;

// The pack's writer lock. Held by another job of this kernel (the same content pulled for another
// model), it is waited for: that pack, once stored, is then only referenced for this model, and
// meanwhile this job shows that job's progress. Held elsewhere, the pull fails.
std::expected<ExclusiveFileLock, Outcome> writer_lock(PullJobs::Job& job, const fs::path& models_dir,
                                                      const SiblingProgress& sibling) {
    const fs::path lock_path = writer_lock_path(models_dir, job.plan.sha256);
    const uint64_t kept = job.bytes_done;  // shown again when the wait ends without the lock
    for (bool last_try = false;;) {
        auto lock = ExclusiveFileLock::try_acquire(lock_path);
        if (lock) return std::move(*lock);
        if (lock.error().code != EWOULDBLOCK) return std::unexpected(failed(PullError::pull_lock_failed(lock_path, lock.error())));
        if (last_try) {
            job.bytes_done = kept;
            return std::unexpected(failed(PullError::pull_in_progress(models_dir / job.plan.filename)));
        }
        auto progress = sibling();
        // A job lets go of the lock before it stops running: one more try tells which held it.
        last_try = !progress;
        if (last_try) continue;
        const PullControl control = job.control.load();
        if (control == PullControl::Pause) {
            job.bytes_done = kept;
            return std::unexpected(Outcome{"paused", std::nullopt, std::nullopt});
        }
        if (control == PullControl::Cancel) {
            // The staged bytes are the other job's: they stay.
            job.staging.clear();
            job.partial = {};
            job.bytes_done = 0;
            return std::unexpected(Outcome{"canceled", std::nullopt, std::nullopt});
        }
        job.bytes_done = *progress;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Downloads, checks and commits; the staging file survives only a pause or a network failure.
Outcome run_pull(PullJobs::Job& job, const PullSettings& settings, const SiblingProgress& sibling) {
    const catalog::CatalogPullPlan& plan = job.plan;
    const fs::path models_dir = config::resolve_models_dir_for_home(job.home);
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return failed(PullError::model_dir_create_failed(models_dir, IoError::from_errno(ec.value())));
    auto lock = writer_lock(job, models_dir, sibling);
    if (!lock) return std::move(lock.error());
    const bool installed = referenced_for_plan(job.home, plan);
    if (auto referenced = reference_stored_pack(job, models_dir, installed ? "already_installed" : "completed")) {
        return std::move(*referenced);
    }
    if (job.staging.empty()) job.staging = staging_path(models_dir, plan.sha256);

    PackDownloadOptions options;
    options.ca_file = settings.ca_file;
    options.connect_to = settings.connect_to;
    options.control = &job.control;
    // Each report's growth was fetched by this run; the first report (the bytes an earlier run
    // kept) and a download that starts over (reported as 0) fetched nothing.
    options.progress = [&job, last = std::optional<uint64_t>()](uint64_t done) mutable {
        if (last && done > *last) job.fetched += done - *last;
        last = done;
        job.bytes_done = done;
    };
    options.note = [](const PullError& note) { log_redaction::write_log_line("vestral: " + note.to_string()); };
    options.resumable_across_runs = true;
    options.hosting_token = env_var_non_empty(catalog::kHostingTokenVariable);
    // Inherited as it is: a line break in it would end the header line it is sent in. It is
    // never shown, not even in the refusal.
    if (options.hosting_token && !catalog::usable_hosting_token(*options.hosting_token)) {
        return failed(PullError::http_request_failed(
            plan.url, fmt::format("the token in {} is longer than {} bytes or holds a line break or another control "
                                  "character; it was not sent",
                                  catalog::kHostingTokenVariable, catalog::kMaxHostingTokenBytes)));
    }
    auto locations = configured_locations(job.home, plan.pull, plan.url, plan.mirrors, LocationRule::ModelPack);
    if (!locations) return failed(locations.error());
    auto downloaded = download_from_locations(*locations, {plan.url, plan.size_bytes, plan.sha256}, job.staging, job.partial, options);
    if (!downloaded) {
        const auto kind = downloaded.error().kind();
        if (kind == PullError::Kind::PullPaused) return {"paused", std::nullopt, std::nullopt};
        if (kind == PullError::Kind::PullCanceled) return canceled(job, job.staging);
        // Only a network failure or an error status (a busy or rate-limiting server) after some
        // bytes keeps them for a resume; the snapshot still counts what was read.
        const bool server_failed =
            kind == PullError::Kind::HttpRequestFailed || kind == PullError::Kind::HttpUnexpectedStatus;
        if (!server_failed || job.bytes_done == 0) {
            discard_staging(job.staging);
            job.staging.clear();
            job.partial = {};
        }
        return failed(downloaded.error());
    }
    job.bytes_done = plan.size_bytes;
    return {"verifying", std::nullopt, std::nullopt, std::move(*lock)};
}

// A store that could not be written keeps the verified pack staged: a retry commits it without
// downloading it again.
Outcome store_unwritable(PullJobs::Job& job, const fs::path& staging, const PullError& error) {
    job.staging = staging;
    return failed(error);
}

Outcome verify_and_commit(PullJobs::Job& job) {
    const catalog::CatalogPullPlan& plan = job.plan;
    const fs::path models_dir = config::resolve_models_dir_for_home(job.home);
    const fs::path staging = std::exchange(job.staging, {});
    auto checked = pack_import::check_pack_file(staging);
    if (!checked) {
        ::unlink(staging.c_str());
        return failed(PullError::pack_preflight_failed(staging, checked.error().message));
    }
    // Removal and default changes hold this lock: the store is never changed under them.
    auto selection_lock = model_store::lock_default_selection(job.home);
    if (!selection_lock) return store_unwritable(job, staging, PullError::engine_config(selection_lock.error().to_string()));
    // A cancel asked for before the commit is honoured, however late in the pull it came.
    if (job.control.load() == PullControl::Cancel) return canceled(job, staging);
    // The download hashed every byte as it wrote it and matched the catalog's digest.
    auto committed = model_store::commit_pack_to_store(models_dir, staging, catalog_record(plan), plan.sha256);
    if (!committed) {
        const PullError error = PullError::content_store(committed.error().message);
        if (committed.error().kind == model_store::StoreCommitError::Kind::Io) return store_unwritable(job, staging, error);
        ::unlink(staging.c_str());
        return failed(error);
    }
    return {"completed", std::nullopt, std::move(*committed)};
}

}  // namespace

bool is_final_pull_state(std::string_view state) {
    return state == "completed" || state == "already_installed" || state == "paused" || state == "canceled" ||
           state == "failed";
}

PullJobs::PullJobs(PullSettings settings) : settings_(std::move(settings)) {}

PullJobs::~PullJobs() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs = jobs_;
        for (auto& job : jobs) job->control = PullControl::Pause;
    }
    for (auto& job : jobs) {
        if (job->thread.joinable()) job->thread.join();
    }
}

void PullJobs::launch(const std::shared_ptr<Job>& job) {
    // Called with the mutex held; an earlier run of the job has ended.
    if (job->thread.joinable()) job->thread.join();
    job->control = PullControl::Run;
    job->state = "downloading";
    job->error.reset();
    job->running = true;
    job->started = Clock::now();
    if (job->staging.empty()) job->bytes_done = 0;  // nothing kept: the download starts over
    job->fetched = 0;
    // Another running job writing the same content: its progress. Read with the mutex held.
    auto sibling = [this, job]() -> std::optional<uint64_t> {
        std::lock_guard lock(mutex_);
        for (const auto& other : jobs_) {
            if (other != job && other->running && other->home == job->home && other->plan.sha256 == job->plan.sha256) {
                return other->bytes_done.load();
            }
        }
        return std::nullopt;
    };
    job->thread = std::thread([this, job, sibling] {
        Outcome outcome = run_pull(*job, settings_, sibling);
        if (outcome.state == "verifying") {
            {
                std::lock_guard lock(mutex_);
                job->state = "verifying";
            }
            const auto writing = std::move(outcome.writing);
            outcome = verify_and_commit(*job);
        }
        std::lock_guard lock(mutex_);
        job->state = std::move(outcome.state);
        job->error = std::move(outcome.error);
        job->installed = std::move(outcome.installed);
        job->running = false;
    });
}

PullSnapshot PullJobs::start(const fs::path& home, catalog::CatalogPullPlan plan, const catalog::ModelCatalog& catalog) {
    // The catalog may write the digest in either case; the download's and the store's are lower case.
    plan.sha256 = to_ascii_lower(plan.sha256);
    // A job installs its own model's pack: the same content pulled for another model is not it.
    const auto same_pack = [&](const std::shared_ptr<Job>& job) {
        return job->plan.sha256 == plan.sha256 && job->plan.model_id == plan.model_id && job->plan.quant == plan.quant &&
               job->home == home;
    };
    std::lock_guard lock(mutex_);
    // What the catalog names stays for its pulls, and what this kernel's jobs staged for their resume.
    std::set<std::string> kept;
    for (const auto& model : catalog.models) {
        for (const auto& quant : model.quants) kept.insert(to_ascii_lower(quant.sha256));
    }
    for (const auto& job : jobs_) {
        if (job->home == home) kept.insert(to_ascii_lower(job->plan.sha256));
    }
    const fs::path models_dir = config::resolve_models_dir_for_home(home);
    sweep_staging_except(models_dir, kept);
    sweep_unreferenced_objects(home, models_dir, kept);
    for (const auto& job : jobs_) {
        if (!same_pack(job)) continue;
        if (job->running) return snapshot_of(*job);
        // Pulling a pack again continues the job that stopped short, with the bytes it kept.
        if (job->state == "paused" || job->state == "failed" || job->state == "canceled") {
            launch(job);
            return snapshot_of(*job);
        }
    }
    // Its finished jobs (completed or found installed) give way to the new one, so repeated pulls
    // keep no more jobs, nor ended threads, than there are packs.
    std::erase_if(jobs_, [&](const std::shared_ptr<Job>& job) {
        if (!same_pack(job)) return false;
        if (job->thread.joinable()) job->thread.join();
        return true;
    });
    auto job = std::make_shared<Job>();
    job->id = new_job_id();
    job->home = home;
    job->plan = std::move(plan);
    jobs_.push_back(job);
    launch(job);
    return snapshot_of(*job);
}

std::vector<PullSnapshot> PullJobs::list() const {
    std::lock_guard lock(mutex_);
    std::vector<PullSnapshot> out;
    for (const auto& job : jobs_) out.push_back(snapshot_of(*job));
    return out;
}

std::optional<PullSnapshot> PullJobs::find(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->id == job_id) return snapshot_of(*job);
    }
    return std::nullopt;
}

std::optional<PullSnapshot> PullJobs::cancel(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->id != job_id) continue;
        if (job->running) {
            job->control = PullControl::Cancel;
        } else if (job->state == "paused" || job->state == "failed") {
            if (job->thread.joinable()) job->thread.join();
            // Another kernel may have taken the staged bytes up since: they are its pull's then.
            if (!job->staging.empty()) {
                const fs::path models_dir = config::resolve_models_dir_for_home(job->home);
                const auto writer = ExclusiveFileLock::try_acquire(writer_lock_path(models_dir, job->plan.sha256));
                if (writer) discard_staging(job->staging);
            }
            job->staging.clear();
            job->partial = {};
            job->bytes_done = 0;
            job->state = "canceled";
            job->error.reset();
        }
        return snapshot_of(*job);
    }
    return std::nullopt;
}

std::optional<PullSnapshot> PullJobs::resume(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->id != job_id) continue;
        if (!job->running && (job->state == "paused" || job->state == "canceled" || job->state == "failed")) {
            launch(job);
        }
        return snapshot_of(*job);
    }
    return std::nullopt;
}

}  // namespace vestral::kernel
