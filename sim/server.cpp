#include "simulator.h"

#include <atomic>
#include <deque>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <asio.hpp>
#include <fmt/format.h>

#include "control.h"

namespace velkor::sim {

using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Unprocessed request bytes held per connection before reading pauses; a
// client that floods requests is slowed by TCP instead of growing memory.
constexpr std::size_t kMaxBacklog = 64 * 1024;

std::string HexLine(std::string_view b) {
    std::string s;
    s.reserve(b.size() * 3);
    for (std::size_t i = 0; i < b.size(); ++i) fmt::format_to(std::back_inserter(s), "{}{:02X}", i ? " " : "", uint8_t(b[i]));
    return s;
}

}  // namespace

struct Step {
    enum Kind { Send, Pause, Close } kind;
    std::string bytes;
    uint32_t ms = 0;
};

class Connection;

struct Simulator::Impl {
    Simulator &owner;
    Options &opts;
    // Modules outlive the loops: connections report their end to them.
    std::array<std::unique_ptr<Module>, kModuleCount> modules;
    FaultTable faults;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::array<std::unique_ptr<asio::steady_timer>, kModuleCount> patternTimers;
    std::unique_ptr<tcp::acceptor> control;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> nextLoop{0};
    std::atomic<uint64_t> nextConn{0};
    std::atomic<uint64_t> open{0};
    std::mutex logMu;
    std::string listening;
    std::mutex stateMu;  // started/stopped against PatternChanged from other threads
    bool started = false, running = false, stopped = false;

    Impl(Simulator &o, Options &op) : owner(o), opts(op) {}

    asio::io_context &Loop0() { return *loops[0]; }
    asio::io_context &NextLoop() { return *loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

    void Log(const std::string &line) {
        if (opts.log) {
            opts.log(line);
            return;
        }
        // One call per line: the stdin reader prints control answers to the
        // same stream without this lock, and stdio only locks per call.
        std::lock_guard<std::mutex> lock(logMu);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    }

    void Accept(tcp::acceptor &acc, Module &mod);
    void AcceptControl();
    void ArmPattern(int index);
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Simulator::Impl &sim, Module &mod, tcp::socket sock, uint64_t id)
        : sim_(sim), mod_(mod), sock_(std::move(sock)), timer_(sock_.get_executor()), id_(id),
          rng_(sim.opts.seed ^ uint32_t(id * 2654435761u)) {}

    ~Connection() {
        if (!started_) return;  // the simulator stopped before it ran
        mod_.ConnectionClosed();
        sim_.open.fetch_sub(1);
        if (sim_.opts.verbose) sim_.Log(fmt::format("m{} #{} closed", mod_.Index(), id_));
    }

    void Start() {
        started_ = true;
        mod_.ConnectionOpened();
        sim_.open.fetch_add(1);
        asio::error_code ec;
        sock_.set_option(tcp::no_delay(true), ec);
        if (sim_.opts.verbose) {
            const auto peer = sock_.remote_endpoint(ec);
            sim_.Log(fmt::format("m{} #{} connected from {}:{}", mod_.Index(), id_,
                                 ec ? std::string("?") : peer.address().to_string(), ec ? 0 : peer.port()));
        }
        Read();
    }

private:
    std::size_t Backlog() const { return in_.size() - inPos_; }

    void Read() {
        if (reading_ || closed_ || peerDone_ || Backlog() >= kMaxBacklog) return;
        reading_ = true;
        sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](const asio::error_code &ec, std::size_t n) {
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
            self->Drive();
            self->Read();
        });
    }

    void Shut() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ec;
        timer_.cancel();
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

    // Runs queued steps; when none are queued, turns received frames into
    // steps. Consecutive sends go out in one write.
    void Drive() {
        while (!busy_ && !closed_) {
            if (steps_.empty() && !Process()) {
                if (peerDone_) Shut();
                return;
            }
            if (steps_.empty()) continue;
            Step s = std::move(steps_.front());
            steps_.pop_front();
            if (s.kind == Step::Close) {
                if (sim_.opts.verbose) sim_.Log(fmt::format("m{} #{} closing on purpose", mod_.Index(), id_));
                Shut();
                return;
            }
            busy_ = true;
            auto self = shared_from_this();
            if (s.kind == Step::Pause) {
                timer_.expires_after(std::chrono::milliseconds(s.ms));
                timer_.async_wait([self](const asio::error_code &ec) {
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
            asio::async_write(sock_, asio::buffer(wbuf_), [self](const asio::error_code &ec, std::size_t) {
                self->busy_ = false;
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
    // their turn. False when no complete frame is left.
    bool Process() {
        bool any = false, blocked = false;
        while (!blocked) {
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
        return any || !steps_.empty();
    }

    // Queues the steps that answer one request; true when they include a
    // pause or a close.
    bool Plan(std::string_view content) {
        const std::string_view code = content.substr(0, 4);
        const auto faults = sim_.faults.Get();
        const int m = mod_.Index();
        if (sim_.opts.verbose) sim_.Log(fmt::format("m{} #{} <- {}", m, id_, HexLine(MakeFrame(content))));

        const Fault *error = nullptr, *split = nullptr, *garbage = nullptr;
        bool silent = false, stale = false;
        uint32_t delay = 0, zeros = 0;
        for (std::size_t i = 0; i < faults->size(); ++i) {
            const Fault &f = (*faults)[i];
            if (!f.Matches(m, code)) continue;
            switch (f.kind) {
            case FaultKind::Close:
                // Keyed by the table entry, so that faults added or cleared
                // meanwhile leave the count of this one alone.
                if (++closeCounts_[f.serial] >= f.after) {
                    steps_.push_back({Step::Close, {}, 0});
                    return true;
                }
                break;
            case FaultKind::Silent: silent = true; break;
            case FaultKind::Error: if (!error) error = &f; break;
            case FaultKind::Delay:
                delay += f.ms + (f.jitter ? std::uniform_int_distribution<uint32_t>(0, f.jitter)(rng_) : 0);
                break;
            case FaultKind::Zeros: zeros += f.count; break;
            case FaultKind::Stale: stale = true; break;
            case FaultKind::Split: if (!split) split = &f; break;
            case FaultKind::Garbage: if (!garbage) garbage = &f; break;
            }
        }
        if (silent) {
            if (sim_.opts.verbose) sim_.Log(fmt::format("m{} #{} -- swallowed", m, id_));
            return false;
        }
        std::optional<Bytes> reply = error ? std::optional<Bytes>(mod_.CountedError(error->code)) : mod_.Handle(content, upload_);
        if (!reply) return false;
        if (garbage && reply->size() >= 5) reply->replace(1, 4, garbage->word);

        std::string out;
        if (stale && !lastReply_.empty()) out = lastReply_;
        out.append(zeros, '\0');
        out += *reply;
        lastReply_ = std::move(*reply);
        if (sim_.opts.verbose) sim_.Log(fmt::format("m{} #{} -> {}", m, id_, HexLine(out)));

        if (delay) steps_.push_back({Step::Pause, {}, delay});
        if (!split) {
            steps_.push_back({Step::Send, std::move(out), 0});
            return delay != 0;
        }
        for (std::size_t at = 0; at < out.size(); at += split->size) {
            if (at) steps_.push_back({Step::Pause, {}, split->pause});
            steps_.push_back({Step::Send, out.substr(at, split->size), 0});
        }
        return true;
    }

    Simulator::Impl &sim_;
    Module &mod_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    const uint64_t id_;
    std::minstd_rand rng_;
    std::array<char, kReadChunk> rbuf_;
    std::string in_;
    std::size_t inPos_ = 0;
    std::deque<Step> steps_;
    std::string wbuf_;
    bool started_ = false, reading_ = false, busy_ = false, closed_ = false, peerDone_ = false;
    UploadState upload_;
    std::string lastReply_;
    std::unordered_map<uint64_t, uint32_t> closeCounts_;
};

void Simulator::Impl::Accept(tcp::acceptor &acc, Module &mod) {
    acc.async_accept(NextLoop(), [this, &acc, &mod](const asio::error_code &ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) return;
        if (ec) {
            // Out of descriptors, for example: try again shortly rather than spin.
            Log(fmt::format("m{} accept failed: {}", mod.Index(), ec.message()));
            auto t = std::make_shared<asio::steady_timer>(Loop0(), std::chrono::milliseconds(50));
            t->async_wait([this, t, &acc, &mod](const asio::error_code &e) {
                if (!e) Accept(acc, mod);
            });
            return;
        }
        const uint64_t id = nextConn.fetch_add(1) + 1;
        auto ex = sock.get_executor();
        auto conn = std::make_shared<Connection>(*this, mod, std::move(sock), id);
        // Started on its own loop: all of a connection's handlers run there.
        asio::post(ex, [conn] { conn->Start(); });
        Accept(acc, mod);
    });
}


// A control session: one command per line, one answer line each.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(Simulator &sim, tcp::socket sock) : sim_(sim), sock_(std::move(sock)) {}
    void Start() { Next(); }

private:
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

    Simulator &sim_;
    tcp::socket sock_;
    std::string in_, out_;
};

void Simulator::Impl::AcceptControl() {
    control->async_accept(Loop0(), [this](const asio::error_code &ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !control->is_open()) return;
        if (!ec) std::make_shared<ControlSession>(owner, std::move(sock))->Start();
        AcceptControl();
    });
}

void Simulator::Impl::ArmPattern(int index) {
    auto &timer = patternTimers[index];
    if (!timer) timer = std::make_unique<asio::steady_timer>(Loop0());
    timer->cancel();
    const Snapshot s = modules[index]->Snap();
    if (s.mode == PatternMode::Static) return;
    timer->expires_after(std::chrono::milliseconds(std::max<uint32_t>(s.periodMs, 1)));
    timer->async_wait([this, index](const asio::error_code &ec) {
        if (ec) return;
        if (modules[index]->StepPattern()) ArmPattern(index);
    });
}

std::vector<int> ParseModules(const std::string &spec) {
    std::vector<int> out;
    auto number = [&](const std::string &s) {
        std::size_t used = 0;
        unsigned long v = 0;
        try {
            v = std::stoul(s, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        if (s.empty() || used != s.size() || s[0] == '-' || s[0] == '+')
            throw std::invalid_argument("'" + s + "' is not a module index (0-15) or port (51936-51951)");
        if (v < 16) return int(v);
        if (v >= kBasePort && v < kBasePort + kModuleCount) return int(v - kBasePort);
        throw std::invalid_argument("'" + s + "' is neither a module index 0-15 nor a port 51936-51951");
    };
    std::stringstream ss(spec);
    std::string item;
    std::array<bool, kModuleCount> seen{};
    while (std::getline(ss, item, ',')) {
        const auto dash = item.find('-');
        int a, b;
        if (dash == std::string::npos) a = b = number(item);
        else a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
        if (a > b) throw std::invalid_argument("range '" + item + "' runs backwards");
        for (int i = a; i <= b; ++i)
            if (!seen[i]) seen[i] = true, out.push_back(i);
    }
    if (out.empty()) throw std::invalid_argument("no modules given");
    return out;
}

Simulator::Simulator(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>(*this, opts_)) {
    if (opts_.modules.empty())
        for (int i = 0; i < kModuleCount; ++i) opts_.modules.push_back(i);
    if (opts_.threads < 1) opts_.threads = 1;
    asio::error_code ec;
    asio::ip::make_address(opts_.bind, ec);
    if (ec) throw std::invalid_argument("'" + opts_.bind + "' is not an IP address to listen on");
    for (int i : opts_.modules) {
        if (i < 0 || i >= kModuleCount) throw std::invalid_argument("module index out of range");
        impl_->modules[i] = std::make_unique<Module>(i);
    }
    for (const auto &f : opts_.faults) impl_->faults.Add(f);
    for (const auto &s : opts_.setups) {
        if (s.module < 0 || s.module >= kModuleCount || !impl_->modules[s.module])
            throw std::invalid_argument("setup for module " + std::to_string(s.module) + ", which is not served");
        Module &m = *impl_->modules[s.module];
        if (s.inputs)
            for (int p = 0; p < kPortCount; ++p) m.SetInputPort(p, (*s.inputs)[p]);
        if (s.pattern) m.SetPattern(*s.pattern, s.periodMs);
        if (s.ip || s.subnet || s.gateway) {
            const Snapshot cur = m.Snap();
            m.SetNetwork(s.ip.value_or(cur.ip), s.subnet.value_or(cur.subnet), s.gateway.value_or(cur.gateway));
        }
    }
}

Simulator::~Simulator() { Stop(); }

void Simulator::Start() {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.stateMu);
        if (d.started) throw std::logic_error("simulator already started");
        d.started = true;
    }
    for (int i = 0; i < opts_.threads; ++i) {
        d.loops.push_back(std::make_unique<asio::io_context>(1));
        d.work.push_back(asio::make_work_guard(*d.loops.back()));
    }
    asio::error_code ec;
    const auto addr = asio::ip::make_address(opts_.bind, ec);
    if (ec) throw std::system_error(ec, "bind address '" + opts_.bind + "'");
    auto listen = [&](uint16_t port, const asio::ip::address &a) {
        auto acc = std::make_unique<tcp::acceptor>(d.Loop0());
        const tcp::endpoint ep(a, port);
        asio::error_code e;
        acc->open(ep.protocol(), e);
#ifndef _WIN32
        // Restarts while old connections linger. Windows needs no such help,
        // and there the option would let a second server share the port.
        if (!e) acc->set_option(tcp::acceptor::reuse_address(true), e);
#endif
        if (!e) acc->bind(ep, e);
        if (!e) acc->listen(asio::socket_base::max_listen_connections, e);
        if (e) {
            acc.reset();  // before Stop destroys the loop it belongs to
            Stop();
            throw std::system_error(e, fmt::format("cannot listen on {}:{}", a.to_string(), port));
        }
        return acc;
    };
    for (int i : opts_.modules) {
        d.acceptors.push_back(listen(uint16_t(kBasePort + i), addr));
        d.Accept(*d.acceptors.back(), *d.modules[i]);
    }
    if (opts_.controlPort >= 0) {
        // Loopback only: the control interface has no login.
        d.control = listen(uint16_t(opts_.controlPort), asio::ip::address_v4::loopback());
        d.AcceptControl();
    }
    for (int i : opts_.modules) asio::post(d.Loop0(), [&d, i] { d.ArmPattern(i); });
    for (auto &loop : d.loops) d.threads.emplace_back([l = loop.get()] { l->run(); });
    {
        std::lock_guard<std::mutex> lock(d.stateMu);
        d.running = true;
    }

    // "listening on 127.0.0.1 ports 51936-51951", ranges joined by commas.
    std::string ports;
    for (std::size_t i = 0; i < opts_.modules.size();) {
        std::size_t j = i;
        while (j + 1 < opts_.modules.size() && opts_.modules[j + 1] == opts_.modules[j] + 1) ++j;
        if (!ports.empty()) ports += ',';
        ports += std::to_string(kBasePort + opts_.modules[i]);
        if (j > i) ports += "-" + std::to_string(kBasePort + opts_.modules[j]);
        i = j + 1;
    }
    d.listening = fmt::format("listening on {} ports {}", opts_.bind, ports);
    if (d.control) d.listening += fmt::format(" control 127.0.0.1:{}", d.control->local_endpoint().port());
}

void Simulator::Stop() {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.stateMu);
        if (!d.started || d.stopped) return;
        d.stopped = true;
    }
    // Listeners and timers are closed on their own loop; connections end
    // when their loops are destroyed below.
    if (!d.loops.empty() && !d.threads.empty()) {
        std::promise<void> closed;
        asio::post(d.Loop0(), [&] {
            asio::error_code ec;
            for (auto &a : d.acceptors) a->close(ec);
            if (d.control) d.control->close(ec);
            for (auto &t : d.patternTimers)
                if (t) t->cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    for (auto &w : d.work) w.reset();
    for (auto &l : d.loops) l->stop();
    for (auto &t : d.threads) t.join();
    d.threads.clear();
    d.acceptors.clear();
    d.control.reset();
    for (auto &t : d.patternTimers) t.reset();
    d.work.clear();
    d.loops.clear();  // destroys the connections still open
}

std::string Simulator::Control(const std::string &line) {
    return RunControl(*this, line);
}

void Simulator::PatternChanged(int index) {
    // The animation runs on the first loop; before Start it is armed there.
    std::lock_guard<std::mutex> lock(impl_->stateMu);
    if (impl_->running && !impl_->stopped)
        asio::post(impl_->Loop0(), [d = impl_.get(), index] { d->ArmPattern(index); });
}

Module &Simulator::At(int index) {
    if (index < 0 || index >= kModuleCount || !impl_->modules[index])
        throw std::out_of_range("module " + std::to_string(index) + " is not served");
    return *impl_->modules[index];
}

FaultTable &Simulator::Faults() { return impl_->faults; }

uint16_t Simulator::ControlPort() const {
    return impl_->control ? impl_->control->local_endpoint().port() : 0;
}

std::string Simulator::ListeningLine() const { return impl_->listening; }

uint64_t Simulator::ConnectionsOpen() const { return impl_->open.load(); }

}  // namespace velkor::sim
