#include "connection.h"

#include <cstdio>

#include "net.h"
#include <fmt/format.h>

#include "text.h"

namespace velkor::sim {

using asio::ip::tcp;

void Hub::Log(const std::string &line) {
    if (opts.log) {
        opts.log(line);
        return;
    }
    // One call per line: the stdin reader prints control answers to the
    // same stream without this lock, and stdio only locks per call.
    std::lock_guard<std::mutex> lock(logMu_);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void Hub::Register(const Connection *c) {
    std::lock_guard<std::mutex> lock(connMu_);
    conns_[c->Id()] = c;
}

void Hub::Unregister(const Connection *c) {
    std::lock_guard<std::mutex> lock(connMu_);
    conns_.erase(c->Id());
}

std::vector<ConnectionView> Hub::Connections() const {
    std::lock_guard<std::mutex> lock(connMu_);
    std::vector<ConnectionView> out;
    out.reserve(conns_.size());
    for (const auto &[id, c] : conns_) out.push_back(c->View());
    return out;
}

ConnectionView Connection::View() const {
    ConnectionView v;
    v.id = id_;
    v.module = mod_.Index();
    v.peer = peer_;
    v.requests = requests_.load();
    v.bytesIn = bytesIn_.load();
    v.bytesOut = bytesOut_.load();
    v.openMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_)
                            .count());
    return v;
}

Connection::Connection(Hub &hub, Module &mod, tcp::socket sock, uint64_t id)
    : hub_(hub), mod_(mod), sock_(std::move(sock)), timer_(sock_.get_executor()), id_(id),
      faultMemory_(hub.opts.seed ^ uint32_t(id * 2654435761u)) {}

Connection::~Connection() {
    hub_.queued.fetch_sub(accounted_);
    if (!started_) return;  // the simulator stopped before it ran
    hub_.Unregister(this);
    mod_.ConnectionClosed();
    hub_.open.fetch_sub(1);
    if (hub_.opts.verbose) hub_.Log(fmt::format("m{} #{} closed", mod_.Index(), id_));
}

void Connection::Start() {
    started_ = true;
    mod_.ConnectionOpened();
    hub_.open.fetch_add(1);
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    const auto peer = sock_.remote_endpoint(ec);
    peer_ = ec ? std::string("?") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    hub_.Register(this);
    if (hub_.opts.verbose) hub_.Log(fmt::format("m{} #{} connected from {}", mod_.Index(), id_, peer_));
    Read();
}

void Connection::Account() {
    const int64_t now = int64_t(Backlog() + replies_);
    if (now != accounted_) hub_.queued.fetch_add(now - accounted_);
    accounted_ = now;
}

// Called again whenever the backlog or the replies shrink: a write done, or
// requests answered.
void Connection::Read() {
    if (reading_ || closed_ || peerDone_ || Backlog() >= kMaxBacklog || replies_ >= kMaxReplies) return;
    reading_ = true;
    const std::size_t room = std::min(rbuf_.size(), kMaxBacklog - Backlog());
    sock_.async_read_some(asio::buffer(rbuf_.data(), room), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
        self->reading_ = false;
        if (ec == asio::error::eof) {
            // The client has finished sending: answer what it sent, then close.
            self->peerDone_ = true;
            self->Drive();
            return;
        }
        if (ec) {
            self->Shut();
            return;
        }
        self->in_.append(self->rbuf_.data(), n);
        self->bytesIn_.fetch_add(n, std::memory_order_relaxed);
        self->Account();
        self->Drive();
        self->Read();
    });
}

void Connection::Shut() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

// Runs queued steps; when none are queued, turns received frames into
// steps. Consecutive sends go out in one write.
void Connection::Drive() {
    while (!busy_ && !closed_) {
        if (steps_.empty() && !Process()) {
            if (peerDone_) Shut();
            return;
        }
        if (steps_.empty()) continue;
        Step s = std::move(steps_.front());
        steps_.pop_front();
        if (s.kind == Step::Close) {
            if (hub_.opts.verbose) hub_.Log(fmt::format("m{} #{} closing on purpose", mod_.Index(), id_));
            Shut();
            return;
        }
        busy_ = true;
        auto self = shared_from_this();
        if (s.kind == Step::Pause) {
            timer_.expires_after(std::chrono::milliseconds(s.ms));
            timer_.async_wait([self](const boost::system::error_code &ec) {
                self->busy_ = false;
                if (!ec) self->Drive();
            });
            continue;
        }
        wbuf_ = std::move(s.bytes);
        while (!steps_.empty() && steps_.front().kind == Step::Send) {
            wbuf_ += steps_.front().bytes;
            steps_.pop_front();
        }
        asio::async_write(sock_, asio::buffer(wbuf_), [self](const boost::system::error_code &ec, std::size_t n) {
            self->busy_ = false;
            self->bytesOut_.fetch_add(n, std::memory_order_relaxed);
            self->replies_ -= self->wbuf_.size();
            self->wbuf_.clear();
            self->Account();
            if (ec) {
                self->Shut();
                return;
            }
            self->Drive();
            self->Read();
        });
    }
}

// Cuts the frames received so far into steps, stopping after a request
// whose steps include a pause or a close so that later requests wait
// their turn, and once the replies queued reach their bound. False when no
// complete frame is left.
bool Connection::Process() {
    bool any = false, blocked = false;
    while (!blocked && replies_ < kMaxReplies) {
        if (Backlog() == 0) break;
        const std::size_t len = uint8_t(in_[inPos_]);
        if (Backlog() < len + 1) break;
        const std::string_view content(in_.data() + inPos_ + 1, len);
        inPos_ += len + 1;
        any = true;
        if (len == 0) continue;  // zero-length frames are dropped
        blocked = Plan(content);
    }
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    } else if (inPos_ > kReadChunk) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    Account();
    return any || !steps_.empty();
}

// Queues the steps that answer one request; true when later requests must
// wait for them (a pause or a close among them).
bool Connection::Plan(std::string_view content) {
    const int m = mod_.Index();
    const bool verbose = hub_.opts.verbose;
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (verbose) hub_.Log(fmt::format("m{} #{} <- {}", m, id_, HexBytes(MakeFrame(content))));

    const FaultEffect effect = hub_.faults.Read(
        [&](const FaultTable::List &faults) { return EvaluateFaults(faults, m, content.substr(0, 4), faultMemory_); });
    if (effect.close) {
        steps_.push_back({Step::Close, {}, 0});
        return true;
    }
    if (effect.silent) {
        if (verbose) hub_.Log(fmt::format("m{} #{} -- swallowed", m, id_));
        return false;
    }
    std::optional<Bytes> reply = effect.error ? std::optional<Bytes>(mod_.CountedError(*effect.error))
                                              : mod_.Handle(content, upload_);
    if (!reply) return false;
    std::vector<Step> steps = ShapeReply(effect, std::move(*reply), faultMemory_);
    if (verbose) {
        std::string out;
        for (const Step &s : steps) out += s.bytes;
        hub_.Log(fmt::format("m{} #{} -> {}", m, id_, HexBytes(out)));
    }
    for (Step &s : steps) {
        if (s.kind == Step::Send) replies_ += s.bytes.size();
        // Back-to-back replies share one step (and so one write).
        if (s.kind == Step::Send && !steps_.empty() && steps_.back().kind == Step::Send)
            steps_.back().bytes += s.bytes;
        else
            steps_.push_back(std::move(s));
    }
    return effect.HoldsBackLater();
}

}  // namespace velkor::sim
