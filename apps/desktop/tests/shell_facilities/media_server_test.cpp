// The granted media as the players of the pages load it from the loopback media server: a path
// that leads to another file since the grant is not served, and a file cut short while it is
// being sent ends its reply without taking the application down.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "facility_harness.h"
#include "media_grants/media_grant_registry.h"
#include "shell/facilities/media_assets.h"
#include "shell/webview/media_server.h"
#include "startup/media_host.h"
#include "test_support.h"

namespace vestral::testing {
namespace {

namespace fs = std::filesystem;

std::string encode_path(const fs::path& p) {
    std::string out;
    for (unsigned char c : p.string()) {
        const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.';
        out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

struct Reply {
    int status = 0;
    std::uint64_t announced = 0;
    std::string body;
};

class MediaRig {
public:
    MediaRig() {
        h.app.states().manage<media_grants::MediaGrantRegistry>("grants");
        h.app.states().manage<desktop::MediaHost>("media", desktop::shell_media_host(h.app));
        server = platform::MediaServer::start(h.facilities->media_assets()).value();
    }

    void grant(const fs::path& file) {
        h.dialogs->answer({file.string()});
        FacilityReply picked = h.call_app("pick_media_grant", R"({"extensions":["wav"],"title":"Choose","filterName":"Audio"})");
        ASSERT_TRUE(picked.ok()) << picked.error();
    }

    // One GET of the file; `before_rest` runs once the head and the first bytes are in.
    Reply get(const fs::path& file, const std::function<void()>& before_rest = {}) const {
        const std::string base = server->base();
        const std::string host = base.substr(7, base.find('/', 7) - 7);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 << 10;  // the server may run far ahead of a reader that holds back
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1))));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        Reply reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return reply;
        const std::string request = "GET " + base.substr(7 + host.size()) + encode_path(file) + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        std::string in;
        char buffer[4096];
        bool held_back = false;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            in.append(buffer, static_cast<std::size_t>(n));
            if (!held_back && before_rest && in.size() > (64u << 10)) {
                held_back = true;
                before_rest();
            }
        }
        ::close(fd);
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return reply;
        const std::string head = in.substr(0, end);
        reply.status = std::stoi(head.substr(9, 3));
        if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) reply.announced = std::stoull(head.substr(at + 16));
        reply.body = in.substr(end + 4);
        return reply;
    }

    FacilityHarness h;
    std::unique_ptr<platform::MediaServer> server;
};

TEST(MediaServer, APathThatLeadsToAnotherFileSinceTheGrantIsNotServed) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    write_bytes(root / "talk.wav", "granted words");
    write_bytes(root / "secret.txt", "private key");
    fs::create_directories(root / "folder");
    write_bytes(root / "folder" / "inner.wav", "granted too");
    MediaRig rig;
    rig.grant(root / "talk.wav");
    rig.grant(root / "folder" / "inner.wav");
    EXPECT_EQ(rig.get(root / "talk.wav").body, "granted words");
    EXPECT_EQ(rig.get(root / "folder" / "inner.wav").body, "granted too");

    // A hard link to another file put in the granted file's place.
    fs::create_hard_link(root / "secret.txt", root / "swap");
    fs::rename(root / "swap", root / "talk.wav");
    // The granted file's folder swapped for another holding a file of the same name.
    fs::rename(root / "folder", root / "folder-old");
    fs::create_directories(root / "folder");
    fs::create_hard_link(root / "secret.txt", root / "folder" / "inner.wav");
    for (const fs::path& swapped : {root / "talk.wav", root / "folder" / "inner.wav"}) {
        const Reply reply = rig.get(swapped);
        EXPECT_EQ(reply.status, 404) << swapped;
        EXPECT_EQ(reply.body.find("private"), std::string::npos) << swapped;
    }
}

TEST(MediaServer, AFileCutShortWhileItIsSentEndsItsReplyAndTheServerGoesOn) {
    TempDir dir;
    const fs::path file = fs::canonical(dir.path()) / "long.wav";
    write_bytes(file, std::string(32u << 20, 'w'));
    MediaRig rig;
    rig.grant(file);
    const Reply cut = rig.get(file, [&] { fs::resize_file(file, 0); });
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.announced, 32u << 20);
    EXPECT_LE(cut.body.size(), cut.announced);
    EXPECT_EQ(cut.body.substr(0, 1000), std::string(1000, 'w'));
    // Still serving; the file is no longer the one granted.
    EXPECT_EQ(rig.get(file).status, 404);
}

}  // namespace
}  // namespace vestral::testing
