// A listener whose queue of connections is full, for the tests of the
// connect time-out (POSIX).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/peer.h"

namespace clitest {

// A listener whose queue of connections is full: the system drops further
// attempts, so a connect waits for the system's own time-out (minutes).
class FullListener {
public:
    FullListener() {
        for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
            ip_ = vkrtest::NextLoopback();
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(vkrtest::kModulePort);
            ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
            if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(s, 0) == 0) {
                listener_ = s;
                addr_ = a;
            } else {
                ::close(s);
            }
        }
        // Fill the queue: an attempt that does not complete shows it is full.
        for (int k = 0; k < 16 && !full_; ++k) {
            const int c = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(c, F_SETFL, O_NONBLOCK);
            ::connect(c, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_);
            pollfd p{c, POLLOUT, 0};
            full_ = ::poll(&p, 1, 500) == 0;
            clients_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : clients_) ::close(c);
        if (listener_ >= 0) ::close(listener_);
    }
    bool Full() const { return listener_ >= 0 && full_; }
    const std::string &Ip() const { return ip_; }

private:
    std::string ip_;
    int listener_ = -1;
    sockaddr_in addr_{};
    bool full_ = false;
    std::vector<int> clients_;
};

}  // namespace clitest
