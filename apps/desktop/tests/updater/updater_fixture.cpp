/*
 * Makes real signing material by running the minisign tool through the shell and formats the
 * manifest text that carries it. A key pair is made first, its secret file is then used for
 * signing, and the base64 signature goes into the manifest.
 */
#include "updater_fixture.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace vestral::desktop::testing {

std::string base64_encode(const std::string& bytes) {
    // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock appends: 5
    // bytes need 4 * 2 + 1 = 9. The returned count, here 8, leaves out the NUL, and the resize
    // drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".key"), {}};
    const auto pub = dir / (name + ".pub");
    // -W makes a key without a password, so that neither this call nor signing stops at a prompt.
    run_or_throw(fmt::format("minisign -G -f -W -p '{}' -s '{}'", pub.string(), key.secret_file.string()));
    const std::string text = vestral::testing::read_bytes(pub);
    // The first line of the file is a comment; the key is the second.
    const auto line_start = text.find('\n') + 1;
    key.public_line = text.substr(line_start, text.find('\n', line_start) - line_start);
    return key;
}

std::string sign_with_minisign(const MinisignKey& key, const std::string& data, bool legacy, const std::string& trusted_comment) {
    const auto dir = key.secret_file.parent_path();
    const auto file = dir / "artifact.bin";
    const auto sig = dir / "artifact.bin.minisig";
    // The file names are fixed, so each call overwrites the last artifact and signature in that
    // directory.
    vestral::testing::write_bytes(file, data);
    // The comment is the format string of a shell printf within single quotes, so it must hold no
    // single quote and no stray percent sign.
    run_or_throw(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t \"$(printf '{}')\"", legacy ? "-l" : "",
                             key.secret_file.string(), file.string(), sig.string(), trusted_comment));
    return base64_encode(vestral::testing::read_bytes(sig));
}

std::string manifest_json(const ManifestText& m) {
    std::string notes = m.notes ? fmt::format(R"("notes": "{}", )", *m.notes) : "";
    // Doubled braces are literal ones. Values go in unescaped and must already be fit for a JSON
    // string.
    return fmt::format(
        R"({{{}"version": "{}", {}"pub_date": "2025-03-07T09:05:03Z", "platforms": {{"{}": {{"signature": "{}", "url": "{}"}}}}}})",
        m.extra_keys, m.version, notes, m.platform, m.signature, m.url);
}

}  // namespace vestral::desktop::testing
