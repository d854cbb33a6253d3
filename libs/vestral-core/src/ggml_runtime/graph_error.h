#pragma once
// The one error type of the tensor graph layer. Each kind has exactly one display text; callers
// match on the kind, never on the text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestral::ggml_runtime {

enum class GraphBackendKind : uint8_t { Cpu = 0, Metal = 1, Gpu = 2 };

enum class GraphErrorKind : uint8_t {
    ContextBytesNotPositive,
    NodeCapacityNotPositive,
    ThreadCountNotPositive,
    ThreadCountExceedsInt,
    ContextInitFailed,
    CpuBackendUnavailable,
    MetalBackendUnavailable,
    GpuBackendUnavailable,
    ExecutionDevice,
    PhysicalMemoryAdmission,
    OnlyAddSupported,
    UnsupportedInput,
    InvalidGgmlType,
    TensorAllocationFailed,
    ConstructionFailed,
    ComputeBufferAllocationFailed,
    BackendHasNoDevice,
    RunnerIdentityChanged,
    RunnerPlacementChanged,
    LoadedWeightContextFailed,
    LoadedTensorMissing,
    InputByteWidthMismatch,
    OutputByteWidthMismatch,
    ComputeFailedStatus,
    AllocationFailed,
    ExecutionFailed,
    DeviceLost,
    BackendPoisoned,
    UnknownStatus,
    ComputeAborted,
    SessionPoisoned,
    LifecycleEvidenceFailed,
    SchedulerInitFailed,
    SchedulerPoisoned,
    SchedulerReplaceWhilePersistent,
    InvalidCancellationCapability,
    SchedulerGraphAllocationFailed,
    TensorIndexOutOfBounds,
    TensorBytesNotF32Aligned,
    TensorByteRangeOutOfBounds,
    GraphFrozen,
    UnsupportedWeightRank,
    UploadRequiresContiguous,
    UploadElementCountMismatch,
    UploadShapeMismatch,
    UploadByteWidthMismatch,
    InvalidPermuteAxes,
    MetalFlashAttnHeadDim,
    RelPosAttnCpuOnly,
    ComputeCanceled,
};

// The execution-device error of backend and device choice; a refusal of the exact-backend check
// is its own text.
enum class ExecutionDeviceErrorKind : uint8_t { DeviceNotFound, NotAddressable, InitFailed, AcceleratedUnavailable, Refused };

struct ExecutionDeviceError {
    ExecutionDeviceErrorKind kind;
    std::string detail{};
    std::string to_string() const;
};

enum class ElementwiseOp : uint8_t { Add, Mul };

// Fields are shared between kinds; each kind reads the ones its text names.
struct GgmlCpuGraphError {
    GraphErrorKind kind;
    const char* reason = "";  // static texts: UnsupportedInput reason (else `text`), operation and stage labels
    std::string text{};       // owned texts: names, details, backend names
    uint64_t a = 0, b = 0, c = 0;
    int32_t status = 0;
    std::vector<uint64_t> list_a{}, list_b{};
    std::optional<std::string> opt_a{}, opt_b{};
    bool flag_a = false, flag_b = false;
    std::string text_b{}, text_c{}, text_d{};
    ExecutionDeviceError device{};
    GraphBackendKind backend_kind = GraphBackendKind::Cpu;
    ElementwiseOp elementwise = ElementwiseOp::Add;

    std::string to_string() const;
    bool operator==(GraphErrorKind k) const { return kind == k; }
};

// A poisoned session, scheduler or backend, or a lost device: the runtime never serves again.
bool poisons_runtime(const GgmlCpuGraphError& error);

namespace graph_error {
GgmlCpuGraphError simple(GraphErrorKind kind);
GgmlCpuGraphError unsupported(const char* reason);
// The same refusal with a text built at run time.
GgmlCpuGraphError unsupported(std::string reason);
// Tensor names are copied: a refusal outlives names built at run time.
GgmlCpuGraphError tensor_allocation_failed(std::string name);
GgmlCpuGraphError construction_failed(const char* operation);
GgmlCpuGraphError graph_frozen(const char* operation);
GgmlCpuGraphError context_init_failed(uint64_t bytes);
GgmlCpuGraphError thread_count_exceeds_int(uint64_t n_threads);
GgmlCpuGraphError physical_memory_admission(const char* stage, std::string detail);
GgmlCpuGraphError lifecycle_evidence_failed(std::string detail);
GgmlCpuGraphError status_error(GraphErrorKind kind, int32_t status);
GgmlCpuGraphError invalid_ggml_type(std::string tensor, int32_t type);
GgmlCpuGraphError input_byte_width_mismatch(std::string name, uint64_t expected, uint64_t actual);
GgmlCpuGraphError output_byte_width_mismatch(uint64_t expected, uint64_t actual);
GgmlCpuGraphError tensor_byte_range_out_of_bounds(std::string name, uint64_t offset, uint64_t len, uint64_t nbytes);
GgmlCpuGraphError upload_requires_contiguous(std::string name);
GgmlCpuGraphError invalid_cancellation_capability(uint32_t mechanism, uint32_t granularity);
GgmlCpuGraphError invalid_permute_axes(int32_t a0, int32_t a1, int32_t a2, int32_t a3);
GgmlCpuGraphError metal_flash_attn_head_dim(uint64_t head_dim, std::vector<uint64_t> supported);
GgmlCpuGraphError rel_pos_attn_cpu_only(GraphBackendKind kind);
GgmlCpuGraphError unsupported_weight_rank(std::string name, uint64_t rank);
GgmlCpuGraphError loaded_weight_context_failed(std::string detail);
GgmlCpuGraphError execution_device(ExecutionDeviceError error);
GgmlCpuGraphError backend_unavailable(GraphErrorKind kind, std::string actual_backend);
GgmlCpuGraphError compute_buffer_allocation_failed(std::string backend);
}  // namespace graph_error

const char* graph_backend_kind_name(GraphBackendKind kind);

}  // namespace vestral::ggml_runtime
