#include "support/peer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vkrtest {

namespace {

#ifdef _WIN32
int Pid() { return static_cast<int>(GetCurrentProcessId()); }
#else
int Pid() { return static_cast<int>(getpid()); }
#endif

// A script may still send after the client has gone (its await step ends
// when the client closes); that must fail the send, not kill the program.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

Bytes B(std::initializer_list<int> bytes) {
    Bytes b;
    for (int x : bytes) b.push_back(static_cast<char>(x));
    return b;
}

Bytes Frame(const Bytes &content) { return Bytes(1, static_cast<char>(content.size())) + content; }

std::string Hex(const Bytes &b) {
    std::string out;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

std::string NextLoopback() {
    // The process id alone does not keep programs apart: Wine hands every
    // program the same small ids, and unrelated ids share a remainder.
    static const uint32_t start = [] {
        std::random_device rd;
        const auto now = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return (static_cast<uint32_t>(rd()) ^ now ^ static_cast<uint32_t>(Pid()) * 2654435761u) % (250u * 250u * 250u);
    }();
    static std::atomic<uint32_t> counter{0};
    const uint32_t n = (start + counter.fetch_add(1)) % (250u * 250u * 250u);
    return "127." + std::to_string(1 + n / 62500) + "." + std::to_string(1 + (n / 250) % 250) + "." +
           std::to_string(1 + n % 250);
}

void CloseSock(ScriptedPeer::Sock s) {
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(s));
#else
    close(s);
#endif
}

static ScriptedPeer::Sock Listen(const std::string &ip, uint16_t port) {
    auto s = static_cast<ScriptedPeer::Sock>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (s == ScriptedPeer::kNoSocket) return s;
#ifndef _WIN32
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(ip.c_str());
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 16) != 0) {
        CloseSock(s);
        return ScriptedPeer::kNoSocket;
    }
    return s;
}

ScriptedPeer::Sock ListenOnLoopback(std::string &ip, uint16_t port) {
    const bool draw = ip.empty();
    for (int attempt = 0; attempt < (draw ? 20 : 1); ++attempt) {
        if (draw) ip = NextLoopback();
        ScriptedPeer::Sock s = Listen(ip, port);
        if (s != ScriptedPeer::kNoSocket) return s;
    }
    return ScriptedPeer::kNoSocket;
}

ScriptedPeer::ScriptedPeer(uint16_t port, std::string ip) : ip_(std::move(ip)), port_(port) {
    listener_ = ListenOnLoopback(ip_, port_);
}

ScriptedPeer::~ScriptedPeer() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Closing the listener ends a pending accept; shutting the connection
    // down ends the reader.
    if (listener_ != kNoSocket) {
#ifdef _WIN32
        CloseSock(listener_);
#else
        shutdown(listener_, SHUT_RDWR);
#endif
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (conn_ != kNoSocket) shutdown(conn_, 2);
    }
    if (thread_.joinable()) thread_.join();
    if (reader_.joinable()) reader_.join();
#ifndef _WIN32
    if (listener_ != kNoSocket) CloseSock(listener_);
#endif
    if (conn_ != kNoSocket) CloseSock(conn_);
}

ScriptedPeer &ScriptedPeer::AwaitBytes(std::size_t total) {
    steps_.push_back({Step::Await, total, {}});
    return *this;
}
ScriptedPeer &ScriptedPeer::Send(const Bytes &bytes) {
    steps_.push_back({Step::SendBytes, 0, bytes});
    return *this;
}
ScriptedPeer &ScriptedPeer::Delay(int ms) {
    steps_.push_back({Step::Pause, static_cast<std::size_t>(ms), {}});
    return *this;
}
ScriptedPeer &ScriptedPeer::Close() {
    steps_.push_back({Step::CloseConn, 0, {}});
    return *this;
}

void ScriptedPeer::Start() { thread_ = std::thread([this] { RunOne(); }); }
void ScriptedPeer::StartAcceptMany() { thread_ = std::thread([this] { RunMany(); }); }

void ScriptedPeer::ReadLoop(Sock s) {
    char buf[65536];
    for (;;) {
        int n = static_cast<int>(recv(s, buf, sizeof buf, 0));
        std::lock_guard<std::mutex> lock(mu_);
        if (n <= 0) {
            clientClosed_ = true;
            cv_.notify_all();
            return;
        }
        received_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
}

void ScriptedPeer::RunOne() {
    if (listener_ == kNoSocket) return;
    Sock c = static_cast<Sock>(accept(listener_, nullptr, nullptr));
    if (c == kNoSocket) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conn_ = c;
        ++connections_;
        if (stopping_) shutdown(c, 2);
    }
    cv_.notify_all();
    reader_ = std::thread([this, c] { ReadLoop(c); });
    for (const Step &st : steps_) {
        switch (st.kind) {
        case Step::Await: {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || clientClosed_ || received_.size() >= st.n; });
            if (stopping_) return;
            break;
        }
        case Step::SendBytes:
            send(c, st.bytes.data(), static_cast<int>(st.bytes.size()), kSendFlags);
            break;
        case Step::Pause: {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(st.n), [&] { return stopping_; });
            if (stopping_) return;
            break;
        }
        case Step::CloseConn:
            shutdown(c, 2);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    scriptDone_ = true;
    cv_.notify_all();
}

void ScriptedPeer::RunMany() {
    for (;;) {
        Sock c = static_cast<Sock>(accept(listener_, nullptr, nullptr));
        if (c == kNoSocket) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++connections_;
            if (stopping_) {
                CloseSock(c);
                return;
            }
            conn_ = c;
        }
        cv_.notify_all();
        char buf[4096];
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        std::lock_guard<std::mutex> lock(mu_);
        conn_ = kNoSocket;
        CloseSock(c);
    }
}

template <class Pred>
bool ScriptedPeer::WaitFor(Pred pred, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

Bytes ScriptedPeer::Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::size_t ScriptedPeer::Connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

bool ScriptedPeer::WaitReceived(std::size_t n, int timeoutMs) const {
    return WaitFor([&] { return received_.size() >= n; }, timeoutMs);
}
bool ScriptedPeer::WaitClientClosed(int timeoutMs) const {
    return WaitFor([&] { return clientClosed_; }, timeoutMs);
}
bool ScriptedPeer::WaitScriptDone(int timeoutMs) const {
    return WaitFor([&] { return scriptDone_; }, timeoutMs);
}
bool ScriptedPeer::WaitConnections(std::size_t n, int timeoutMs) const {
    return WaitFor([&] { return connections_ >= n; }, timeoutMs);
}

}  // namespace vkrtest
