#include "bound_model.h"

#include "model_store/store_listing.h"
#include "packs/runtime_source.h"
#include "pack_removal.h"
#include "registry/verified_pack.h"

namespace vestral::kernel {

execution::PreviousNativeExecutionScope enter_engine_scope(const execution::NativeExecutionServices& services) {
    return execution::capture_and_enter_request_scope(services);
}

BoundPack load_bound_pack(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home,
                          const registry::SharedExecutionServices& services) {
    BoundPack bound{path, {}, path.filename().string(), {}, std::nullopt, std::nullopt};
    if (home) {
        if (auto listing = model_store::list_installed_packs(*home)) {
            for (const auto& pack : listing->packs) {
                if (!same_file(pack.path, path)) continue;
                bound.model_id = pack.model_id;
                bound.pull = pack.pull;
            }
        }
    }
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) {
        bound.refusal = "the model pack " + path.filename().string() + " failed verification: " + source.error().to_string();
        return bound;
    }
    auto verified = registry::verify_pack_header(*source);
    if (!verified) {
        bound.refusal = "the model pack " + path.filename().string() + " failed verification: " + verified.error().to_string();
        return bound;
    }
    const auto* asr = std::get_if<registry::ModelIdentity::Asr>(&verified->identity.kind);
    if (asr == nullptr || asr->model_family != "whisper") {
        bound.refusal = "No recognition engine is available for the model pack " + path.filename().string() +
                        ": this kernel has no model family that can run it yet.";
        return bound;
    }
    bound.architecture = asr->model_architecture;
    if (!services) {
        bound.refusal = "the model pack " + path.filename().string() +
                        " cannot be loaded: the kernel's native execution services are unavailable";
        return bound;
    }
    auto scope = enter_engine_scope(*services);
    using Model = std::unique_ptr<models::whisper::WhisperLoadedModel>;
    auto actor = actors::spawn_pinned_actor<Model, std::string>(
        "vestral-whisper", std::nullopt, [path] { return models::whisper::WhisperLoadedModel::load(path); });
    if (!actor) {
        const std::string why = std::holds_alternative<std::string>(actor.error())
                                    ? std::get<std::string>(actor.error())
                                    : std::get<execution::PinnedRuntimeActorError>(actor.error()).to_string();
        bound.refusal = "the model pack " + path.filename().string() + " could not be loaded: " + why;
        return bound;
    }
    bound.model = std::move(*actor);
    return bound;
}

BoundModel::Use::~Use() {
    if (owner_ == nullptr) return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->uses_;
}

void BoundModel::bind(BoundPack pack) {
    auto shared = std::make_shared<const BoundPack>(std::move(pack));
    std::lock_guard lock(mutex_);
    pack_ = std::move(shared);
}

std::shared_ptr<const BoundPack> BoundModel::current() const {
    std::lock_guard lock(mutex_);
    return pack_;
}

std::optional<BoundModel::Use> BoundModel::use() {
    std::lock_guard lock(mutex_);
    if (switching_) return std::nullopt;
    ++uses_;
    return Use(this, pack_);
}

int BoundModel::active_uses() const {
    std::lock_guard lock(mutex_);
    return uses_;
}

bool BoundModel::begin_switch() {
    std::lock_guard lock(mutex_);
    if (switching_ || uses_ > 0) return false;
    switching_ = true;
    return true;
}

void BoundModel::end_switch() {
    std::lock_guard lock(mutex_);
    switching_ = false;
}

}  // namespace vestral::kernel
