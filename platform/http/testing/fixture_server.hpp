#pragma once
// An HTTP/1.1 server inside the test process, on 127.0.0.1 and an ephemeral port, answering
// from scripted routes. It runs on its own thread so that tests can drive a client on any
// runtime. Routes are matched by path (the query is ignored); an unknown path answers 404.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"

namespace qorb::http::testing {

struct Route {
    // Status of each request in arrival order; the last one repeats (e.g. 503, 503, 200).
    std::vector<int> statuses{200};
    std::string body;
    Fields headers;
    // Pause after the request was read, before the head is sent.
    Millis head_delay{0};
    // Per-request pauses in arrival order (the last one repeats); when set, replace head_delay.
    std::vector<Millis> head_delays;
    // Reads the request, then never answers; the connection stays open until the client goes.
    bool never_answer = false;
    // Endless body at this many bytes per second (0: as fast as the connection takes it).
    std::optional<double> endless_rate;
    // With an endless body: after this many body bytes nothing more is sent.
    std::optional<std::uint64_t> stall_after;
    // Instead of `body`: this many bytes of 'x', made while sending (a large body costs the test
    // no memory).
    std::optional<std::uint64_t> generated_length;
    // The request body is read at most this fast (bytes per second; 0: unlimited).
    double sink_rate = 0;
};

struct LoggedRequest {
    std::string method;
    std::string target;  // path and query as sent
    Fields headers;
    std::uint64_t body_bytes = 0;  // request body read so far
    std::chrono::steady_clock::time_point arrived;

    std::optional<std::string> header(std::string_view name) const;
};

class FixtureServer {
  public:
    FixtureServer();
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;
    void route(std::string path, Route route);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(std::string_view path) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace qorb::http::testing
