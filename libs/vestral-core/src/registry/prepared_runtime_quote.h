#pragma once
// The host-memory quote of a family's prepared runtime (its weights, tables and descriptors),
// stated before the runtime is built: the bytes it keeps, and a construction peak of those plus
// its largest component. Every failure is recorded as the job's "prepared_runtime_quote" failure.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime_vocabulary/stage_failure.h"
#include "host_memory/host_state_quote.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::registry {

using ggml_runtime::StageFailure;

inline constexpr std::string_view kPreparedRuntimeQuoteStage = "prepared_runtime_quote";

// The runtime type named in resource ids "prepared-runtime:{type}:{content id}".
enum class PreparedRuntimeType : uint8_t { Whisper, CohereTranscribe, Qwen3Asr, Moonshine, MossTranscribeDiarize, MossAdaptorWeights, XasrZipformer };
std::string_view prepared_runtime_type_name(PreparedRuntimeType type);
std::string prepared_runtime_resource_id(PreparedRuntimeType type, std::string_view content_id);

// A quote failure with its text, recorded as the job's "prepared_runtime_quote" failure.
StageFailure prepared_runtime_quote_failure(std::string detail);

struct PreparedRuntimeQuote {
    std::string resource_id;
    uint64_t retained_bytes = 0;
    uint64_t largest_component_bytes = 0;  // never above retained_bytes
};

enum class TensorByteRule : uint8_t { F32Values, F16Values, StoredPayload, LargerOfF32AndStored };

// A failed add leaves the quote unchanged.
std::expected<void, StageFailure> add_prepared_runtime_component(PreparedRuntimeQuote& quote, uint64_t bytes,
                                                                 std::string_view label);
std::expected<void, StageFailure> require_prepared_runtime_tensor(PreparedRuntimeQuote& quote,
                                                                  const ggml_runtime::GgufTensorIndex& index,
                                                                  std::string_view name, TensorByteRule rule);
// The tensor's name and dims.
std::expected<void, StageFailure> require_prepared_runtime_tensor_meta(PreparedRuntimeQuote& quote,
                                                                       const ggml_runtime::GgufTensorIndex& index,
                                                                       std::string_view name);
// The tensor's owned metadata record: name, type name, dims and their platform copy.
std::expected<void, StageFailure> require_owned_tensor_metadata(PreparedRuntimeQuote& quote,
                                                                const ggml_runtime::GgufTensorIndex& index, std::string_view name);
// A byte-level BPE tokenizer's token and merge tables from "tokenizer.ggml.tokens" and
// "tokenizer.ggml.merges"; a key that is absent or not a list of texts counts as empty.
std::expected<void, StageFailure> quote_prepared_bpe_tables(PreparedRuntimeQuote& quote, const ggml_runtime::GgufMetadata& metadata);
// A piece tokenizer's id table, text-to-id map and their texts from "tokenizer.ggml.tokens".
std::expected<void, StageFailure> quote_prepared_piece_tables(PreparedRuntimeQuote& quote, const ggml_runtime::GgufMetadata& metadata);
// count × 8 bytes (tables of u64 such as tensor dims).
std::expected<void, StageFailure> quote_u64_elements(PreparedRuntimeQuote& quote, uint64_t count, std::string_view label);
// count × the in-memory size of one record (a layer descriptor, an owned text record).
std::expected<void, StageFailure> quote_layer_table_elements(PreparedRuntimeQuote& quote, uint64_t count, uint64_t record_size,
                                                             std::string_view label);

std::expected<host_memory::HostStateQuote, StageFailure> finish_prepared_runtime_quote(PreparedRuntimeQuote quote);

}  // namespace vestral::registry
