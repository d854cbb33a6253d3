// The engine side of the tokenizer.json fuzz target, built with g++ and instrumented: the family
// readers of a checkpoint's tokenizer.json (Whisper's, also from vocab.json, merges.txt and
// added_tokens.json; the FastConformer token list; Cohere's token table), on a folder written from
// the input's parts (checkpoint_folder.h). What must hold:
//   - a refusal has a text;
//   - a Whisper tokenizer has one token per id from 0, no more than the input's bytes, merges
//     without NUL, its four named ids at their texts and ascending special ids in the table;
//   - a FastConformer list has the slot count asked for;
//   - a Cohere table has a text in every slot, each vocabulary token at its id, and no more slots
//     than a small multiple of the input's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checkpoint_folder.h"
#include "models/cohere/checkpoint_import.h"
#include "models/fastconformer/tokenizer_token_list.h"
#include "models/whisper/import/tokenizer_import.h"
#include "pack_import/checkpoint_files.h"

namespace {

using namespace vestral;

[[noreturn]] void broken() { __builtin_trap(); }

void check_whisper(const std::filesystem::path& folder, std::size_t input_size) {
    auto tokenizer = models::whisper::read_whisper_checkpoint_tokenizer(folder);
    if (!tokenizer) {
        if (tokenizer.error().empty()) broken();
        return;
    }
    const auto& t = *tokenizer;
    if (t.tokens.empty() || t.tokens.size() > input_size || t.merges.empty()) broken();
    for (const std::string& merge : t.merges) {
        if (merge.find('\0') != std::string::npos) broken();
    }
    const std::pair<std::uint32_t, std::string_view> named[] = {
        {t.sot_id, "<|startoftranscript|>"}, {t.eot_id, "<|endoftext|>"}, {t.transcribe_id, "<|transcribe|>"}, {t.no_timestamps_id, "<|notimestamps|>"}};
    for (const auto& [id, text] : named) {
        if (id >= t.tokens.size() || t.tokens[id] != text) broken();
        if (!std::binary_search(t.special_ids.begin(), t.special_ids.end(), id)) broken();
    }
    for (std::size_t i = 0; i < t.special_ids.size(); ++i) {
        if (t.special_ids[i] >= t.tokens.size() || (i > 0 && t.special_ids[i - 1] >= t.special_ids[i])) broken();
    }
}

void check_fastconformer(const std::filesystem::path& folder, std::uint64_t slots) {
    auto tokens = fastconformer::load_tokenizer_json_for_import(folder, slots, "fuzz");
    if (!tokens) {
        if (tokens.error().message.empty()) broken();
        return;
    }
    if (tokens->size() != slots) broken();
}

void check_cohere(std::string_view tokenizer_json, std::size_t input_size) {
    auto parsed = pack_import::parse_tokenizer_json_model(tokenizer_json);
    if (!parsed) return;
    const auto& vocab = parsed->model.vocab;
    auto tokens = models::cohere::cohere_checkpoint_tokens(vocab);
    if (!tokens) {
        if (tokens.error().message.empty()) broken();
        return;
    }
    if (tokens->size() > std::max<std::size_t>(16 * input_size, std::size_t{1} << 20) + 1) broken();
    for (const std::string& token : *tokens) {
        if (token.empty()) broken();
    }
    for (const auto& [text, id] : vocab) {
        if (id >= tokens->size() || (!text.empty() && (*tokens)[id] != text)) broken();
    }
}

}  // namespace

extern "C" void vestral_tokenizer_json_fuzz_one(const std::uint8_t* data, std::size_t size) {
    static fuzz::CheckpointFolder folder;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = folder.write(input, {"tokenizer.json", "vocab.json", "merges.txt", "added_tokens.json"});
    check_whisper(folder.root(), size);
    check_fastconformer(folder.root(), 1 + size % 16);
    if (parts[0]) check_cohere(*parts[0], size);
    // Without tokenizer.json, Whisper's reader takes the other files.
    std::filesystem::remove(folder.root() / "tokenizer.json");
    check_whisper(folder.root(), size);
}
