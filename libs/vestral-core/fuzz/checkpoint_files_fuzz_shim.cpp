// The engine side of the checkpoint files fuzz target, built with g++ and instrumented: the text
// files every BPE family's importer reads (vocab.json, tokenizer_config.json, merges.txt) and the
// cmvn.txt statistics, written into a folder from the input's parts (checkpoint_folder.h), and the
// word readers under them on the whole input. What must hold:
//   - a refusal has a text;
//   - a token table has a text in every slot, each vocab.json token at its id when there are no
//     added tokens, no id twice, and no more slots than a small multiple of the input's bytes;
//   - merges are the file's lines, trimmed, none empty or a comment;
//   - CMVN statistics are two finite vectors of one non-zero length;
//   - words are non-empty runs of the text; a float word reads in both widths or in neither, with
//     one of the two reasons; a positive entry is greater than zero.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "checkpoint_folder.h"
#include "common/unicode_trim.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/import_text_readers.h"

namespace {

using namespace vestral::pack_import;

[[noreturn]] void broken() { __builtin_trap(); }

void check_refusal(const LocalSourceImportError& e) {
    if (e.message.empty()) broken();
}

bool inside(std::string_view part, std::string_view text) {
    return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

void check_token_table(const std::filesystem::path& folder, bool added_tokens, std::size_t input_size) {
    auto table = read_tokenizer_config_json(folder, "fuzz");
    if (!table) return check_refusal(table.error());
    if (table->empty() || table->size() > std::max<std::size_t>(16 * input_size, std::size_t{1} << 20)) broken();
    for (const std::string& token : *table) {
        if (token.empty()) broken();
    }
    auto vocab = read_vocab_json(folder);
    if (!vocab) broken();
    std::set<std::uint64_t> ids;
    for (const auto& [token, id] : *vocab) {
        if (id >= table->size() || !ids.insert(id).second) broken();
        // An added token may take a vocabulary id's slot; an empty text is no token.
        if (!added_tokens && !token.empty() && (*table)[id] != token) broken();
    }
}

void check_merges(const std::filesystem::path& folder, std::optional<std::string_view> text) {
    auto merges = read_merges_txt(folder, "fuzz");
    if (!merges) return check_refusal(merges.error());
    if (!text && !merges->empty()) broken();
    for (const std::string& line : *merges) {
        if (line.empty() || line.front() == '#' || line.find('\n') != std::string::npos) broken();
        if (vestral::trim_unicode_whitespace(line) != line || text->find(line) == std::string_view::npos) broken();
    }
}

void check_cmvn(const std::filesystem::path& folder) {
    auto cmvn = parse_cmvn_txt(folder / "cmvn.txt", "fuzz");
    if (!cmvn) return check_refusal(cmvn.error());
    if (cmvn->neg_mean.empty() || cmvn->neg_mean.size() != cmvn->inv_stddev.size()) broken();
    for (std::size_t i = 0; i < cmvn->neg_mean.size(); ++i) {
        if (!std::isfinite(cmvn->neg_mean[i]) || !std::isfinite(cmvn->inv_stddev[i]) || !(cmvn->inv_stddev[i] > 0)) broken();
    }
}

void check_words(std::string_view text) {
    const char* last_end = text.data();
    for (std::string_view word : vestral::split_unicode_whitespace(text)) {
        if (word.empty() || !inside(word, text) || word.data() < last_end) broken();
        last_end = word.data() + word.size();
        auto narrow = parse_float_word_f32(word);
        auto wide = parse_float_word_f64(word);
        if (narrow.has_value() != wide.has_value()) broken();
        if (!wide && wide.error() != "invalid float literal") broken();
        if (!read_cmvn_token("fuzz", word).has_value() != !wide) broken();
    }
    auto rows = read_cmvn_rows(text, "fuzz");
    if (!rows && rows.error().empty()) broken();
    std::size_t position = 0;
    for (std::string_view rest = text; position < 64; ++position) {
        const auto comma = rest.find(',');
        auto entry = parse_positive_entry(position, rest.substr(0, comma));
        if ((entry && *entry == 0) || (!entry && entry.error().empty())) broken();
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" void vestral_checkpoint_files_fuzz_one(const std::uint8_t* data, std::size_t size) {
    static vestral::fuzz::CheckpointFolder folder;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = folder.write(input, {"vocab.json", "tokenizer_config.json", "merges.txt", "cmvn.txt"});
    check_token_table(folder.root(), parts[1].has_value(), size);
    check_merges(folder.root(), parts[2]);
    if (parts[3]) check_cmvn(folder.root());
    check_words(input);
}
