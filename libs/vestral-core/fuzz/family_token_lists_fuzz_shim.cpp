// The engine side of the family token lists fuzz target, built with g++ and instrumented: the
// readers of Zipformer's tokens.txt (sized by the first byte, read from the rest), Dolphin's
// units.txt and FireRed's dict.txt on the same bytes. What must hold:
//   - a refusal has a text of at most 1 KiB whatever the lines' lengths, well-formed UTF-8;
//   - a Zipformer table has one token per id, each a run of the text without a line break;
//   - a Dolphin or FireRed list is non-empty, has no more tokens than the text has lines, and each
//     token is well-formed UTF-8 and a run of the text without a line break (FireRed's "<space>"
//     is the one token read as " ").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8_error.h"
#include "models/dolphin/import/checkpoint_import.h"
#include "models/firered_aed/import/dict_txt.h"
#include "models/xasr_zipformer/import/checkpoint_import.h"

namespace {

using Tokens = std::expected<std::vector<std::string>, std::string>;

[[noreturn]] void broken() { __builtin_trap(); }

bool is_utf8(std::string_view text) { return !vestral::utf8_error_description(text); }

bool a_line_of(std::string_view token, std::string_view text) {
    return token.find('\n') == std::string_view::npos && text.find(token) != std::string_view::npos;
}

// A refusal quotes at most a line's head, each byte escaped to at most six: its text stays within
// this whatever the line's length.
constexpr std::size_t kRefusalBytes = 1024;

// False when the list is refused (after checking the refusal).
bool check_refusal(const Tokens& tokens) {
    if (tokens) return true;
    if (tokens.error().empty() || tokens.error().size() > kRefusalBytes || !is_utf8(tokens.error())) broken();
    return false;
}

void check_zipformer(std::string_view text, std::uint64_t vocab_size) {
    auto tokens = vestral::models::xasr_zipformer::parse_xasr_tokens_txt(text, vocab_size);
    if (!check_refusal(tokens)) return;
    if (tokens->size() != vocab_size) broken();
    for (const std::string& token : *tokens) {
        if (!a_line_of(token, text)) broken();
    }
}

void check_id_list(const Tokens& tokens, std::string_view text, bool space_stand_in) {
    if (!check_refusal(tokens)) return;
    const std::size_t lines = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
    if (tokens->empty() || tokens->size() > lines) broken();
    for (const std::string& token : *tokens) {
        if (!is_utf8(token)) broken();
        if (!a_line_of(token, text) && !(space_stand_in && token == " " && text.find("<space>") != std::string_view::npos)) broken();
    }
}

}  // namespace

extern "C" void vestral_family_token_lists_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text.empty()) check_zipformer(text.substr(1), static_cast<unsigned char>(text[0]) % 16);
    check_id_list(vestral::models::dolphin::parse_dolphin_units(text), text, false);
    check_id_list(vestral::models::firered_aed::parse_firered_dict(text), text, true);
}
