#include "control_session.h"

#include <array>
#include <memory>
#include <string>

#include "net.h"
#include <fmt/format.h>

#include "control.h"
#include "json_dump.h"
#include "simulator.h"

namespace velkor::sim {

namespace {

class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(Simulator &sim, asio::ip::tcp::socket sock) : sim_(sim), sock_(std::move(sock)) {}

    // Answers the next complete line, or reads more. A line over the limit
    // is answered with an error as soon as it is too long; the rest of it is
    // passed over and the session goes on with the line after it.
    void Next() {
        const auto nl = in_.find('\n');
        if (nl != std::string::npos) {
            std::string line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            if (skipping_) {
                skipping_ = false;
                Next();
                return;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t");
            const std::string word = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
            if (word == "quit" || word == "exit") return;
            Answer(line.size() > kMaxControlLine ? TooLong() : channel_.Line(sim_, line));
            return;
        }
        if (skipping_) {
            in_.clear();
        } else if (in_.size() > kMaxControlLine + 1) {  // + 1: room for a CR
            in_.clear();
            skipping_ = true;
            Answer(TooLong());
            return;
        }
        sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
            if (ec) return;  // closed
            self->in_.append(self->rbuf_.data(), n);
            self->Next();
        });
    }

private:
    std::string TooLong() const {
        const std::string reason = fmt::format("line longer than {} bytes, ignored", kMaxControlLine);
        return channel_.Json() ? velkor::tools::Dump(nlohmann::json{{"ok", false}, {"error", reason}}) : "error: " + reason;
    }

    void Answer(const std::string &text) {
        out_ = text + "\n";
        asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](const boost::system::error_code &e, std::size_t) {
            if (!e) self->Next();
        });
    }

    Simulator &sim_;
    asio::ip::tcp::socket sock_;
    std::array<char, 1024> rbuf_;
    std::string in_, out_;
    ControlChannel channel_;  // the session's text or JSON mode
    bool skipping_ = false;  // in the rest of an over-long line
};

}  // namespace

void StartControlSession(Simulator &sim, asio::ip::tcp::socket sock) {
    std::make_shared<ControlSession>(sim, std::move(sock))->Next();
}

}  // namespace velkor::sim
