#pragma once
// The granted media files by loopback HTTP. WebKitGTK's players load only http(s) and blob
// addresses, so the files the "asset" scheme serves are also served, with the same byte ranges,
// at {origin}/{token}/{percent-encoded path}. The secret token keeps other local programs from
// reading granted files, and the Host check keeps out pages of a rebound host name.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "shell/facilities/media_assets.h"

namespace vestral::platform {

class MediaServer {
public:
    // Listens on 127.0.0.1 at a free port; `assets` must outlive the server.
    static std::expected<std::unique_ptr<MediaServer>, std::string> start(MediaAssets& assets);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // "http://127.0.0.1:{port}", for the pages' media-src.
    const std::string& origin() const { return origin_; }
    // The address a granted file's percent-encoded path is appended to.
    std::string base() const { return origin_ + "/" + token_ + "/"; }

private:
    MediaServer(MediaAssets& assets, std::string token) : assets_(assets), token_(std::move(token)) {}

    MediaAssets& assets_;
    std::string token_;
    std::string host_;
    std::string origin_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;

    friend struct MediaServerRun;
};

// Gives the pages of `manager` the server's base as window.__vestralAssetBase before any of their
// own scripts runs.
void expose_media_base(WebKitUserContentManager* manager, const MediaServer& server);

}  // namespace vestral::platform
