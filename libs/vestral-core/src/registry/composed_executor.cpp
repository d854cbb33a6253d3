/*
 * Picks one member executor by the route's model architecture and returns that member's result
 * unchanged. The routed calls share member_for, which turns an unknown architecture into an error
 * value before any member is reached. Support and release calls come without a route, so they go
 * over the whole map instead. The map is filled at construction, and its pointers must be non-null
 * because they are dereferenced unchecked.
 */
#include "registry/composed_executor.h"

namespace vestral::registry {

namespace {

class ComposedExecutor final : public BuiltinExecutor {
public:
    explicit ComposedExecutor(RouteMap<std::shared_ptr<BuiltinExecutor>> members) : members_(std::move(members)) {}

    std::string_view executor_id() const override { return kComposedExecutorId; }
    AdapterBindingStrategy adapter_binding_strategy() const override { return AdapterBindingStrategy::None; }
    std::expected<AdapterBindingStrategy, ExecutorBindingError> resolve_adapter_binding(const AdapterRoute& route) const override {
        auto member = member_for(route);
        if (!member) return std::unexpected(member.error());
        return (*member)->resolve_adapter_binding(route);
    }
    // One member without support makes the whole answer false, since the caller names no
    // architecture here. The empty check matters: with no members the loop would fall through to
    // true.
    bool supports_phrase_bias() const override {
        if (members_.empty()) return false;
        for (const auto& [architecture, member] : members_) {
            if (!member->supports_phrase_bias()) return false;
        }
        return true;
    }
    std::expected<std::optional<DecoderStatePlanner>, ExecutorBindingError> decoder_state_planner(
        const AdapterRoute& route) const override {
        auto member = member_for(route);
        if (!member) return std::unexpected(member.error());
        return (*member)->decoder_state_planner(route);
    }
    std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state(
        const AdapterRoute& route, const DecoderStatePlanRequest& request) const override {
        auto member = member_for(route);
        if (!member) return std::unexpected(member.error());
        return (*member)->plan_decoder_state(route, request);
    }
    std::expected<TranscriptionResult, ExecutorBindingError> execute(const RequestExecutionPlan& request) const override {
        auto member = member_for(request.adapter_route);
        if (!member) return std::unexpected(member.error());
        return (*member)->execute(request);
    }
    // No route comes with the key, so each member is told and has to cope with a key it holds
    // nothing for.
    void release_pack(std::string_view pack_content_key) override {
        for (auto& [architecture, member] : members_) member->release_pack(pack_content_key);
    }
    void release_all() override {
        for (auto& [architecture, member] : members_) member->release_all();
    }

private:
    // The pointer is borrowed from members_, which keeps the member alive; callers use it at once
    // and do not store it.
    std::expected<BuiltinExecutor*, ExecutorBindingError> member_for(const AdapterRoute& route) const {
        auto it = members_.find(route.model_architecture);
        if (it == members_.end()) {
            return std::unexpected(ExecutorBindingError{
                ExecutorBindingError::ExecutorUnavailable{route.adapter_id, route.model_family, "model-architecture-executor"}});
        }
        return it->second.get();
    }

    RouteMap<std::shared_ptr<BuiltinExecutor>> members_;
};

}  // namespace

std::shared_ptr<BuiltinExecutor> make_composed_executor(RouteMap<std::shared_ptr<BuiltinExecutor>> members) {
    return std::make_shared<ComposedExecutor>(std::move(members));
}

}  // namespace vestral::registry
