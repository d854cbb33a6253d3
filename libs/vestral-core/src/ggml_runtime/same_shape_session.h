#pragma once
// A runner's persistent graph session kept for graphs of one shape: a step whose shape key is the
// slot's reuses the session until a compute poisons it; any other key rebuilds it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

using ShapeKey = std::array<uint8_t, 32>;

struct SameShapeSlot {
    std::optional<ShapeKey> key;
    std::optional<PersistentGraphSession> session;
};

struct SameShapeSession {
    bool reused = false;
    PersistentGraphSession* session = nullptr;  // the slot's
};

// Reuses the slot's session when the key matches and neither the session nor its scheduler is
// poisoned; otherwise drops it and opens a fresh one sized for the runner's node capacity. A
// failure leaves the slot empty.
std::expected<SameShapeSession, GgmlCpuGraphError> reuse_same_shape_session(GgmlGraphRunner& runner, SameShapeSlot& slot,
                                                                            const ShapeKey& key);

}  // namespace vestral::ggml_runtime
