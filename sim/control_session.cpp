#include "control_session.h"

#include <memory>
#include <string>

#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "simulator.h"

namespace velkor::sim {

namespace {

class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(Simulator &sim, asio::ip::tcp::socket sock) : sim_(sim), sock_(std::move(sock)) {}
    void Next() {
        asio::async_read_until(sock_, asio::dynamic_buffer(in_, 4096), '\n',
                               [self = shared_from_this()](const asio::error_code &ec, std::size_t n) {
                                   if (ec) return;  // closed, or a line over 4 KiB
                                   std::string line = self->in_.substr(0, n - 1);
                                   self->in_.erase(0, n);
                                   if (!line.empty() && line.back() == '\r') line.pop_back();
                                   if (line == "quit" || line == "exit") return;
                                   self->out_ = self->sim_.Control(line) + "\n";
                                   asio::async_write(self->sock_, asio::buffer(self->out_),
                                                     [self](const asio::error_code &e, std::size_t) {
                                                         if (!e) self->Next();
                                                     });
                               });
    }

private:
    Simulator &sim_;
    asio::ip::tcp::socket sock_;
    std::string in_, out_;
};

}  // namespace

void StartControlSession(Simulator &sim, asio::ip::tcp::socket sock) {
    std::make_shared<ControlSession>(sim, std::move(sock))->Next();
}

}  // namespace velkor::sim
