#pragma once
// The kernel's pulls: one job per planned pack, run on a thread of its own, that downloads the pack
// into a staging file of the models directory, checks it as a pack and commits it to the store
// (content the store holds already, whole, is only referenced).
// A job can be paused, canceled and resumed; its snapshot is what the pull routes answer.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_pull_plan.h"
#include "catalog/model_catalog.h"
#include "model_store/installed_pack.h"

namespace vestral::kernel {

struct PullSettings {
    std::optional<std::filesystem::path> ca_file;  // the system roots when absent
    std::optional<std::string> connect_to;         // "HOST:PORT:TO-HOST:TO-PORT": only the tests' kernel sets it
};

struct PullSnapshot {
    std::string job_id;
    std::string state;  // downloading, verifying; final: completed, already_installed, paused, canceled, failed
    std::string model_id;
    std::string pull;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    double speed_bps = 0;
    std::optional<double> eta_s;
    std::optional<std::string> error;
    bool cancel_requested = false;
    std::optional<model_store::InstalledPack> installed;
};

bool is_final_pull_state(std::string_view state);

class PullJobs {
public:
    explicit PullJobs(PullSettings settings);
    ~PullJobs();  // stops and waits for every running job
    PullJobs(const PullJobs&) = delete;
    PullJobs& operator=(const PullJobs&) = delete;

    // Starts the pull of a plan into the store of `home`; a pull of the same pack (model, quant and
    // content) that is still running is joined instead of started twice, one that stopped short is
    // resumed, and one that finished is replaced by the new job. A running pull of the same content
    // for another model is waited for, and what it stored is then referenced. Staged bytes of packs
    // `catalog` names nowhere, and no job of this kernel kept, are removed first.
    PullSnapshot start(const std::filesystem::path& home, catalog::CatalogPullPlan plan, const catalog::ModelCatalog& catalog);
    std::vector<PullSnapshot> list() const;
    std::optional<PullSnapshot> find(std::string_view job_id) const;
    // A running job stops at its next chunk; a stopped one ends canceled at once.
    std::optional<PullSnapshot> cancel(std::string_view job_id);
    // Runs a paused, canceled or failed job again, continuing from the bytes it kept.
    std::optional<PullSnapshot> resume(std::string_view job_id);

    struct Job;

private:
    void launch(const std::shared_ptr<Job>& job);

    PullSettings settings_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace vestral::kernel
