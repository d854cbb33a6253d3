// In-memory form of a GGUF file: key/value pairs and tensor entries.
#pragma once

#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

struct gguf_kv {
    std::string key;
    enum gguf_type type = GGUF_TYPE_UINT8;     // GGUF_TYPE_ARRAY for arrays
    enum gguf_type arr_type = GGUF_TYPE_COUNT; // element type of an array
    uint64_t n = 1;                            // element count (1 for scalars)
    // Scalar or element bytes; for strings, the NUL-terminated texts back to back.
    std::vector<uint8_t> data;
    std::vector<uint64_t> str_offs; // offset of each string in data
};

struct gguf_tensor_info {
    struct ggml_tensor t; // type, ne, nb and name; no data
    uint64_t offset = 0;  // relative to the data section
    const void * src_data = nullptr;
    const struct ggml_tensor * src_tensor = nullptr; // the tensor added by the writer, read when writing
};

struct gguf_context {
    uint32_t version = GGUF_VERSION;
    std::vector<gguf_kv> kv;
    std::vector<gguf_tensor_info> info;
    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    size_t offset = 0; // start of the data section in the file
    size_t size = 0;   // bytes of the data section
};

namespace gguf_internal {

size_t type_size(enum gguf_type type); // 0 for STRING, ARRAY and invalid types
// Recomputes the writer's tensor offsets after a type change or an alignment change.
void recompute_offsets(struct gguf_context * ctx);

} // namespace gguf_internal
