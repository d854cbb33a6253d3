// A stand-in kernel for the supervision tests. It serves /health and /v1/devices on --addr and
// misbehaves as FAKE_KERNEL_MODE asks:
//   ok                  answers as this instance on the CPU
//   wrong-pid, wrong-token, no-token   answers as another instance
//   exit-during-start   prints a few lines (with secrets) and exits 3 before listening
//   exit-after-health   answers one health probe, then exits 9
//   accelerated         proves "cuda" unless VESTRAL_GGML_BACKEND is cpu
//   silent              accepts connections and never answers or closes
//   stall-upload        answers as this instance but never reads an upload past its first bytes
//   slow-reply          answers as this instance; an upload is read whole and answered 2.5 s later
// Each launch appends its command line and VESTRAL_GGML_BACKEND to FAKE_KERNEL_RECORD, and
// writes its process id ("pid: …"), arguments ("arg: …") and environment ("env: NAME=value") to
// FAKE_KERNEL_ENV_RECORD. It has no backend-plugin mode: such a run records nothing and exits 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string health_body(const std::string& mode) {
    unsigned pid = static_cast<unsigned>(getpid()) + (mode == "wrong-pid" ? 1 : 0);
    std::string token = env("VESTRAL_SERVER_INSTANCE_TOKEN");
    std::string token_json = mode == "no-token" ? "null" : "\"" + (mode == "wrong-token" ? token + "x" : token) + "\"";
    return R"({"status":"ok","pid":)" + std::to_string(pid) + R"(,"instance_token":)" + token_json + "}";
}

std::string devices_body(const std::string& mode) {
    bool accelerated = mode == "accelerated" && env("VESTRAL_GGML_BACKEND") != "cpu";
    std::string target = accelerated ? "accelerated" : "cpu";
    std::string provider = accelerated ? "CUDA" : "cpu";
    return R"({"default_execution_target":")" + target + R"(","devices":[{"target":")" + target +
           R"(","effective_target":")" + target + R"(","provider":")" + provider + R"("}]})";
}

void reply(int fd, const std::string& body) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "__vestral-backend-plugin") == 0) {
        std::cerr << "vestral: the stand-in kernel has no backend-plugin mode" << std::endl;
        return 2;
    }
    std::string mode = env("FAKE_KERNEL_MODE");
    if (mode.empty()) mode = "ok";
    std::string addr;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += std::string(i > 1 ? " " : "") + argv[i];
        if (std::strcmp(argv[i], "--addr") == 0 && i + 1 < argc) addr = argv[i + 1];
    }
    if (auto record = env("FAKE_KERNEL_RECORD"); !record.empty()) {
        std::ofstream(record, std::ios::app) << line << " backend=" << env("VESTRAL_GGML_BACKEND") << "\n";
    }
    if (auto record = env("FAKE_KERNEL_ENV_RECORD"); !record.empty()) {
        std::ofstream out(record + ".part");
        out << "pid: " << getpid() << "\n";
        for (int i = 1; i < argc; ++i) out << "arg: " << argv[i] << "\n";
        for (char** e = environ; *e != nullptr; ++e) out << "env: " << *e << "\n";
        out.close();
        std::rename((record + ".part").c_str(), record.c_str());  // readers see it whole
    }
    std::cout << "fake kernel starting in mode " << mode << std::endl;
    if (mode == "exit-during-start") {
        std::cerr << "loading model from /home/alice/models/tiny.vstr\n"
                  << "Authorization: Bearer sk-live-abcdef123456\n"
                  << "api_key=supersecret123\n"
                  << "fatal: could not start" << std::endl;
        return 3;
    }
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 16) != 0) {
        std::perror("fake kernel: bind");
        return 1;
    }
    std::vector<int> held;
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (mode == "silent") {
            held.push_back(fd);
            continue;
        }
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        bool health = request.starts_with("GET /health ");
        if (request.starts_with("POST ") && mode == "stall-upload") {
            held.push_back(fd);
            continue;
        }
        if (request.starts_with("POST ") && mode == "slow-reply") {
            while (request.find("\r\n0\r\n\r\n") == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0) {
                request.append(buffer, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            reply(fd, R"({"text":"slow"})");
            close(fd);
            continue;
        }
        reply(fd, health ? health_body(mode) : devices_body(mode));
        close(fd);
        if (health && mode == "exit-after-health") return 9;
    }
}
