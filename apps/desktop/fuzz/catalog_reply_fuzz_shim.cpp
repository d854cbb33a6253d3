// The desktop side of the catalog reply fuzz target, built with g++ and instrumented: a catalog
// reply as the catalog service sends it, its Content-Type value on the first line and the body
// after it. The body is decoded as the catalog sync decodes it, then read and checked as a
// catalog signed by a production key, and every pack of an accepted catalog is planned for a
// pull. What must hold: the decoded text is UTF-8, and a UTF-8 body named so (or not named)
// comes through unchanged; a refusal has a text; a planned pull names a model, a quant and a file
// that the model store accepts below its folder, a positive size, a full digest and https
// sources on the allowed hosts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/portable_path.h"
#include "catalog/catalog_error.h"
#include "catalog/catalog_pull_plan.h"
#include "catalog/catalog_resolution.h"
#include "catalog/catalog_text_rules.h"
#include "catalog/model_hosting.h"
#include "catalog_sync/response_text.h"
#include "common/text.h"
#include "common/url_host.h"

namespace {

using namespace vestral;

[[noreturn]] void broken() { __builtin_trap(); }

bool names_utf8(std::string_view content_type) {
    const std::string charset = catalog_sync::content_type_charset(content_type);
    return charset.empty() || charset == "utf-8" || charset == "utf8";
}

bool is_allowed_host(std::string_view url) {
    const auto host = https_url_domain(url);
    return host && (*host == catalog::kModelHostingHost || host->ends_with(".huggingface.co") ||
                    *host == catalog::kModelHostingMirrorHost);
}

void check_plan(const catalog::CatalogPullPlan& plan) {
    if (!backend::validate_safe_relative_path("model id", plan.model_id)) broken();
    if (!backend::validate_safe_relative_path("quant", plan.quant)) broken();
    if (!backend::validate_safe_relative_path("filename", plan.filename)) broken();
    if (plan.filename.find_first_of("/\\") != std::string::npos || !plan.filename.ends_with(".vstr")) broken();
    if (plan.size_bytes == 0 || !catalog::is_hex_text(plan.sha256, 64)) broken();
    if (!plan.url.starts_with(catalog::kModelHostingOrigin) || !is_allowed_host(plan.url)) broken();
    for (const auto& mirror : plan.mirrors) {
        if (!is_allowed_host(mirror.url)) broken();
    }
}

}  // namespace

extern "C" void vestral_catalog_reply_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view content_type = input.substr(0, line_end);
    const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    const std::string text = catalog_sync::decode_response_text(body, content_type);
    if (!is_valid_utf8(text)) broken();
    if (names_utf8(content_type) && is_valid_utf8(body) && !body.starts_with("\xEF\xBB\xBF") && text != body) broken();

    auto accepted = catalog::parse_verified_catalog("https://catalog.vestral.invalid/v1/catalog.json", text,
                                                    "fuzz-production-key");
    if (!accepted) {
        const std::string refusal = catalog::fmt_catalog_error(accepted.error());
        if (refusal.empty()) broken();
        outcomes[0] = static_cast<std::uint32_t>(accepted.error().kind.index()) + 1;
        return;
    }
    outcomes[0] = 100;
    std::uint32_t planned = 0;
    for (const auto& model : accepted->models) {
        for (const auto& quant : model.quants) {
            auto plan = catalog::plan_catalog_pull(*accepted, {model.id + ":" + quant.quant, {}, {}}, std::nullopt);
            if (!plan) continue;
            check_plan(*plan);
            ++planned;
        }
        if (auto recommended = catalog::plan_catalog_pull(*accepted, {model.id, {}, {}}, std::nullopt)) {
            check_plan(*recommended);
        }
    }
    outcomes[1] = planned;
}
