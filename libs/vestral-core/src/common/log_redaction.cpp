#include "common/log_redaction.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <memory>

namespace vestral::log_redaction {

namespace {

struct Rule {
    const char* pattern;
    const char* replacement;
};

// Applied in this order, each to every match. Keys are caught by their name where one goes with
// them (headers, assignments, JSON members; "Ocp-Apim-Subscription-Key", "x-goog-api-key" and
// the like included) and by their own shape where the providers give them one: OpenAI-style
// "sk-…" keys and Google "AIza…" keys.
constexpr std::array<Rule, 8> kRules{{
    // JSON members first: the quoted name keeps the assignment rule below from seeing them.
    {R"re((?i)"([\w-]*(?:api[_-]?key|subscription[_-]?key|token|secret|password))"\s*:\s*(?:"(?:[^"\\]|\\.)*"?|[^,}\]\s]+))re",
     R"re("\1": "[redacted]")re"},
    {R"((?i)authorization\s*:\s*[^\n\r]+)", "Authorization: [redacted]"},
    {R"((?i)\bbearer\s+\S+)", "Bearer [redacted]"},
    {R"(\bhf_[A-Za-z0-9]{10,}\b)", "[redacted-token]"},
    {R"(\b(?:sk-[A-Za-z0-9_-]{16,}|AIza[0-9A-Za-z_-]{35}))", "[redacted-key]"},
    // Name parts joined by "-" or "_" ("x-goog-api-key", "client_secret", "refresh_token").
    {R"((?i)\b((?:[a-z0-9]+[-_])*(?:api[_-]?key|subscription[_-]?key|access[_-]?token|token|secret|password))\s*([:=])\s*["']?[A-Za-z0-9._~+/=-]{6,}["']?)",
     R"(\1\2 [redacted])"},
    {R"(/(?:Users|home)/[^/\\\s]+)", "~"},
    {R"([A-Za-z]:\\Users\\[^\\\s]+)", "~"},
}};

// Credentials a URL carries: its user name and password, and the values of query keys named
// for a key, token, secret, password or signature ("?key=" of Google's API, "X-Amz-Signature").
constexpr std::array<Rule, 2> kUrlRules{{
    {R"((?i)\b([a-z][a-z0-9+.-]*://)[^/?#\s@]+@)", R"(\1[redacted]@)"},
    {R"re((?i)([?&](?:[a-z0-9]+[-_.])*(?:api[_-]?key|key|subscription[_-]?key|access[_-]?token|token|secret|password|signature|sig)=)[^&#\s"'()<>]+)re",
     R"(\1[redacted])"},
}};

template <size_t N>
using Compiled = std::array<std::unique_ptr<RE2>, N>;

template <size_t N>
Compiled<N> compile(const std::array<Rule, N>& rules) {
    Compiled<N> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (size_t i = 0; i < N; ++i) out[i] = std::make_unique<RE2>(rules[i].pattern, options);
    return out;
}

template <size_t N>
void apply(std::string& text, const std::array<Rule, N>& rules, const Compiled<N>& compiled) {
    for (size_t i = 0; i < N; ++i) {
        // A rule that did not compile is skipped rather than failing the log line.
        if (compiled[i]->ok()) RE2::GlobalReplace(&text, *compiled[i], rules[i].replacement);
    }
}

}  // namespace

std::string redact_log_text(std::string_view text) {
    static const auto rules = compile(kRules);
    std::string out(text);
    apply(out, kRules, rules);
    return redact_url_credentials(out);
}

std::string redact_url_credentials(std::string_view text) {
    static const auto rules = compile(kUrlRules);
    std::string out(text);
    apply(out, kUrlRules, rules);
    return out;
}

void write_log_line(std::string_view line) {
    std::string out = redact_url_credentials(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace vestral::log_redaction
