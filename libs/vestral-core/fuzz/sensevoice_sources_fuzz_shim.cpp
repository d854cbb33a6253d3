// The engine side of the SenseVoice sources fuzz target, built with g++ and instrumented: the
// readers of a checkpoint folder's SentencePiece model, am.mvn and config.yaml, each on the same
// arbitrary bytes. What must hold:
//   - a varint read takes one to ten bytes and no fewer than the value needs;
//   - the pieces of a model that reads are well-formed UTF-8, each a run of the bytes given, and
//     with the four bytes each piece's messages take at least, no more than the bytes given;
//   - the CMVN vectors that read are two, of one non-zero length;
//   - a refusal has a text, the model's in the reader's words.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/utf8_error.h"
#include "models/sensevoice/import_sources.h"

namespace {

using namespace vestral::models::sensevoice;

[[noreturn]] void broken() { __builtin_trap(); }

void check_varints(std::span<const unsigned char> bytes) {
    for (std::size_t at = 0; at < bytes.size() && at < 64;) {
        const std::size_t from = at;
        auto value = read_protobuf_varint(bytes, at);
        if (!value) {
            if (value.error().empty() || at != from) broken();
            ++at;
            continue;
        }
        const std::size_t taken = at - from;
        std::size_t needed = 1;
        for (std::uint64_t v = *value; v >= 0x80; v >>= 7) ++needed;
        if (taken < needed || taken > 10) broken();
    }
}

void check_pieces(std::span<const unsigned char> bytes) {
    auto pieces = read_sensevoice_spm_pieces(bytes);
    if (!pieces) {
        constexpr std::string_view kWords = "sensevoice spm model is malformed: ";
        if (!pieces.error().starts_with(kWords) || pieces.error().size() == kWords.size()) broken();
        return;
    }
    if (pieces->empty()) broken();
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t spent = 0;
    for (const std::string& piece : *pieces) {
        if (vestral::utf8_error_description(piece) || all.find(piece) == std::string_view::npos) broken();
        spent += piece.size() + 4;
    }
    if (spent > bytes.size()) broken();
}

void check_texts(std::string_view text) {
    auto cmvn = parse_sensevoice_am_mvn(text);
    if (cmvn && (cmvn->neg_mean.empty() || cmvn->neg_mean.size() != cmvn->inv_stddev.size())) broken();
    if (!cmvn && cmvn.error().empty()) broken();
    auto heads = sensevoice_config_attention_heads(text);
    if (!heads && heads.error().empty()) broken();
}

}  // namespace

extern "C" void vestral_sensevoice_sources_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    check_varints(bytes);
    check_pieces(bytes);
    check_texts(std::string_view(reinterpret_cast<const char*>(data), size));
}
