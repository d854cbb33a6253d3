#include "host_folders.h"

#include <string>
#include <utility>

#include "common/utf8_lossy.h"
#include "config/paths.h"
#include "json/reader.h"

namespace vestral::kernel {

std::string without_host_folders(std::string message, const std::optional<std::filesystem::path>& home) {
    if (!home) return message;
    // The models folder first: by default it lies in the home folder.
    const std::pair<std::filesystem::path, std::string_view> folders[] = {{config::resolve_models_dir_for_home(*home), "the server's models folder"},
                                                                          {*home, "the server's home folder"}};
    for (const auto& [folder, named] : folders) {
        std::string said = utf8_lossy_path(folder);
        // A folder given with a closing separator is printed without it too (as a parent, or
        // followed by a name): matched without it, the name after it keeps its separator.
        while (said.size() > 1 && said.ends_with('/')) said.pop_back();
        if (said.empty()) continue;
        for (std::size_t at = 0; (at = message.find(said, at)) != std::string::npos; at += named.size()) message.replace(at, said.size(), named);
    }
    return message;
}

KernelResponse without_host_folders(KernelResponse reply, const std::optional<std::filesystem::path>& home) {
    if (reply.status < 400 || !home) return reply;
    auto body = json::parse(reply.body);
    const json::Value* error = body ? body->find("error") : nullptr;
    const json::Value* message = error != nullptr ? error->find("message") : nullptr;
    if (message == nullptr || message->as_string() == nullptr) return reply;
    KernelResponse told = error_response(reply.status, without_host_folders(*message->as_string(), home));
    told.headers = std::move(reply.headers);
    return told;
}

}  // namespace vestral::kernel
