/*
 * Loads a pack's tensors for a runner's backend and hands them out as a shared set looked up by
 * tensor name. A load first asks the thread's cache, then parses the tensor headers into an
 * admitted context, and then gives the tensors storage: the mapped pack itself where the device
 * can import host memory, otherwise a buffer of its own that the bytes are uploaded to. Memory is
 * admitted before it is taken at each stage. Sets belong to the thread that loaded them, which is
 * why the cache is thread-local.
 */
#include "execution/loaded_weight_set.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ggml-ext.h>
#include <gguf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <array>
#include <vector>

#include "common/assert.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "memory_admission/system_memory_snapshot.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/tensor_reader_open.h"

namespace vestral::ggml_runtime {
namespace {

std::unexpected<GgmlCpuGraphError> loaded_context_failed(std::string detail) {
    return std::unexpected(graph_error::loaded_weight_context_failed(std::move(detail)));
}

// A runner without a device counts as unable to import, which sends its weights down the upload
// path.
bool can_import_host_memory(ggml_backend_dev_t device) {
    if (device == nullptr) return false;
    ggml_backend_dev_props props;
    std::memset(&props, 0, sizeof(props));
    ggml_backend_dev_get_props(device, &props);
    return props.caps.buffer_from_host_ptr;
}

// The thread's weak cache of loaded sets: one partition per execution services scope; the same
// mapping on the same device, imported or resident, is the same set.
struct LoadedWeightKey {
    // Keeps sets of different services scopes apart, so a set booked under one scope is not handed
    // out in another.
    uint64_t partition = 0;
    std::string path;
    // Compared by address: the same path mapped a second time at another address is a different
    // set.
    const void* mapping = nullptr;
    std::string device;
    bool resident = false;
    bool operator==(const LoadedWeightKey&) const = default;

    static LoadedWeightKey of(uint64_t partition, const RuntimeSource& source, ggml_backend_dev_t device, bool resident) {
        const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
        return {partition, source.path_text(), source.bytes().data(), name != nullptr ? name : "<unknown>", resident};
    }
};

std::vector<std::pair<LoadedWeightKey, std::weak_ptr<const LoadedWeightSet>>>& weight_cache() {
    // Weak entries let a set be freed once its last user drops it; the cache never keeps weights
    // alive.
    thread_local std::vector<std::pair<LoadedWeightKey, std::weak_ptr<const LoadedWeightSet>>> cache;
    return cache;
}

// Without a services scope there is no partition, and the load then neither looks in the cache nor
// adds to it.
std::optional<uint64_t> cache_partition() {
    const execution::ExecutionSlot services = execution::current_services_slot();
    return services.set() ? std::optional<uint64_t>(services.number) : std::nullopt;
}

std::shared_ptr<const LoadedWeightSet> find_cached(const LoadedWeightKey& key) {
    auto& cache = weight_cache();
    // Lookups and inserts both sweep expired entries, which keeps the list from growing with sets
    // that are gone.
    std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [k, set] : cache) {
        // Can still give null if the last owner lets go after the sweep; the caller treats that as
        // a miss.
        if (k == key) return set.lock();
    }
    return nullptr;
}

void remember(LoadedWeightKey key, const std::shared_ptr<const LoadedWeightSet>& set) {
    auto& cache = weight_cache();
    std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
    cache.emplace_back(std::move(key), set);
}

// A pack's mapping as the weight source the ledger books once per domain.
class MappedPackSource final : public memory_admission::WeightSource {
public:
    explicit MappedPackSource(std::shared_ptr<const MappedRegion> mapping) : mapping_(std::move(mapping)) {}
    uint64_t byte_count() const override { return mapping_->bytes().size(); }
    // Every load of the pack makes its own source: the mapping they share names the bytes.
    const void* identity() const override { return mapping_.get(); }

private:
    // Shared ownership keeps the mapping's address, which serves as the identity, from being
    // reused while this source exists.
    std::shared_ptr<const MappedRegion> mapping_;
};

struct ImportedWeights {
    std::unique_ptr<ContextBufferAllocation> buffer;
    std::shared_ptr<memory_admission::WeightMapping> mapping;
};

// The whole mapped pack as one admitted host-import buffer, or none when the import is refused
// (the load then makes the tensors resident instead). Only the ledger's refusal of the mapping
// itself fails the load.
std::expected<ImportedWeights, GgmlCpuGraphError> import_host_weights(ggml_backend_t backend, ggml_backend_dev_t device,
                                                                      const RuntimeSource& source) {
    constexpr const char* kStage = "weight-host-import";
    const auto bytes = source.bytes();
    auto broker = execution::current_memory_broker();
    // Without a broker nothing could be booked, so the import is skipped and the caller falls back
    // to uploading.
    if (!broker) return ImportedWeights{};
    const execution::ExecutionSlot services = execution::current_services_slot();
    // The mapping is booked as system memory before the buffer request, so the pack's bytes are
    // accounted for before a device buffer refers to them.
    auto mapping = memory_admission::consume_weight_mapping_envelope(
        broker, memory_admission::MemoryDomain::system_memory(), std::make_shared<MappedPackSource>(source.mapping()),
        memory_admission::system_memory_snapshot(bytes.size()), execution::current_execution_cohort(), services.set(), services.number);
    if (!mapping) {
        return std::unexpected(graph_error::physical_memory_admission("weight-host-import/residency", mapping.error().to_string()));
    }
    auto request = memory_admission::new_native_memory_request();
    request.request_kind = GGML_MEMORY_REQUEST_HOST_IMPORT;
    request.buffer_usage = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
    // The id links the request to its semantics: the map passed to the admission below uses the
    // same key 1.
    request.request_id = 1;
    request.primary_backend = reinterpret_cast<uintptr_t>(backend);
    request.host_address = reinterpret_cast<uintptr_t>(bytes.data());
    request.requested_bytes = bytes.size();
    request.host_region_bytes = bytes.size();
    const memory_admission::RequestSemantics semantics{"pack-weight-host-import", 1, 0x3F};
    auto admitted = memory_admission::admit_backend_requests(kStage, backend, {request}, {{1, semantics}}, semantics, false);
    // A soft refusal: the empty result carries no buffer, and the mapping's booking held in the
    // local goes away with it.
    if (!admitted) return ImportedWeights{};
    auto imported = memory_admission::run_allocation_transaction(
        std::move(*admitted),
        [&]() -> std::expected<ggml_backend_buffer_t, GgmlCpuGraphError> {
            // The backend only reads weights: the read-only mapping is never written through.
            ggml_backend_buffer_t b = ggml_backend_dev_buffer_from_host_ptr(device, const_cast<unsigned char*>(bytes.data()), bytes.size(), 0);
            // Turns a null buffer into an error, so that the transaction sees a failed allocation
            // rather than an empty success.
            if (b == nullptr) return std::unexpected(graph_error::compute_buffer_allocation_failed(ggml_backend_name(backend)));
            return b;
        },
        GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (!imported) return ImportedWeights{};
    // The booking travels with the buffer, since the imported buffer points into the booked
    // mapping.
    return ImportedWeights{std::make_unique<ContextBufferAllocation>(std::move(*imported)), std::move(mapping->first)};
}

// The mul_mat weight types a direct GPU device is asked about.
bool probed_weight_type(ggml_type type) {
    constexpr std::array<ggml_type, 8> kProbed{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q8_0,
                                               GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return std::find(kProbed.begin(), kProbed.end(), type) != kProbed.end();
}

}  // namespace

ggml_tensor* LoadedWeightSet::find(std::string_view name) const {
    // The check comes before the lookup because the tensors are bound to backend state of the
    // loading thread.
    VESTRAL_ASSERT(owner_ == std::this_thread::get_id(), "a loaded weight set is used only on the thread that loaded it");
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : it->second;
}

std::expected<void, GgmlCpuGraphError> check_direct_gpu_weight_types(ggml_context* context, ggml_backend_t backend,
                                                                     std::string_view path) {
    // With no device there is nothing to probe, so the weights pass.
    if (ggml_backend_get_device(backend) == nullptr) return {};
    std::map<ggml_type, bool> supported;  // one device probe per type
    std::vector<std::string> refused;
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        // Vectors and tensors of three or more real dimensions are left out. A shape of 4096 x 512
        // x 1 x 1 is probed; 4096 x 1 x 1 x 1 also qualifies, since its second axis is above 0.
        const bool is_2d = t->ne[0] > 0 && t->ne[1] > 0 && t->ne[2] == 1 && t->ne[3] == 1;
        if (!is_2d || !probed_weight_type(t->type)) continue;
        auto [it, fresh] = supported.try_emplace(t->type, true);
        // The first tensor of a type pays for the probe and later ones reuse its answer. Three
        // tensors of one refused type cost one probe yet all three are named in the error.
        if (fresh) it->second = check_direct_gpu_mul_mat_type(backend, t->type, ggml_get_name(t)).has_value();
        if (!it->second) refused.push_back(fmt::format("{}:{}", ggml_get_name(t), ggml_type_name(t->type)));
    }
    if (refused.empty()) return {};
    return loaded_context_failed(fmt::format(
        "direct GPU backend cannot mul_mat one or more 2-D weight types in {}; disable this model stage's GPU lane or "
        "enable a scheduler-backed fallback before loading: {}",
        path, fmt::join(refused, ", ")));
}

std::unique_ptr<execution::WeightResidency> residency_of(const ContextBufferAllocation& storage) {
    auto residency = std::make_unique<execution::WeightResidency>();
    // Counts the whole buffer, including any padding, not the sum of the tensor sizes.
    residency->bytes = storage.buffer() != nullptr ? ggml_backend_buffer_get_size(storage.buffer()) : 0;
    if (const auto& owner = storage.owner(); owner && !owner->reservation.children().empty()) {
        const memory_admission::MemoryDomain& domain = owner->reservation.children().front().domain;
        // In system memory the device fields keep their defaults; otherwise they are taken from
        // the first child of the reservation.
        if (!domain.is_system_memory()) {
            residency->physical_device = domain.physical_device().text();
            residency->device_number = domain.heap_index();
        }
    }
    return residency;
}

std::expected<std::shared_ptr<const LoadedWeightSet>, GgmlCpuGraphError> load_gguf_weights_to_backend(
    const GgmlGraphRunner& runner, const RuntimeSource& source) {
    check_runner_thread(runner);
    ggml_backend_t backend = runner.backend->get();
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    // Part of the cache key as well as the choice of path, so it is settled before the lookup.
    const bool resident_hint = !can_import_host_memory(device);
    const auto partition = cache_partition();
    if (partition) {
        if (auto cached = find_cached(LoadedWeightKey::of(*partition, source, device, resident_hint))) {
            // A hit still needs this check: the set may have been loaded for a runner with a
            // scheduler, which skips it. A direct GPU runner sharing the set has no such fallback.
            if (runner.backend_kind == GraphBackendKind::Gpu && !runner.scheduler) {
                auto checked = check_direct_gpu_weight_types(cached->context().context(), backend, source.path_text());
                if (!checked) return std::unexpected(checked.error());
            }
            // Reuse allocates nothing, so the existing storage and mapping leases are settled for
            // the present job here instead of being booked again.
            if (const auto& owner = cached->storage().owner()) owner->settle_to_current_job();
            if (const auto& mapping = cached->booked_mapping()) memory_admission::settle_weight_mapping_lease(*mapping);
            return cached;
        }
    }

    const std::string path = source.path_text();
    auto reader = open_gguf_tensor_reader(source);
    if (!reader) return loaded_context_failed(reader.error().to_string());
    const auto& index = reader->index;

    uint64_t metadata_bytes = 0;
    // The product sizes the admission below; a wrapped value would admit far less than the headers
    // take.
    if (__builtin_mul_overflow(uint64_t{index->tensors().size()}, uint64_t{ggml_tensor_overhead()}, &metadata_bytes)) {
        return std::unexpected(graph_error::physical_memory_admission("ggml-loaded-weight-context",
                                                                      "loaded weight tensor metadata size overflowed"));
    }
    // Admitted before the parse, because the parse is what allocates the context.
    auto admission = admit_metadata_context(kLoadedWeightContextLabel, metadata_bytes);
    if (!admission) return std::unexpected(admission.error());

    // The skeleton parse creates the weight context (headers only) and the context is adopted.
    const auto& l = kRuntimePackParseLimits;
    const gguf_parse_limits limits{l.max_tensors, l.max_kv, l.max_string_bytes, l.max_array_elements, l.max_total_bytes};
    const auto bytes = source.bytes();
    ggml_context* raw_context = nullptr;
    int32_t status = 0;
    // The true flag asks for a context without tensor data: tensors get shapes and types now and
    // storage later. The limits bound what a malformed pack can make the parser allocate.
    gguf_context* parsed = gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, &raw_context}, &limits, &status);
    if (parsed == nullptr) return loaded_context_failed(fmt::format("bounded gguf skeleton parse failed for {} (error={})", path, status));
    // Frees the parser's own state on every return below. The ggml context is separate and is
    // handed to its owner further down.
    std::unique_ptr<gguf_context, decltype(&gguf_free)> parse(parsed, &gguf_free);
    if (raw_context == nullptr) return loaded_context_failed(fmt::format("gguf_init_from_buffer did not return ggml context for {}", path));
    const uint64_t context_bytes = ggml_get_mem_size(raw_context);
    log_ggml_context_event("adopt", kLoadedWeightContextLabel, context_bytes, raw_context);
    // From here the context and its admission share one owner, so an early return releases both.
    LabelledGgmlContext context(std::move(*admission), raw_context, kLoadedWeightContextLabel, context_bytes);

    // Done while just the headers exist, so an unsupported weight type fails before any weight
    // storage is taken.
    if (runner.backend_kind == GraphBackendKind::Gpu && !runner.scheduler) {
        if (auto c = check_direct_gpu_weight_types(context.context(), backend, path); !c) return std::unexpected(c.error());
    }
    ImportedWeights imported;
    if (!resident_hint) {
        auto attempt = import_host_weights(backend, device, source);
        // Only an error from booking the mapping ends the load here; a refused import arrives as a
        // success without a buffer.
        if (!attempt) return std::unexpected(attempt.error());
        imported = std::move(*attempt);
    }
    std::unique_ptr<ContextBufferAllocation> storage = std::move(imported.buffer);
    // Decided by what happened, not by the hint: a device that can import still ends up resident
    // when the import was refused.
    const bool resident = storage == nullptr;
    if (resident) {
        // Allocates for all tensors of the context at once, so each has its place in the buffer
        // before the upload loop runs.
        auto allocated = measure_context_buffer(context.context(), backend, GGML_BACKEND_BUFFER_USAGE_WEIGHTS,
                                                ContextBufferDescriptor{"pack-weight-buffer", 1, 0x3F});
        if (!allocated) return std::unexpected(allocated.error());
        storage = std::move(*allocated);
    }

    std::map<std::string, ggml_tensor*, std::less<>> tensors;
    for (ggml_tensor* t = ggml_get_first_tensor(context.context()); t != nullptr; t = ggml_get_next_tensor(context.context(), t)) {
        const char* name = ggml_get_name(t);
        // The context gives name and shape, the reader gives the bytes; a name the reader cannot
        // resolve fails the whole load.
        auto slice = require_gguf_tensor(*reader, name);
        if (!slice) return loaded_context_failed(fmt::format("could not read tensor '{}' from {}: {}", name, path, slice.error().message));
        // A tensor whose entry and shape disagree would be read past its slice.
        if (slice->bytes.size() != ggml_nbytes(t)) {
            return loaded_context_failed(fmt::format("could not read tensor '{}' from {}: entry holds {} bytes, shape needs {}", name,
                                                     path, slice->bytes.size(), ggml_nbytes(t)));
        }
        if (!resident) {
            // The tensor is placed at its own bytes inside the mapping, so nothing is copied. This
            // works because the imported buffer spans the entire pack, and it needs the mapping to
            // stay alive as long as the set.
            void* address = const_cast<unsigned char*>(slice->bytes.data());
            const ggml_status placed = ggml_backend_tensor_alloc(storage->buffer(), t, address);
            if (placed != GGML_STATUS_SUCCESS) {
                return loaded_context_failed(fmt::format("backend tensor alloc failed for '{}' with status={}", name, static_cast<int>(placed)));
            }
        } else {
            // Copies the bytes into the backend's buffer, after which the tensor no longer depends
            // on the mapping.
            const ggml_status set = ggml_backend_tensor_set(t, slice->bytes.data(), 0, slice->bytes.size());
            if (set != GGML_STATUS_SUCCESS) {
                return loaded_context_failed(fmt::format("backend tensor upload failed for '{}' with status={}", name, static_cast<int>(set)));
            }
        }
        tensors.emplace(name, t);
    }
    // An imported set holds the mapping because its tensors point into it; a resident one passes
    // null and lets the file go. Moving the context leaves the tensor pointers in the map valid,
    // as they refer to memory the context owns.
    auto set = std::make_shared<const LoadedWeightSet>(std::move(context), resident ? nullptr : source.mapping(),
                                                       std::move(imported.mapping), std::move(storage), resident,
                                                       std::move(tensors));
    // Reached just after every tensor was placed or uploaded, so a failed load leaves no entry
    // behind.
    if (partition) remember(LoadedWeightKey::of(*partition, source, device, resident), set);
    return set;
}

}  // namespace vestral::ggml_runtime
