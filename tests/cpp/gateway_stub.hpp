// A one-shot HTTP server on 127.0.0.1 for gateway tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vorn::test {

// A one-shot HTTP server on 127.0.0.1 that records the request and answers with the
// raw bytes of `reply`.
class OneShotHttpServer {
public:
    // Binds to loopback with the port left at zero by the value-initialised address, so the system
    // picks a free port, which getsockname then reads back into port_; the backlog of one matches
    // the single connection taken.
    explicit OneShotHttpServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The worker takes one connection and reads until the blank line ending the headers has
        // arrived, plus any Content-Length body after it. It then writes reply_ whole and closes.
        // A read of zero or an error ends the loop early, and the reply is still written.
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            while (true) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                request_.append(buf, static_cast<size_t>(n));
                auto end = request_.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = request_.find("Content-Length: ");
                // A request without the header counts as having no body. E.g. a blank line found
                // at offset 96 with Content-Length: 72 stops the loop once 96 + 4 + 72 = 172 bytes
                // are in.
                size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
                if (request_.size() >= end + 4 + want) break;
            }
            (void)!write(c, reply_.data(), reply_.size());
            close(c);
        });
    }
    ~OneShotHttpServer() {
        // Shutting down the listening socket lets a worker still blocked in accept return, so the
        // join below can finish when no client ever connected.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/connect"; }
    // The request; complete once the stub has answered.
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_;
    uint16_t port_;
    std::string reply_;
    std::string request_;
    std::thread thread_;
};

// A gateway that answers `body` as JSON with the given status.
class GatewayStub : public OneShotHttpServer {
public:
    // Frames body as a complete HTTP/1.1 response with a placeholder reason phrase and a
    // Content-Length equal to the body's byte count.
    GatewayStub(int status, const std::string& body)
        : OneShotHttpServer("HTTP/1.1 " + std::to_string(status) +
                            " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body) {}
};


}  // namespace vorn::test
