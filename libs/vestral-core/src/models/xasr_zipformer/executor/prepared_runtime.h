#pragma once
// A Zipformer pack opened and quoted, and the prepared runtime built from it on its owner's actor:
// the streaming encoder on its graph runner, the host decoder and joiner or the device head, the
// token table.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ggml_runtime/graph_error.h"
#include "host_memory/host_state_admission.h"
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
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    XasrZipformerMetadata metadata;
    std::optional<XasrHostDecoding> decoding;
    XasrTokenTable tokens;
    std::unique_ptr<XasrEncoderRuntime> encoder;
    std::unique_ptr<XasrDeviceHead> head;
    std::uint64_t retained_host_bytes = 0;  // what the admission settled on, which weighs the owner
};

// The pack's tensor reader, its metadata checked, and the quote of a runtime for `lane`.
std::expected<XasrOpenedPack, std::string> quote_xasr_pack(const ggml_runtime::RuntimeSource& source,
                                                           ggml_runtime::GraphBackendKind lane = ggml_runtime::GraphBackendKind::Cpu);
// Built unadmitted: the executor admits the quote around the build and reconciles with the measure.
std::expected<XasrZipformerPreparedRuntime, std::string> build_xasr_prepared_runtime(const XasrOpenedPack& opened, const ggml_runtime::RuntimeSource& source,
                                                                                     ggml_runtime::GraphBackendKind placement);

// The host bytes a built runtime keeps: its metadata and the encoder's copy, the token table, the
// encoder weights and, on the CPU lane, the decoder and joiner weights; the device head keeps none.
std::expected<std::uint64_t, std::string> measure_xasr_prepared_runtime_retained(const XasrZipformerPreparedRuntime& runtime);

}  // namespace vestral::models::xasr_zipformer
