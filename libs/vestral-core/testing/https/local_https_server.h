#pragma once
// A small HTTPS server for tests of HTTPS clients: loopback only, one connection at a time, canned
// responses per path, and it stops by itself when destroyed or after two minutes at most.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace vestral::testing {

struct CannedResponse {
    int status = 200;
    std::string body{};
    bool chunked = false;                     // Transfer-Encoding: chunked instead of Content-Length
    std::string extra_headers{};              // "Name: value\r\n" lines
    std::size_t piece_size = 0;               // 0: the body in one write
    std::chrono::milliseconds piece_delay{0};
    std::optional<std::size_t> announced_length{};  // Content-Length when it differs from the body's: a drop
    std::string interim_heads{};              // raw interim responses sent before the response's own head
    std::optional<std::string> raw{};         // the whole answer, sent as it is in place of the above
    bool stall = false;                       // after the answer, send nothing more until the client leaves
};

class LocalHttpsServer {
public:
    LocalHttpsServer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem);
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    // Responses are served in order; the last one repeats. Unknown paths answer 404.
    void route(const std::string& path, std::vector<CannedResponse> responses);
    std::string origin() const;              // "https://127.0.0.1:{port}"
    std::vector<std::string> requests() const;  // request targets in arrival order
    std::vector<std::string> request_heads() const;  // each with the body it announced

private:
    void serve();
    void handle(int fd);
    CannedResponse next_response(const std::string& path);

    LoopbackListener listener_{16};
    void* ssl_ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<CannedResponse>> routes_;
    std::map<std::string, std::size_t> served_;
    std::vector<std::string> requests_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace vestral::testing
