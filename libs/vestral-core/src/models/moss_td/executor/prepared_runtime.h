#pragma once
// What every MOSS owner of one pack shares read-only: the checked metadata, the tokenizer and the
// prompt's fixed length. Quoted in host memory from the pack's metadata before it is built, then
// kept once per content in the executor's host object cache.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "models/moss_td/import/runtime_contract.h"
#include "models/moss_td/tokenizer/tokenizer.h"
#include "packs/runtime_source.h"
#include "registry/prepared_runtime_load.h"

namespace vestral::models::moss_td {

struct MossTdPreparedRuntime {
    MossTdPackMetadata metadata;
    MossTdTokenizer tokenizer;
    std::uint64_t fixed_prompt_tokens = 0;
};

// Resource "prepared-runtime:{type}:{content id}": the tokenizer's tables; a bad metadata record
// or decoder geometry is the "prepared_runtime_quote" stage failure.
std::expected<host_memory::HostStateQuote, ggml_runtime::StageFailure> quote_moss_td_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                                     std::string_view content_id);

std::expected<MossTdPreparedRuntime, std::string> build_moss_td_prepared_runtime(const ggml_runtime::GgufMetadata& metadata);

// Host bytes a built runtime retains.
std::expected<std::uint64_t, std::string> measure_moss_td_prepared_runtime(const MossTdPreparedRuntime& runtime);

using MossTdPreparedCache = registry::PreparedRuntimeCache<MossTdPreparedRuntime>;
std::shared_ptr<MossTdPreparedCache> new_moss_td_prepared_cache();

// The failure text is the family's request text.
std::expected<std::shared_ptr<const MossTdPreparedRuntime>, std::string> moss_td_prepared_runtime_for_pack(const std::shared_ptr<MossTdPreparedCache>& cache,
                                                                                                          const ggml_runtime::RuntimeSource& source);

}  // namespace vestral::models::moss_td
