/*
 * Checks a request to open an address or reveal a path, then runs the opener on a task and answers
 * from there. Refusals are answered directly on the calling thread. An atomic count of running
 * openings is raised before a task is spawned and must be lowered once on each way out: over the
 * limit, failed spawn or finished opening.
 */
#include "shell/facilities/opener_facility.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace vestral::platform {

namespace {

// The text goes to the handler as it is, so it must be exactly what the scope judged: no
// blanks or control characters that a parser would trim or split at.
bool plain_url_text(std::string_view url) {
    for (char c : url) {
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
        // negative and be refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

void answer(dispatch::Responder& responder, const std::expected<void, std::string>& outcome) {
    if (outcome) {
        responder.resolve_json("null");
    } else {
        responder.reject_json(dispatch::json_string_text(outcome.error()));
    }
}

}  // namespace

void OpenerFacility::handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& inv) {
    // The answer goes with the task; one that cannot start is answered here.
    auto run = [this, &inv](std::function<std::expected<void, std::string>()> open) {
        if (running_.fetch_add(1) >= kMaxOpenings) {
            running_.fetch_sub(1);
            return reject_text(inv, kTooManyOpeningsText);
        }
        // The responder is moved out of the invoke, so from here on both the task and the
        // failed-spawn branch must answer through r.
        auto r = std::make_shared<dispatch::Responder>(std::move(inv.responder));
        if (!tasks_.spawn([this, r, open = std::move(open)] {
                auto outcome = open();
                // The place is freed before the answer goes out, so a page that waits for the
                // answer does not find its own finished opening still counted.
                running_.fetch_sub(1);
                answer(*r, outcome);
            })) {
            running_.fetch_sub(1);
            r->reject_json(dispatch::json_string_text(dispatch::command_failed_text(inv.command)));
        }
    };
    if (command == "open_url") {
        auto url = take_arg<std::string>(inv, "url");
        if (!url) return;
        if (!plain_url_text(*url) || !manifest::url_allowed(scope, *url)) return reject_text(inv, manifest::opener_scope_refusal(*url));
        return run([this, url = std::move(*url)] { return opener_.open_url(url); });
    }
    if (command == "reveal_item_in_dir") {
        auto path = take_arg<std::string>(inv, "path");
        if (!path) return;
        std::error_code ec;
        const std::filesystem::path item(*path);
        // Permission is asked before existence, so the refusal does not tell a page whether a path
        // outside its reach exists. With no may_reveal_ set, nothing is revealed.
        if (!item.is_absolute() || !may_reveal_ || !may_reveal_(item)) {
            return reject_text(inv, fmt::format("failed to reveal {}: not a granted file or a folder of the application", *path));
        }
        if (!std::filesystem::exists(item, ec)) return reject_text(inv, fmt::format("failed to reveal {}: no such file or folder", *path));
        return run([this, item] { return opener_.reveal(item); });
    }
    reject_text(inv, dispatch::command_not_found_text(inv.command));
}

}  // namespace vestral::platform
