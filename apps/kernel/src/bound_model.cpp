#include "bound_model.h"

#include "common/utf8_lossy.h"
#include "kernel_limits.h"

#include "model_store/store_listing.h"
#include "packs/runtime_source.h"
#include "pack_removal.h"
#include "registry/request_dispatch.h"
#include "registry/verified_pack.h"
#include "vad/realtime_runtime.h"

namespace vestral::kernel {
namespace {

const std::string kBound = "bound";  // the key of the one model kept here

// A store pack's reason without its object file's path: "<path>: " dropped, any other mention
// of it said in words.
std::string without_store_path(std::string why, const std::filesystem::path& path) {
    const std::string text = utf8_lossy(path.native());
    for (const std::string& said : {text + ": ", text}) {
        const std::string instead = said == text ? "the installed pack file" : "";
        for (std::size_t at; (at = why.find(said)) != std::string::npos;) why.replace(at, said.size(), instead);
    }
    return why;
}

}  // namespace

std::string pack_label(const BoundPack& pack) { return pack.pull.empty() ? pack.path.filename().string() : pack.pull; }

BoundPack load_bound_pack(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home,
                          const registry::SharedExecutionServices& services) {
    BoundPack bound{path, {}, path.filename().string(), {}, std::nullopt, std::nullopt};
    // Listed by length only, so that a store pack whose bytes went bad is still known as one.
    std::optional<std::string> damaged;
    if (home) {
        if (auto listing = model_store::list_installed_packs(*home)) {
            for (const auto& pack : listing->packs) {
                if (!same_file(pack.path, path)) continue;
                bound.model_id = pack.model_id;
                bound.pull = pack.pull;
                damaged = model_store::content_digest_issue(listing->models_dir, pack);
            }
        }
    }
    auto refuse = [&](std::string_view what, const std::string& why) {
        bound.refusal = "the model pack " + pack_label(bound) + " " + std::string(what) + ": " + (bound.pull.empty() ? why : without_store_path(why, path));
        return bound;
    };
    if (damaged) return refuse("failed verification", *damaged);
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return refuse("failed verification", source.error().to_string());
    auto verified = registry::verify_pack_header(*source);
    if (!verified) return refuse("failed verification", verified.error().to_string());
    const auto* asr = std::get_if<registry::ModelIdentity::Asr>(&verified->identity.kind);
    const auto no_engine = [&] {
        bound.refusal = "No recognition engine is available for the model pack " + pack_label(bound) +
                        ": this kernel has no model family that can run it yet.";
        return bound;
    };
    if (asr == nullptr) return no_engine();
    bound.architecture = asr->model_architecture;
    if (!services) return refuse("cannot be loaded", "the kernel's native execution services are unavailable");
    // Read only to verify the pack: its executor parses the pack again, so the bound pack keeps no
    // second copy of the tokenizer's vocabulary and merges.
    verified->pack.metadata = {};
    if (auto prepared = registry::prepare_verified_pack(services, *verified); !prepared) {
        if (std::holds_alternative<registry::ExecutorBindingError::ExecutorUnavailable>(prepared.error().kind)) return no_engine();
        return refuse("could not be loaded", prepared.error().to_string());
    }
    bound.model = std::move(*verified);
    return bound;
}

bool shares_runtime(const BoundPack& a, const BoundPack& b) {
    if (same_file(a.path, b.path)) return true;
    return a.model && b.model && ggml_runtime::runtime_source_content_id(a.model->pack.source) == ggml_runtime::runtime_source_content_id(b.model->pack.source);
}

void release_bound_pack(const BoundPack& pack, const registry::SharedExecutionServices& services) {
    if (!pack.model) return;
    if (services) registry::release_verified_pack(services, *pack.model);
    // On the CPU the weights are the file's mapped pages, which the pack keeps mapped.
    pack.model->pack.source.release_resident_pages();
}

BoundModel::Use::~Use() {
    if (owner_ != nullptr) owner_->used(used_);
}

void BoundModel::unload_when_idle(std::optional<std::filesystem::path> home, registry::SharedExecutionServices services) {
    std::lock_guard lock(idle_.mutex());
    unload_ = Unload{std::move(home), std::move(services)};
}

void BoundModel::used(IdleReleases::Used used) {
    std::optional<Unload> unload;
    {
        std::lock_guard lock(idle_.mutex());
        unload = unload_;
    }
    // Read outside the lock: a change of the preference applies to the next delay.
    const auto idle = unload ? idle_unload_delay(unload->home) : std::nullopt;
    std::lock_guard lock(idle_.mutex());
    // The pack bound when the delay passes goes: one a switch or a removal put in place meanwhile.
    // It stays bound, so a use may begin while its executor lets go: that use then loads it again.
    idle_.end(
        kBound, idle,
        [this]() -> std::function<void()> {
            if (!pack_ || !unload_) return nullptr;
            return [pack = pack_, services = unload_->services] {
                release_bound_pack(*pack, services);
                // Live sessions' detectors on an accelerator are kept between sessions of the model.
                if (services) vad::release_realtime_vad_runtimes(*services);
            };
        },
        used);
}

void BoundModel::bind(BoundPack pack) {
    auto shared = std::make_shared<const BoundPack>(std::move(pack));
    {
        std::lock_guard lock(idle_.mutex());
        pack_ = std::move(shared);
        idle_.begin(kBound);
    }
    used(IdleReleases::Used::Ran);  // loaded as it was bound
}

std::shared_ptr<const BoundPack> BoundModel::current() const {
    std::lock_guard lock(idle_.mutex());
    return pack_;
}

std::optional<BoundModel::Use> BoundModel::use() {
    std::lock_guard lock(idle_.mutex());
    if (switching_) return std::nullopt;
    idle_.begin(kBound);
    return Use(this, pack_);
}

int BoundModel::active_uses() const {
    std::lock_guard lock(idle_.mutex());
    return static_cast<int>(idle_.uses(kBound));
}

bool BoundModel::begin_switch() {
    std::lock_guard selection(selection_);
    std::lock_guard lock(idle_.mutex());
    if (switching_ || idle_.uses(kBound) > 0) return false;
    switching_ = true;
    return true;
}

void BoundModel::end_switch() {
    std::lock_guard selection(selection_);
    std::vector<std::move_only_function<void()>> left;
    {
        std::lock_guard lock(idle_.mutex());
        switching_ = false;
        left.swap(after_switch_);
    }
    for (auto& act : left) act();
}

void BoundModel::when_settled(std::move_only_function<void()> act) {
    std::lock_guard selection(selection_);
    {
        std::lock_guard lock(idle_.mutex());
        if (switching_) {
            after_switch_.push_back(std::move(act));
            return;
        }
    }
    act();
}

std::optional<std::unique_lock<std::mutex>> BoundModel::begin_removal() {
    std::unique_lock selection(selection_);
    std::lock_guard lock(idle_.mutex());
    if (switching_) return std::nullopt;
    return selection;
}

bool BoundModel::let_go(BoundPack gone) {
    auto shared = std::make_shared<const BoundPack>(std::move(gone));
    std::lock_guard lock(idle_.mutex());
    if (idle_.uses(kBound) > 0) return false;
    pack_ = std::move(shared);
    return true;
}

}  // namespace vestral::kernel
