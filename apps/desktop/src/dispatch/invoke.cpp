/*
 * Packs each resolve or reject into an Answer and hands it to the sink once.
 */
#include "dispatch/invoke.h"

#include "json/writer.h"

namespace vestral::dispatch {

void Responder::answer(Answer a) {
    if (!sink_) return;
    Sink sink = std::move(sink_);
    // A moved-from std::function is unspecified, so it is emptied explicitly before the sink runs.
    sink_ = nullptr;
    sink(std::move(a));
}

void Responder::resolve_json(std::string body) { answer({true, std::move(body)}); }

void Responder::reject_json(std::string error) { answer({false, std::move(error)}); }

void Responder::reject(const json::Value& error) { reject_json(json::write(error)); }

}  // namespace vestral::dispatch
