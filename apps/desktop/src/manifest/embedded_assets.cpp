/*
 * Answers page requests from a table of Brotli-compressed files built into the program. A request
 * path is first normalised to the table's form and resolved to an entry, falling back to the root
 * page; the entry is then decompressed anew on each request. HTML answers also get a security
 * policy extended with the script hashes.
 */
#include "manifest/embedded_assets.h"

#include <brotli/decode.h>

namespace vestral::manifest {

namespace {

// An exact, case-sensitive scan in table order; the result points into the table and lives as long
// as it does.
const EmbeddedAsset* find(const EmbeddedAssets& assets, std::string_view path) {
    for (const EmbeddedAsset& a : assets.files) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

std::string content_type_of(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

// Each hash brings its own leading space, giving script-src 'self' 'sha256-…'; and so on. A policy
// without that exact text is returned unchanged.
std::string with_script_hashes(std::string_view policy, const EmbeddedAssets& assets) {
    std::string out(policy);
    std::string hashes;
    for (std::string_view h : assets.script_hashes) {
        hashes += ' ';
        hashes += h;
    }
    constexpr std::string_view kScriptSrc = "script-src 'self'";
    if (std::size_t at = out.find(kScriptSrc); at != std::string::npos) out.insert(at + kScriptSrc.size(), hashes);
    return out;
}

}  // namespace

std::optional<std::string> decompress_asset(const EmbeddedAssets& assets, std::string_view path) {
    const EmbeddedAsset* asset = find(assets, path);
    if (asset == nullptr) return std::nullopt;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    // Kept outside the loop because the decoder advances both as it consumes input.
    const std::uint8_t* next_in = asset->brotli.data();
    std::size_t available_in = asset->brotli.size();
    BrotliDecoderResult result;
    do {
        std::uint8_t buffer[16384];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appends just what this round produced: the buffer size less the space left over.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Cut-off input ends the loop asking for more input, and damaged input ends it with an error;
    // both give nothing, not partial text.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path, std::string_view policy) {
    std::string path(request_path);
    if (path.ends_with('/')) path.pop_back();
    // So "/" becomes empty, then "index.html", then "/index.html", the form the table uses.
    if (path.empty()) path = "index.html";
    if (!path.starts_with('/')) path.insert(0, "/");
    if (find(assets, path) == nullptr) {
        std::string nested = path + "/index.html";
        // "/help" tries "/help/index.html" before the root page. The type below follows the path
        // that answered, so a missing script is answered as text/html.
        path = find(assets, nested) != nullptr ? nested : "/index.html";
    }
    auto bytes = decompress_asset(assets, path);
    if (!bytes) return std::nullopt;
    ServedAsset served{path, std::move(*bytes), content_type_of(path), std::nullopt};
    if (path.ends_with(".html")) served.content_security_policy = with_script_hashes(policy, assets);
    return served;
}

}  // namespace vestral::manifest
