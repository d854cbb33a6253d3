#pragma once
// The registry's shared prepared runtimes (Qwen3-ASR's and Cohere Transcribe's host halves), held
// without naming their families: an executor takes its own kind out by a type check. A runtime is
// admitted against host memory and kept in the executor's cache while its content id names fixed
// bytes; any other pack's is quoted and built for one call. The composition root defines the
// acquisition, which dispatches on the architecture id.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "packs/runtime_source.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::registry {

class BuiltinPreparedRuntime {
public:
    template <class Runtime>
    explicit BuiltinPreparedRuntime(std::shared_ptr<const Runtime> runtime) : runtime_(std::move(runtime)), type_(typeid(Runtime)) {}

    // The runtime when it is of that kind, else none.
    template <class Runtime>
    std::shared_ptr<const Runtime> as() const {
        if (type_ != std::type_index(typeid(Runtime))) return nullptr;
        return std::static_pointer_cast<const Runtime>(runtime_);
    }

private:
    std::shared_ptr<const void> runtime_;
    std::type_index type_;
};

using BuiltinPreparedRuntimeCache = PreparedRuntimeCache<BuiltinPreparedRuntime>;
using SharedBuiltinPreparedRuntime = SharedPreparedRuntime<BuiltinPreparedRuntime>;

// Sized by the host cache row of that name.
std::shared_ptr<BuiltinPreparedRuntimeCache> new_builtin_prepared_runtime_cache(std::string_view cache_row);

// A failure is the quote's or the admission's "{stage}: ..." text, the build's own text, the
// system-memory admission failure or the family's cache-slot text.
std::expected<SharedBuiltinPreparedRuntime, std::string> acquire_builtin_prepared_runtime(const std::shared_ptr<BuiltinPreparedRuntimeCache>& cache,
                                                                                         std::string_view architecture,
                                                                                         const ggml_runtime::RuntimeSource& source);

// The acquired runtime of one kind, holding its admission for as long as it is held; none for
// another kind.
template <class Runtime>
std::shared_ptr<const Runtime> builtin_prepared_runtime_as(const SharedBuiltinPreparedRuntime& shared) {
    auto runtime = shared->state.as<Runtime>();
    if (!runtime) return nullptr;
    return std::shared_ptr<const Runtime>(shared, runtime.get());
}

}  // namespace vestral::registry
