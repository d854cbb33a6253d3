/*
 * Turns the runtime's graph and device errors into values that carry their details, and into text
 * for people to read. The factories in graph_error fill one GgmlCpuGraphError, a flat record whose
 * general-purpose fields are shared by many error kinds, and to_string switches on the kind to
 * decide what those fields mean. A factory and its switch case therefore form a pair: changing
 * which field holds a value means changing both. Device failures travel nested inside the graph
 * error and render themselves. poisons_runtime looks at the kind alone and tells callers whether
 * the failure counts as poisoning.
 */
#include "ggml_runtime/graph_error.h"

#include <fmt/format.h>

namespace vestral::ggml_runtime {

namespace {

// Used for shapes and supported-value sets. The values 2, 3, 4 give "[2, 3, 4]", and an empty list
// gives "[]" rather than a gap in the message.
std::string bracketed(const std::vector<uint64_t>& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// Keeps an absent value distinct from an empty one: nullopt prints as "None", while a present
// empty string prints as "Some()".
std::string optional_text(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// Returns string literals, so the pointer stays valid for the whole program and must not be freed.
const char* graph_backend_kind_name(GraphBackendKind kind) {
    switch (kind) {
        case GraphBackendKind::Cpu: return "Cpu";
        case GraphBackendKind::Metal: return "Metal";
        case GraphBackendKind::Gpu: return "Gpu";
    }
    // Reached when the value matches no enumerator listed above, such as an integer cast to the
    // enum. The switch has no default, which lets compilers that check enum switches report a
    // newly added kind instead of having it silently named "Cpu".
    return "Cpu";
}

// The detail is used in three ways, depending on the kind: appended after a fixed prefix, left out
// when no accelerated device is available, or returned alone for a refusal. A Refused error must
// therefore bring a complete sentence in detail, because nothing is added around it.
std::string ExecutionDeviceError::to_string() const {
    switch (kind) {
        case ExecutionDeviceErrorKind::DeviceNotFound:
            return "requested execution device was not found: " + detail;
        case ExecutionDeviceErrorKind::NotAddressable:
            return "requested execution device is not exactly addressable: " + detail;
        case ExecutionDeviceErrorKind::InitFailed:
            return "requested execution device failed to initialize: " + detail;
        case ExecutionDeviceErrorKind::AcceleratedUnavailable:
            return "no accelerated execution device is available";
        case ExecutionDeviceErrorKind::Refused: return detail;
    }
    return {};
}

// True for a poisoned session, scheduler or backend and for a lost device. Other kinds, including
// ComputeFailedStatus, ComputeAborted and ComputeCanceled, give false. Because of the default
// branch, a new kind also counts as not poisoning until it is listed here, and the compiler will
// not point that out.
bool poisons_runtime(const GgmlCpuGraphError& error) {
    switch (error.kind) {
        case GraphErrorKind::SessionPoisoned:
        case GraphErrorKind::SchedulerPoisoned:
        case GraphErrorKind::BackendPoisoned:
        case GraphErrorKind::DeviceLost: return true;
        default: return false;
    }
}

// Formats by kind, reading the fields that kind uses. The numbers a, b and c have no fixed
// meaning: a is a byte count for ContextInitFailed, a thread count for ThreadCountExceedsInt and
// an index for TensorIndexOutOfBounds. A field filled for the wrong kind still compiles and simply
// prints under the wrong label.
std::string GgmlCpuGraphError::to_string() const {
    using K = GraphErrorKind;
    switch (kind) {
        case K::ContextBytesNotPositive: return "ggml cpu graph context bytes must be positive";
        case K::NodeCapacityNotPositive: return "ggml cpu graph node capacity must be positive";
        case K::ThreadCountNotPositive: return "ggml cpu graph thread count must be positive";
        case K::ThreadCountExceedsInt:
            return fmt::format("ggml cpu graph thread count exceeds ggml int boundary: n_threads={}", a);
        case K::ContextInitFailed: return fmt::format("ggml cpu graph context initialization failed (bytes={})", a);
        case K::CpuBackendUnavailable: return "ggml cpu backend is unavailable";
        case K::MetalBackendUnavailable: return fmt::format("ggml metal backend is unavailable (actual backend: {})", text);
        case K::GpuBackendUnavailable: return fmt::format("ggml gpu backend is unavailable (actual backend: {})", text);
        // The nested device error supplies the whole message, so no graph prefix appears in front
        // of it.
        case K::ExecutionDevice: return device.to_string();
        case K::PhysicalMemoryAdmission:
            return fmt::format("native physical-memory admission failed during {}: {}", reason, text);
        // The operation name is a two-way choice: whatever is not Add is reported as "Mul".
        case K::OnlyAddSupported:
            return fmt::format("ggml cpu graph only supports add in this version, got {}",
                               elementwise == ElementwiseOp::Add ? "Add" : "Mul");
        // The two unsupported() factories fill different fields. A non-empty text wins, otherwise
        // reason is shown.
        case K::UnsupportedInput:
            return fmt::format("ggml cpu graph input tensors are unsupported: {}", text.empty() ? std::string_view(reason) : text);
        // The offending type number travels in status, not in a. Type 99 on tensor "w" prints
        // "ggml type 99 is outside" and so on, ending in "(tensor: w)".
        case K::InvalidGgmlType:
            return fmt::format("ggml type {} is outside 0..GGML_TYPE_COUNT or is a retired slot (tensor: {})", status,
                               text);
        case K::TensorAllocationFailed:
            return fmt::format("ggml cpu graph tensor allocation failed for '{}'", text);
        case K::ConstructionFailed: return fmt::format("ggml cpu graph construction failed at '{}'", reason);
        case K::ComputeBufferAllocationFailed: return fmt::format("compute buffer allocation failed (backend: {})", text);
        case K::BackendHasNoDevice:
            return "ggml cpu graph backend has no device (backend outlived the thread-local backend that owns it); "
                   "refusing to allocate against a dangling backend";
        // The expected runner is held in text, text_b and flag_a, the actual one in text_c, text_d
        // and flag_b. The arguments are positional, so swapping a pair would reverse the report
        // without a compile error.
        case K::RunnerIdentityChanged:
            return fmt::format(
                "ggml cpu graph runner identity changed: expected provider={} stable_id={} scheduler={}, actual "
                "provider={} stable_id={} scheduler={}",
                text, text_b, flag_a, text_c, text_d, flag_b);
        // The optionals show whether a placement was set at all: an unset expected value against
        // an actual "gpu0" reads "expected=None, actual=Some(gpu0)".
        case K::RunnerPlacementChanged:
            return fmt::format("ggml cpu graph runner placement changed: expected={}, actual={}", optional_text(opt_a),
                               optional_text(opt_b));
        case K::LoadedWeightContextFailed:
            return fmt::format("ggml cpu graph could not create loaded weight context: {}", text);
        case K::LoadedTensorMissing: return fmt::format("ggml cpu graph loaded tensor '{}' is missing from context", text);
        case K::InputByteWidthMismatch:
            return fmt::format("ggml cpu graph input byte width mismatch for '{}': expected={}, actual={}", text, a, b);
        case K::OutputByteWidthMismatch:
            return fmt::format("ggml cpu graph output byte width mismatch: expected={}, actual={}", a, b);
        case K::ComputeFailedStatus: return fmt::format("ggml cpu graph compute failed with status={}", status);
        case K::AllocationFailed: return "ggml cpu graph allocation failed";
        case K::ExecutionFailed: return "ggml cpu graph execution failed";
        case K::DeviceLost: return "ggml cpu graph device was lost";
        case K::BackendPoisoned: return "ggml cpu graph backend is poisoned";
        case K::UnknownStatus: return fmt::format("ggml cpu graph returned unknown status={}", status);
        case K::ComputeAborted: return "ggml graph compute aborted by cancel request";
        case K::SessionPoisoned: return "ggml graph session was poisoned by an incomplete compute and must be rebuilt";
        case K::LifecycleEvidenceFailed: return fmt::format("ggml native graph lifecycle evidence failed: {}", text);
        case K::SchedulerInitFailed: return "ggml cpu graph backend scheduler initialization failed";
        case K::SchedulerPoisoned:
            return "ggml cpu graph backend scheduler is poisoned after an incomplete allocation commit";
        case K::SchedulerReplaceWhilePersistent:
            return "ggml cpu graph cannot replace its backend scheduler while a persistent graph session is alive";
        case K::InvalidCancellationCapability:
            return fmt::format(
                "ggml backend returned an invalid graph cancellation capability: mechanism={}, "
                "observation_granularity={}",
                a, b);
        case K::SchedulerGraphAllocationFailed: return "ggml cpu graph backend scheduler graph allocation failed";
        case K::TensorIndexOutOfBounds:
            return fmt::format("ggml cpu graph tensor index out of bounds: index={}, len={}", a, b);
        case K::TensorBytesNotF32Aligned:
            return fmt::format("ggml cpu graph tensor bytes are not aligned to f32 width: bytes={}", a);
        // The fields are offset, length and tensor size, in that order. A range at offset 8 with
        // length 16 in a 20-byte tensor ends at 24, and the message shows all three numbers so the
        // overrun can be worked out.
        case K::TensorByteRangeOutOfBounds:
            return fmt::format("ggml cpu graph tensor byte range out of bounds for '{}': offset={}, len={}, nbytes={}",
                               text, a, b, c);
        case K::GraphFrozen:
            return fmt::format("ggml cpu graph cannot add new tensors or ops after backend allocation has started ({})",
                               reason);
        case K::UnsupportedWeightRank:
            return fmt::format(
                "ggml cpu graph cannot materialize weight tensor '{}' with unsupported rank {} (only 1d/2d/3d are "
                "supported)",
                text, a);
        case K::UploadRequiresContiguous:
            return fmt::format("ggml cpu graph tensor upload requires contiguous layout for '{}'", text);
        case K::UploadElementCountMismatch:
            return fmt::format("ggml cpu graph tensor upload element-count mismatch for '{}': expected={}, actual={}",
                               text, a, b);
        // Whole shapes are printed because totals can hide the difference: [2, 3] and [3, 2] both
        // hold 6 elements.
        case K::UploadShapeMismatch:
            return fmt::format("ggml cpu graph tensor upload shape mismatch for '{}': expected={}, actual={}", text,
                               bracketed(list_a), bracketed(list_b));
        case K::UploadByteWidthMismatch:
            return fmt::format("ggml cpu graph tensor upload byte-width mismatch for '{}': expected={}, actual={}", text,
                               a, b);
        // Four axes are needed but a, b and c hold three, so the last one sits in status. The
        // casts back to int32_t restore negative axes: a stored 4294967295 prints as -1.
        case K::InvalidPermuteAxes:
            return fmt::format("ggml cpu graph invalid permute axes: [{}, {}, {}, {}]", static_cast<int32_t>(a),
                               static_cast<int32_t>(b), static_cast<int32_t>(c), status);
        // Here list_a holds the supported head sizes, not an expected shape as in
        // UploadShapeMismatch.
        case K::MetalFlashAttnHeadDim:
            return fmt::format(
                "ggml_flash_attn_ext head_dim={} is not in the Metal backend's supported set {} (see "
                "ggml-metal-device.m FLASH_ATTN_EXT support check); use the naive attention fallback for this "
                "head_dim on Metal",
                a, bracketed(list_a));
        case K::RelPosAttnCpuOnly:
            return fmt::format(
                "ggml_flash_attn_rel_pos is CPU-only; backend={} must keep the naive mul_mat + rel_shift fallback",
                graph_backend_kind_name(backend_kind));
        case K::ComputeCanceled: return "ggml graph compute canceled by transcription control";
    }
    // A kind value outside the cases above yields an empty string. With no default in the switch,
    // compilers that check enum switches can flag a new kind that still lacks its message.
    return {};
}

namespace graph_error {

// For kinds whose message needs no further data, such as SchedulerInitFailed. A kind that prints
// fields would show their defaults. Here and in the factories below, the designated initializers
// must follow the declaration order of the struct's members, so reordering those members can break
// the build.
GgmlCpuGraphError simple(GraphErrorKind kind) { return GgmlCpuGraphError{.kind = kind}; }

// A string literal selects this overload, since array-to-pointer conversion beats building a
// std::string. The message lands in reason, and text stays unset.
GgmlCpuGraphError unsupported(const char* reason) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::UnsupportedInput, .reason = reason};
}

// For messages assembled at run time. They go into text, which to_string prefers over reason.
GgmlCpuGraphError unsupported(std::string reason) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::UnsupportedInput, .text = std::move(reason)};
}

GgmlCpuGraphError tensor_allocation_failed(std::string name) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::TensorAllocationFailed, .text = std::move(name)};
}

GgmlCpuGraphError construction_failed(const char* operation) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::ConstructionFailed, .reason = operation};
}

GgmlCpuGraphError graph_frozen(const char* operation) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::GraphFrozen, .reason = operation};
}

GgmlCpuGraphError context_init_failed(uint64_t bytes) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::ContextInitFailed, .a = bytes};
}

// The count is kept as 64 bits because it is too large for int by definition: 3000000000 exceeds
// 2147483647 and would not survive in status.
GgmlCpuGraphError thread_count_exceeds_int(uint64_t n_threads) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::ThreadCountExceedsInt, .a = n_threads};
}

// The stage is printed before the detail, so stage "graph build" and detail "need 8 GB" give
// "failed during graph build: need 8 GB".
GgmlCpuGraphError physical_memory_admission(const char* stage, std::string detail) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::PhysicalMemoryAdmission, .reason = stage, .text = std::move(detail)};
}

GgmlCpuGraphError lifecycle_evidence_failed(std::string detail) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::LifecycleEvidenceFailed, .text = std::move(detail)};
}

// Suits the kinds that print status, ComputeFailedStatus and UnknownStatus. Others accept it but
// leave the number out of their message.
GgmlCpuGraphError status_error(GraphErrorKind kind, int32_t status) {
    return GgmlCpuGraphError{.kind = kind, .status = status};
}

GgmlCpuGraphError invalid_ggml_type(std::string tensor, int32_t type) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::InvalidGgmlType, .text = std::move(tensor), .status = type};
}

// The expected width goes to a and the actual one to b. Both are uint64_t, so swapped arguments
// compile and reverse the message.
GgmlCpuGraphError input_byte_width_mismatch(std::string name, uint64_t expected, uint64_t actual) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::InputByteWidthMismatch, .text = std::move(name), .a = expected, .b = actual};
}

GgmlCpuGraphError output_byte_width_mismatch(uint64_t expected, uint64_t actual) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::OutputByteWidthMismatch, .a = expected, .b = actual};
}

GgmlCpuGraphError tensor_byte_range_out_of_bounds(std::string name, uint64_t offset, uint64_t len, uint64_t nbytes) {
    return GgmlCpuGraphError{
        .kind = GraphErrorKind::TensorByteRangeOutOfBounds, .text = std::move(name), .a = offset, .b = len, .c = nbytes};
}

GgmlCpuGraphError upload_requires_contiguous(std::string name) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::UploadRequiresContiguous, .text = std::move(name)};
}

GgmlCpuGraphError invalid_cancellation_capability(uint32_t mechanism, uint32_t granularity) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::InvalidCancellationCapability, .a = mechanism, .b = granularity};
}

// Going through uint32_t keeps the bit pattern of a negative axis and leaves the upper half of the
// 64-bit field zero: -1 is stored as 4294967295, which to_string casts back to -1. The fourth axis
// needs no conversion because status is signed.
GgmlCpuGraphError invalid_permute_axes(int32_t a0, int32_t a1, int32_t a2, int32_t a3) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::InvalidPermuteAxes,
                             .a = static_cast<uint64_t>(static_cast<uint32_t>(a0)),
                             .b = static_cast<uint64_t>(static_cast<uint32_t>(a1)),
                             .c = static_cast<uint64_t>(static_cast<uint32_t>(a2)),
                             .status = a3};
}

GgmlCpuGraphError metal_flash_attn_head_dim(uint64_t head_dim, std::vector<uint64_t> supported) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::MetalFlashAttnHeadDim, .a = head_dim, .list_a = std::move(supported)};
}

GgmlCpuGraphError rel_pos_attn_cpu_only(GraphBackendKind kind) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::RelPosAttnCpuOnly, .backend_kind = kind};
}

GgmlCpuGraphError unsupported_weight_rank(std::string name, uint64_t rank) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::UnsupportedWeightRank, .text = std::move(name), .a = rank};
}

GgmlCpuGraphError loaded_weight_context_failed(std::string detail) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::LoadedWeightContextFailed, .text = std::move(detail)};
}

GgmlCpuGraphError execution_device(ExecutionDeviceError error) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::ExecutionDevice, .device = std::move(error)};
}

// The kind is chosen by the caller. The Metal and Gpu kinds print the actual backend, while
// CpuBackendUnavailable has a fixed message and ignores it.
GgmlCpuGraphError backend_unavailable(GraphErrorKind kind, std::string actual_backend) {
    return GgmlCpuGraphError{.kind = kind, .text = std::move(actual_backend)};
}

GgmlCpuGraphError compute_buffer_allocation_failed(std::string backend) {
    return GgmlCpuGraphError{.kind = GraphErrorKind::ComputeBufferAllocationFailed, .text = std::move(backend)};
}

}  // namespace graph_error
}  // namespace vestral::ggml_runtime
