// The simulator's loops, listeners and pattern timers; connections and
// control sessions live in connection.cpp and control_session.cpp.
#include "simulator.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "net.h"
#include <fmt/format.h>

#include "connection.h"
#include "control.h"
#include "control_session.h"

namespace velkor::sim {

using asio::ip::tcp;

// Shared state behind Simulator. The constructor builds the modules and the fault table; Start
// builds the loops, listeners, pattern timers and threads, and Stop destroys them. The acceptors,
// the control listener and the pattern timers all belong to the first loop, while accepted sockets
// are spread over every loop.
struct Simulator::Impl {
    Simulator &owner;
    Options &opts;
    // Modules outlive the loops: connections report their end to them.
    std::array<std::unique_ptr<Module>, kModuleCount> modules;
    FaultTable faults;
    // Declared after faults, so the fault table is already constructed when the hub is given a
    // reference to it; moving it above faults would hand the hub an unconstructed table.
    Hub hub{opts, faults};
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::array<std::unique_ptr<asio::steady_timer>, kModuleCount> patternTimers;
    std::unique_ptr<tcp::acceptor> control;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> nextLoop{0};
    std::atomic<uint64_t> nextConn{0};
    std::atomic<uint64_t> failedAccepts{0};
    std::string listening;
    std::mutex stateMu;  // started/stopped against PatternChanged from other threads
    bool started = false, running = false, stopped = false;

    Impl(Simulator &o, Options &op) : owner(o), opts(op) {}

    asio::io_context &Loop0() { return *loops[0]; }
    asio::io_context &NextLoop() { return *loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

    void Accept(tcp::acceptor &acc, Module &mod);
    void AcceptControl();
    // After a failed accept (out of descriptors, for example): logs it and
    // runs `again` shortly, rather than spinning on a listener that stays ready.
    template <class F>
    void AcceptLater(const std::string &who, const boost::system::error_code &ec, F again);
    void ArmPattern(int index);
};

template <class F>
void Simulator::Impl::AcceptLater(const std::string &who, const boost::system::error_code &ec, F again) {
    failedAccepts.fetch_add(1, std::memory_order_relaxed);
    hub.Log(fmt::format("{} accept failed: {}", who, ec.message()));
    // The timer is captured by its own handler, which keeps it alive until it fires or is
    // cancelled; a cancelled wait skips the retry.
    auto t = std::make_shared<asio::steady_timer>(Loop0(), std::chrono::milliseconds(50));
    t->async_wait([t, again](const boost::system::error_code &e) {
        if (!e) again();
    });
}

void Simulator::Impl::Accept(tcp::acceptor &acc, Module &mod) {
    // The socket is created on a round-robin loop rather than on the acceptor's first loop, so
    // each connection's reads and writes run on the loop it was given here.
    acc.async_accept(NextLoop(), [this, &acc, &mod](const boost::system::error_code &ec, tcp::socket sock) {
        // Stop closes the acceptor, which completes the pending accept with operation_aborted; the
        // is_open test also catches a completion already queued before the close. Returning
        // without re-arming ends the accept chain.
        if (ec == asio::error::operation_aborted || !acc.is_open()) return;
        if (ec) {
            AcceptLater(fmt::format("m{}", mod.Index()), ec, [this, &acc, &mod] { Accept(acc, mod); });
            return;
        }
        const uint64_t id = nextConn.fetch_add(1) + 1;
        auto ex = sock.get_executor();
        auto conn = std::make_shared<Connection>(hub, mod, std::move(sock), id);
        // Started on its own loop: all of a connection's handlers run there.
        asio::post(ex, [conn] { conn->Start(); });
        Accept(acc, mod);
    });
}


void Simulator::Impl::AcceptControl() {
    control->async_accept(Loop0(), [this](const boost::system::error_code &ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !control->is_open()) return;
        if (ec) {
            AcceptLater("control", ec, [this] { AcceptControl(); });
            return;
        }
        StartControlSession(owner, std::move(sock));
        AcceptControl();
    });
}

void Simulator::Impl::ArmPattern(int index) {
    auto &timer = patternTimers[index];
    if (!timer) timer = std::make_unique<asio::steady_timer>(Loop0());
    // Cancelling first means a re-arm after a pattern change replaces the pending step instead of
    // starting a second chain; the cancelled handler sees an error and returns.
    timer->cancel();
    const Snapshot s = modules[index]->Snap();
    if (s.mode == PatternMode::Static) return;
    // A period of 0 is clamped to 1 ms, so steps never run back to back with no delay.
    timer->expires_after(std::chrono::milliseconds(std::max<uint32_t>(s.periodMs, 1)));
    timer->async_wait([this, index](const boost::system::error_code &ec) {
        if (ec) return;
        // The chain goes on only while StepPattern reports true; after false the animation waits
        // for the next arming.
        if (modules[index]->StepPattern()) ArmPattern(index);
    });
}

// opts_ is declared before impl_, so it is constructed first and Impl holds a reference to it; the
// changes the body makes to opts_ below are therefore seen by Impl.
Simulator::Simulator(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>(*this, opts_)) {
    if (opts_.modules.empty())
        for (int i = 0; i < kModuleCount; ++i) opts_.modules.push_back(i);
    if (opts_.threads < 1) opts_.threads = 1;
    boost::system::error_code ec;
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
        if (s.inputs) m.SetPowerOnInputs(*s.inputs);
        if (s.pattern) m.SetPattern(*s.pattern, s.periodMs);
        if (s.ip || s.subnet || s.gateway) {
            const Snapshot cur = m.Snap();
            // Any of ip, subnet or gateway left unset keeps the module's current value, so a setup
            // giving only a gateway changes nothing else.
            m.SetNetwork(s.ip.value_or(cur.ip), s.subnet.value_or(cur.subnet), s.gateway.value_or(cur.gateway));
        }
        // Records the state after this setup as the power-on state that Reset later returns the
        // module to.
        m.KeepAsPowerOn();
    }
    if (!opts_.controlHost.empty()) {
        asio::ip::make_address(opts_.controlHost, ec);
        if (ec) throw std::invalid_argument("'" + opts_.controlHost + "' is not an IP address for the control port");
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
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(opts_.bind, ec);
    if (ec) throw std::system_error(ec, "bind address '" + opts_.bind + "'");
    // Opens, binds and listens on one endpoint, each step reporting through e so the first failure
    // skips the rest. On failure Stop tears down what is built so far; with no thread running yet,
    // it skips its closing step and only destroys the loops.
    auto listen = [&](uint16_t port, const asio::ip::address &a) {
        auto acc = std::make_unique<tcp::acceptor>(d.Loop0());
        const tcp::endpoint ep(a, port);
        boost::system::error_code e;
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
        // On the modules' address unless told otherwise: simulators side by
        // side on 127.x.y.z addresses, or in their own network namespaces,
        // each have their own.
        const auto caddr = opts_.controlHost.empty() ? addr : asio::ip::make_address(opts_.controlHost);
        // A control port of 0 binds any free port; ControlPort and the listening line read the
        // chosen one back from the acceptor.
        d.control = listen(uint16_t(opts_.controlPort), caddr);
        d.AcceptControl();
    }
    for (int i : opts_.modules) asio::post(d.Loop0(), [&d, i] { d.ArmPattern(i); });
    for (auto &loop : d.loops) d.threads.emplace_back([l = loop.get()] { l->run(); });
    {
        std::lock_guard<std::mutex> lock(d.stateMu);
        d.running = true;
    }

    // "listening on 127.0.0.1 ports FIRST-LAST", ranges joined by commas.
    std::string ports;
    // Groups runs of consecutive indices: modules {0,1,2,5} print kBasePort to kBasePort+2, then
    // kBasePort+5 after a comma. Only neighbours in list order that rise by one are merged, so
    // {2,1} prints two single ports.
    for (std::size_t i = 0; i < opts_.modules.size();) {
        std::size_t j = i;
        while (j + 1 < opts_.modules.size() && opts_.modules[j + 1] == opts_.modules[j] + 1) ++j;
        if (!ports.empty()) ports += ',';
        ports += std::to_string(kBasePort + opts_.modules[i]);
        if (j > i) ports += "-" + std::to_string(kBasePort + opts_.modules[j]);
        i = j + 1;
    }
    d.listening = fmt::format("listening on {} ports {}", opts_.bind, ports);
    if (d.control) {
        const auto ep = d.control->local_endpoint();
        const std::string host = ep.address().to_string();
        d.listening += fmt::format(ep.address().is_v6() ? " control [{}]:{}" : " control {}:{}", host, ep.port());
    }
}

void Simulator::Stop() {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.stateMu);
        // Never started or already stopped: nothing to do, which lets the destructor call it after
        // an explicit Stop.
        if (!d.started || d.stopped) return;
        d.stopped = true;
    }
    // Listeners and timers are closed on their own loop; connections end
    // when their loops are destroyed below.
    if (!d.loops.empty() && !d.threads.empty()) {
        // Closing runs on the first loop, which the acceptors and timers belong to, and the
        // promise makes sure they are closed before the loops stop. The post happens only when
        // threads exist, since otherwise nothing would run it and the wait would never return.
        std::promise<void> closed;
        asio::post(d.Loop0(), [&] {
            boost::system::error_code ec;
            for (auto &a : d.acceptors) a->close(ec);
            if (d.control) d.control->close(ec);
            for (auto &t : d.patternTimers)
                if (t) t->cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    // Work guards go first so a loop with no queued work may return; stop makes each run() return
    // even with work left, and the joins wait for that.
    for (auto &w : d.work) w.reset();
    for (auto &l : d.loops) l->stop();
    for (auto &t : d.threads) t.join();
    d.threads.clear();
    // Acceptors and timers are destroyed only after the threads are joined, so no handler runs
    // while they go away, and before the loops they were created on.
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
    // Checked under the same mutex Stop uses to set stopped, so nothing is posted to a loop that
    // Stop is about to destroy.
    if (impl_->running && !impl_->stopped)
        asio::post(impl_->Loop0(), [d = impl_.get(), index] { d->ArmPattern(index); });
}

void Simulator::Reset(std::optional<int> module) {
    std::vector<int> targets = module ? std::vector<int>{*module} : opts_.modules;
    for (int k : targets) {
        At(k).Reset();
        PatternChanged(k);
    }
    FaultTable &faults = impl_->faults;
    if (module) faults.ClearModule(*module);
    else faults.Clear();
    // Puts back the faults given at start-up: all of them after a full reset, otherwise only those
    // whose module matches.
    for (const auto &f : opts_.faults)
        if (!module || f.module == *module) faults.Add(f);
}

uint64_t Simulator::FailedAccepts() const { return impl_->failedAccepts.load(); }

void Simulator::After(uint32_t ms, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(impl_->stateMu);
    if (!impl_->running || impl_->stopped) return;
    asio::post(impl_->Loop0(), [d = impl_.get(), ms, fn = std::move(fn)] {
        // The timer is made inside the posted task, so it is created on the first loop's thread;
        // its handler's shared pointer keeps it alive, and fn is skipped when the wait is
        // cancelled or the loop is destroyed first.
        auto t = std::make_shared<asio::steady_timer>(d->Loop0(), std::chrono::milliseconds(ms));
        t->async_wait([t, fn](const boost::system::error_code &ec) {
            if (!ec) fn();
        });
    });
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

uint64_t Simulator::ConnectionsOpen() const { return impl_->hub.open.load(); }

std::vector<ConnectionView> Simulator::Connections() const { return impl_->hub.Connections(); }

// The shared counter is signed; a negative total reads as 0 rather than wrapping to a huge
// unsigned value.
uint64_t Simulator::QueuedBytes() const { return uint64_t(std::max<int64_t>(impl_->hub.queued.load(), 0)); }

}  // namespace velkor::sim
