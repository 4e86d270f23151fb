/*
 * Implements two blocking TCP clients for the simulator tests: Client talks length-prefixed frames
 * to one module's port, and LineClient talks newline-ended text to a control port. Each wait
 * computes one steady_clock deadline and re-polls with the milliseconds left, retrying on EINTR.
 * Read is the base for ReadFrame, and Exchange combines Send with ReadFrame. Each object owns one
 * socket descriptor and releases it in its destructor.
 */
#include "sim_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simtest {

Client::Client(const std::string &ip, int module) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Each module has its own port: module 3 connects to kBasePort + 3.
    a.sin_port = htons(uint16_t(velkor::sim::kBasePort + module));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // On failure the descriptor is closed and fd_ reset before throwing, so the destructor has
    // nothing left to close.
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(e, std::generic_category(), "connect " + ip);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::Send(const Bytes &bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. The loop covers partial sends.
        const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
        at += std::size_t(n);
    }
}

// Half-close: the peer reads end-of-stream, while this side can still read replies.
void Client::FinishSending() { ::shutdown(fd_, SHUT_WR); }

Bytes Client::Read(std::size_t n, int timeoutMs) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        // Each recv asks for at most the bytes still missing, so anything past n stays in the
        // socket for the next call.
        const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        // A close or error ends the loop, and the caller gets the short result.
        if (got <= 0) break;
        out.append(buf, std::size_t(got));
    }
    return out;
}

std::optional<Bytes> Client::ReadFrame(int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    Bytes len = Read(1, timeoutMs);
    if (len.size() != 1) return std::nullopt;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The body gets the time left, but never less than 1000 ms. With timeoutMs 5000 and the length
    // byte arriving at 4500 ms, the body still gets 1000 ms.
    Bytes body = Read(uint8_t(len[0]), std::max<int>(timeoutMs - int(spent.count()), 1000));
    if (body.size() != uint8_t(len[0])) return std::nullopt;
    // The result keeps the length byte, so a zero-length frame is the single byte 0.
    return len + body;
}

std::optional<Bytes> Client::Exchange(const Bytes &content, int timeoutMs) {
    Send(Frame(content));
    for (;;) {
        auto f = ReadFrame(timeoutMs);
        // Frames of size 1 are zero-length frames and are skipped. A time-out or close returns
        // nothing.
        if (!f || f->size() > 1) return f;
    }
}

bool Client::WaitClosed(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        // Only end-of-stream or a real error counts as closed. Data that arrives is read and
        // thrown away.
        if (got == 0 || (got < 0 && errno != EINTR)) return true;
    }
}

bool Client::Quiet(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 only on time-out. Data or a peer close makes the socket readable, so either
    // gives false.
    return ::poll(&p, 1, ms) == 0;
}

LineClient::LineClient(const std::string &ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot connect to the control port");
    }
}

LineClient::~LineClient() { ::close(fd_); }

void LineClient::Send(const std::string &text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
        at += std::size_t(n);
    }
}

std::optional<std::string> LineClient::Line(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = in_.find('\n');
        if (nl != std::string::npos) {
            std::string line = in_.substr(0, nl);
            // Bytes after the newline stay in in_ for the next call.
            in_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // End-of-stream or an error sets closed_. A partial line without '\n' is not returned.
        if (n <= 0) {
            closed_ = true;
            return std::nullopt;
        }
        in_.append(buf, std::size_t(n));
    }
}

}  // namespace simtest
