#pragma once
// Graph working memory through one graph allocator on the runner's backend: the allocator measures
// the graph, every measured chunk is quoted and admitted, and only then does the allocator commit
// its buffers and bind the graph.
#include <ggml-alloc.h>
#include <ggml.h>

#include <cstdint>
#include <expected>

#include "ggml_runtime/graph_error.h"
#include "memory_admission/native_allocation.h"

namespace vestral::memory_admission {

// The admitted allocator of a graph; freed with its lease when the graph goes.
struct DirectGallocrAllocation {
    LeasedGallocr allocator;
    uint64_t measured_bytes = 0;
};

// What the commit call's flags word says of a failure.
struct GallocrCommitFlags {
    bool may_have_mutated = false;
    bool outcome_uncertain = false;
};
GallocrCommitFlags gallocr_commit_flags(uint32_t flags);

struct GallocrCommitFailure {
    ggml_runtime::GgmlCpuGraphError error;
    int32_t status = 0;
    GallocrCommitFlags flags;
};
// Commits the measured buffers and binds the graph into them; failures are noted at their stage.
std::expected<void, GallocrCommitFailure> commit_direct_gallocr(ggml_gallocr_t allocator, ggml_cgraph* graph);

// Validates the quote, commits the allocator and settles the ledger. The allocator is freed on
// every failure; its free status is the outcome's release proof.
std::expected<DirectGallocrAllocation, AllocationFailure> finish_direct_gallocr(AdmittedNativeTransaction transaction,
                                                                                ggml_gallocr_t allocator, ggml_cgraph* graph);
// A finishing failure as the graph error of its stage, noted.
ggml_runtime::GgmlCpuGraphError reconcile_direct_gallocr(const AllocationFailure& failure);

}  // namespace vestral::memory_admission
