#include "support/raw_peer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vkrtest {

RawPeer::RawPeer(uint16_t port, std::string ip) : ip_(std::move(ip)), port_(port) {
    listener_ = ListenOnLoopback(ip_, port_);
}

RawPeer::~RawPeer() {
    Close();
    if (listener_ != ScriptedPeer::kNoSocket) CloseSock(listener_);
}

bool RawPeer::WaitReadable(Sock s, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) == 1;
}

bool RawPeer::Accept(int timeoutMs) {
    Close();
    if (!Listening() || !WaitReadable(listener_, timeoutMs)) return false;
    Sock c = static_cast<Sock>(accept(listener_, nullptr, nullptr));
    if (c == ScriptedPeer::kNoSocket) return false;
    conn_ = c;
    return true;
}

bool RawPeer::Read(std::size_t n, Bytes &out, int timeoutMs) {
    out.clear();
    char buf[65536];
    while (out.size() < n) {
        if (conn_ == ScriptedPeer::kNoSocket || !WaitReadable(conn_, timeoutMs)) return false;
        std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        int got = static_cast<int>(recv(conn_, buf, static_cast<int>(want), 0));
        if (got <= 0) return false;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

bool RawPeer::WaitEnd(int timeoutMs) {
    char byte;
    return conn_ != ScriptedPeer::kNoSocket && WaitReadable(conn_, timeoutMs) && recv(conn_, &byte, 1, 0) <= 0;
}

bool RawPeer::Send(const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n = static_cast<int>(send(conn_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void RawPeer::Close() {
    if (conn_ == ScriptedPeer::kNoSocket) return;
    shutdown(conn_, 2);
    CloseSock(conn_);
    conn_ = ScriptedPeer::kNoSocket;
}

void RawPeer::Reset() {
    if (conn_ == ScriptedPeer::kNoSocket) return;
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
    CloseSock(conn_);
    conn_ = ScriptedPeer::kNoSocket;
}

}  // namespace vkrtest
