#pragma once
// One validated request becomes one provider conversation: the free or official Google and
// Microsoft translation services, or an OpenAI-compatible chat completion. Up to three
// attempts; refusals for load (429, 502 to 504) wait and try again.
#include <string>

#include "text_providers/request_checks.h"
#include "text_providers/text_provider_broker.h"

namespace vestral::text_providers {

Outcome<std::string> run_translation(TextProviderBroker& broker, const TextTransformRequest& request, const CancelSignal& signal);
Outcome<std::string> run_chat_completion(TextProviderBroker& broker, const TextTransformRequest& request, TextOperation operation,
                                         const CancelSignal& signal);

}  // namespace vestral::text_providers
