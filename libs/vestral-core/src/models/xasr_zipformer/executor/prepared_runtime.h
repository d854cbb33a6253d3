#pragma once
// A Zipformer pack opened and quoted, and the prepared runtime built from it on its owner's actor:
// the streaming encoder on its graph runner, the host decoder and joiner or the device head, the
// token table.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ggml_runtime/graph_error.h"
#include "host_memory/host_state_quote.h"
#include "models/xasr_zipformer/decoder/device_head.h"
#include "models/xasr_zipformer/decoder/stateless_decoder.h"
#include "models/xasr_zipformer/encoder/encoder_runtime.h"
#include "models/xasr_zipformer/tokenizer/token_text.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::xasr_zipformer {

// What the quote opened of a pack, handed to the build: the build reads its tensors through the
// quote's reader rather than opening the pack again.
struct XasrOpenedPack {
    ggml_runtime::GgufMetadata metadata;
    ggml_runtime::GgufTensorReader reader;
    XasrZipformerMetadata geometry;
    host_memory::HostStateQuote quote;  // from the pack's index, before any tensor is read
    // Decided on the requesting thread, whose scope says where the request runs.
    bool speculative_blank_batch = false;
};

// The prediction side is the host decoder and joiner on the CPU lane, the device head elsewhere.
struct XasrZipformerPreparedRuntime {
    XasrZipformerMetadata metadata;
    std::optional<XasrHostDecoding> decoding;
    XasrTokenTable tokens;
    std::unique_ptr<XasrEncoderRuntime> encoder;
    std::unique_ptr<XasrDeviceHead> head;
};

// The pack's tensor reader, its metadata checked, and the quote of a runtime for `lane`.
std::expected<XasrOpenedPack, std::string> quote_xasr_pack(const ggml_runtime::RuntimeSource& source,
                                                           ggml_runtime::GraphBackendKind lane = ggml_runtime::GraphBackendKind::Cpu);
std::expected<XasrZipformerPreparedRuntime, std::string> build_xasr_prepared_runtime(const XasrOpenedPack& opened, const ggml_runtime::RuntimeSource& source,
                                                                                     ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::xasr_zipformer
