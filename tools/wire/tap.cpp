/*
 * Relays each TCP connection accepted on the listener for port index i to the host on kBasePort+i,
 * copying bytes unchanged while feeding each direction to a Conversation that splits and matches
 * frames; frames and events are printed as text lines or JSON objects, and can be written to a
 * capture file. The constructor resolves the host and binds the listeners, and Run or Start drives
 * the single io_context on which every accept, connect, read and write handler runs. Each
 * connection is a Link, held in the links map by id and by its own pending handlers, and Finish is
 * its one way out. The summary counters and the open count are shared with other threads under a
 * mutex, while the links and ready maps are touched only from io handlers. Prepare lets a client
 * in the same process have the module side connected before that client connects to the tap.
 */
#include "tap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_dump.h"
#include "pcap.h"
#include "velkor_protocol.h"

// Boost.Asio, as in the panel's web server: one program links one Asio.
namespace asio = boost::asio;

namespace velkor::wire {

using asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

// Converts an Asio endpoint into the capture writer's Endpoint. IPv4 goes through Endpoint::V4
// with the address as an integer from to_uint; IPv6 copies the 16 address bytes and sets the port
// separately.
Endpoint ToEndpoint(const tcp::endpoint &e) {
    Endpoint out;
    const auto a = e.address();
    if (a.is_v4()) {
        out = Endpoint::V4(a.to_v4().to_uint(), e.port());
    } else {
        out.v6 = true;
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.addr);
        out.port = e.port();
    }
    return out;
}

std::string EndpointText(const tcp::endpoint &e) {
    return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                               : fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Collapses runs of port indices into ranges offset by kBasePort. Only neighbours that increase by
// exactly one join a run, so an unsorted list gives more pieces. Example with B for kBasePort:
// {0,1,2,5} gives "B-B+2,B+5".
std::string PortsText(const std::vector<int> &ports) {
    // "FIRST-LAST", "FIRST", "FIRST,FIRST+4"
    std::string s;
    for (std::size_t i = 0; i < ports.size();) {
        std::size_t j = i;
        while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
        if (!s.empty()) s += ",";
        s += j == i ? fmt::format("{}", kBasePort + ports[i]) : fmt::format("{}-{}", kBasePort + ports[i], kBasePort + ports[j]);
        i = j + 1;
    }
    return s;
}

// Names the kind for the JSON "kind" field; the empty string after the switch is returned only for
// a value outside the four listed kinds.
const char *KindName(const Frame &f) {
    switch (f.kind) {
    case Frame::Kind::Request: return "request";
    case Frame::Kind::Reply: return "reply";
    case Frame::Kind::Empty: return "empty";
    case Frame::Kind::Stray: return "stray";
    }
    return "";
}

}  // namespace

// Whole seconds go through gmtime, and the sub-second part comes from the epoch count in
// microseconds. A digits of 3 prints milliseconds by dividing by 1000, and any other value prints
// six digits. Example: 125437 µs past the second gives ".125" with 3 and ".125437" otherwise.
std::string UtcText(Clock::time_point t, int digits) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    // These are reentrant conversions; the Windows one takes its arguments in the opposite order.
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
    const auto fraction = digits == 3 ? us / 1000 : us;
    // The nested {:0{}} takes its width from the last argument, so the fraction is zero-padded to
    // 3 or 6 places.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, digits == 3 ? 3 : 6);
}

// Uses the same split as UtcText, but in local time and always to milliseconds.
std::string ClockText(Clock::time_point t) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string FrameLine(const Frame &f, uint64_t conn) {
    const char *arrow = f.dir == Direction::ToModule ? ">" : "<";
    std::string s;
    if (f.kind == Frame::Kind::Stray)
        s = fmt::format("#{} {} ?? {:>4}  {}", conn, arrow, f.raw.size(), f.summary);
    else
        s = fmt::format("#{} {} {:<4} {:>4}  {}", conn, arrow, f.word, f.Length(), f.summary);
    if (f.kind == Frame::Kind::Reply && f.answers)
        s += fmt::format("  [{} {:.1f} ms]", *f.answers, *f.rttMs);
    if (f.kind == Frame::Kind::Request && f.unanswered)
        s += fmt::format("  !! {} earlier request{} still unanswered", f.unanswered, f.unanswered == 1 ? "" : "s");
    if (f.moduleCode)
        s += fmt::format("  !! \"{}\" {} ({})", protocol::kError, *f.moduleCode, protocol::ModuleCodeMeaning(*f.moduleCode));
    if (f.kind == Frame::Kind::Stray) s += "  !! not a frame";
    for (const auto &p : f.problems) s += "  !! malformed: " + p;
    for (const auto &w : f.warnings) s += "  !! " + w;
    return s;
}

// Holds the state shared by all links: the options, the io context, the acceptors with one retry
// timer each, the resolved upstream addresses, the capture writer and the summary.
struct Tap::Impl {
    // After a failed accept (out of file descriptors, say), the next try
    // waits this long: the listener stays ready, and trying at once spins.
    static constexpr int kAcceptRetryMs = 50;

    TapOptions opt;
    // Concurrency hint 1: the context is run by one thread, which is either Run's caller or
    // Start's thread.
    asio::io_context io{1};
    std::vector<tcp::acceptor> acceptors;
    std::vector<std::unique_ptr<asio::steady_timer>> acceptRetry;  // one per acceptor
    // Set by the first failed accept, so that the note is printed only once while the flag stays
    // set.
    bool acceptFailedNoted = false;
    std::vector<tcp::endpoint> upstream;  // the host's addresses, port 0
    std::string listenAddress;
    std::unique_ptr<PcapWriter> pcap;
    std::unique_ptr<asio::signal_set> signals;
    std::thread thread;
    // Set by StopAll. Accept handlers, retry timers and Prepare's posted work check it, so that
    // nothing new starts after stopping.
    std::atomic<bool> stopped{false};

    mutable std::mutex mu;  // summary and the count of open links
    std::condition_variable idleCv;
    TapSummary sum;
    // Counts links that exist and have not finished, including prepared links still waiting for a
    // client; WaitIdle waits for it to reach zero.
    std::size_t open = 0;
    // Ids start at 1, so an id of 0 names no link.
    uint64_t nextId = 1;

    struct Link;
    // Holds each link until Finish erases it; the link's pending handlers hold further references.
    std::map<uint64_t, std::shared_ptr<Link>> links;
    // Prepare(): module connections made before their client came, by port index.
    std::map<int, std::deque<std::shared_ptr<Link>>> ready;

    void Print(const std::string &line) {
        if (opt.print) opt.print(line);
    }
    void Flush() {
        if (opt.flush) opt.flush();
    }
    void Note(const std::string &text) {
        if (opt.note)
            opt.note(text);
        else
            fmt::print(stderr, "tap: {}\n", text);
    }
    // Emits one event, either as "time #conn text" or as a JSON object. In JSON, the extra keys
    // are merged after event, time and conn, and "text" is set last, so it always carries the text
    // argument. Flush follows every event.
    void Event(Clock::time_point t, uint64_t conn, const char *event, const std::string &text, json extra = {}) {
        if (opt.json) {
            json j = {{"event", event}, {"time", UtcText(t)}, {"conn", conn}};
            if (!extra.is_null()) j.update(extra);
            j["text"] = text;
            Print(tools::Dump(j));
        } else {
            Print(fmt::format("{} #{} {}", ClockText(t), conn, text));
        }
        Flush();
    }
    std::shared_ptr<Link> NewLink(int portIndex);
    void Frames(uint64_t conn, const std::vector<Frame> &frames);
    void Accept(std::size_t i);
    void AcceptLater(std::size_t i, const boost::system::error_code &ec);
    void StopAll();
};

// One relayed connection: the client's socket and the module's, a pump each way.
struct Tap::Impl::Link : std::enable_shared_from_this<Link> {
    Impl &tap;
    uint64_t id;
    int portIndex;
    tcp::socket client, module;
    Conversation conv;
    std::size_t remembered = 0, held = 0;  // conv's, as last counted in the summary
    // Each direction has its own buffer, and it is not read into again until the write of its
    // previous contents has completed.
    std::array<char, 65536> toModuleBuf{}, toClientBuf{};
    // clientDone and moduleDone record half-closes. closed makes every later handler return.
    // pcapOpen says whether Finish must close the capture connection.
    bool clientDone = false, moduleDone = false, closed = false, pcapOpen = false;

    Link(Impl &t, uint64_t id, int portIndex)
        : tap(t), id(id), portIndex(portIndex), client(t.io), module(t.io), conv(t.opt.timeoutMs) {}

    // From is the socket the bytes of direction d are read from, and To is the one they are
    // written to: ToModule reads from the client and writes to the module.
    tcp::socket &From(Direction d) { return d == Direction::ToModule ? client : module; }
    tcp::socket &To(Direction d) { return d == Direction::ToModule ? module : client; }
    std::array<char, 65536> &Buf(Direction d) { return d == Direction::ToModule ? toModuleBuf : toClientBuf; }
    static const char *Who(Direction d) { return d == Direction::ToModule ? "client" : "module"; }

    // Takes every resolved address of the host and gives each this link's port,
    // kBasePort+portIndex; async_connect tries them in order until one connects.
    std::vector<tcp::endpoint> ModuleEndpoints() const {
        std::vector<tcp::endpoint> eps = tap.upstream;
        for (auto &e : eps) e.port(uint16_t(kBasePort + portIndex));
        return eps;
    }

    // The then text is appended right after the reason, for example "; resetting the client's
    // connection".
    void ReportUnreachable(const std::string &why, const std::string &then) {
        tap.Event(Clock::now(), id, "connect_failed",
                  fmt::format("cannot reach {} port {}: {}{}", tap.opt.host, kBasePort + portIndex, why, then),
                  {{"error", why}});
    }

    // A client accepted: the module's side next.
    void Connect() {
        // Capturing shared_from_this keeps the link alive until the handler runs, even after
        // Finish has erased it from the map.
        asio::async_connect(module, ModuleEndpoints(),
                            [self = shared_from_this()](const boost::system::error_code &ec, const tcp::endpoint &) {
                                self->Connected(ec);
                            });
    }

    void Connected(const boost::system::error_code &ec) {
        // Finish may already have run, for example from StopAll, and closed the module socket;
        // then nothing more is done.
        if (closed) return;
        if (ec) {
            // An aborted connect comes from closing the socket, and whoever closed it has already
            // handled that, so it is not reported.
            if (ec != asio::error::operation_aborted)
                ReportUnreachable(ec.message(), "; resetting the client's connection");
            // The client that was already accepted gets a reset rather than a clean close.
            Abort(client);
            Finish();
            return;
        }
        Relay();
    }

    // Prepare(): the module's side first; the client comes once it is there.
    void Preconnect(const std::function<void(bool)> &done) {
        // On success the link waits in the ready queue for its port index until Accept hands it
        // the next client. done passes the outcome to the caller waiting in Prepare.
        asio::async_connect(module, ModuleEndpoints(),
                            [self = shared_from_this(), done](const boost::system::error_code &ec, const tcp::endpoint &) {
                                if (self->closed) return;  // abandoned: Prepare() reported it
                                if (ec) {
                                    self->ReportUnreachable(ec.message(), "");
                                    self->Finish();
                                    done(false);
                                    return;
                                }
                                // A link in ready has no client yet, so nothing reads the module
                                // socket until Relay runs.
                                self->tap.ready[self->portIndex].push_back(self);
                                done(true);
                            });
    }

    // Both sockets connected: the relay starts.
    void Relay() {
        // no_delay turns off Nagle's algorithm, so small frames are forwarded at once instead of
        // being held to be coalesced.
        const auto now = Clock::now();
        boost::system::error_code ignored;
        module.set_option(tcp::no_delay(true), ignored);
        client.set_option(tcp::no_delay(true), ignored);
        // Errors are ignored here; these endpoints are used only for the capture header and the
        // log.
        const auto from = client.remote_endpoint(ignored);
        const auto to = module.remote_endpoint(ignored);
        // The capture connection is opened before any Data call for this id, and pcapOpen lets
        // Finish close only a capture that was opened.
        if (tap.pcap) {
            tap.pcap->Open(id, ToEndpoint(from), ToEndpoint(to), now);
            pcapOpen = true;
        }
        tap.Event(now, id, "connect", fmt::format("{} -> {} (module {})", EndpointText(from), EndpointText(to), portIndex),
                  {{"client", EndpointText(from)}, {"module", EndpointText(to)}, {"port_index", portIndex}});
        // Both directions are pumped at once, and each runs its own read-then-write loop until an
        // error or the end of the stream.
        Pump(Direction::ToModule);
        Pump(Direction::ToClient);
    }

    // Reads up to 64 KiB from the sending socket; Read then continues the loop.
    void Pump(Direction d) {
        auto &buf = Buf(d);
        From(d).async_read_some(asio::buffer(buf), [self = shared_from_this(), d](const boost::system::error_code &ec, std::size_t n) {
            self->Read(d, ec, n);
        });
    }

    // What conv holds, into the summary's counts.
    void Account() {
        // remembered and held are this link's last contribution, so the totals are corrected by
        // the difference. Example: a total of 10, with this link counted at 3 and now holding 5,
        // becomes 12. The peaks compare values of a single connection, not totals.
        const std::size_t r = conv.Remembered(), h = conv.HeldBytes();
        std::lock_guard<std::mutex> lock(tap.mu);
        tap.sum.remembered = tap.sum.remembered - remembered + r;
        tap.sum.heldBytes = tap.sum.heldBytes - held + h;
        tap.sum.peakRemembered = std::max(tap.sum.peakRemembered, r);
        tap.sum.peakHeldBytes = std::max(tap.sum.peakHeldBytes, h);
        remembered = r;
        held = h;
    }

    // Every batch of decoded frames, even an empty one, first refreshes this link's share of the
    // held counts and then goes to Frames for counting and output.
    void Decoded(const std::vector<Frame> &frames) {
        Account();
        tap.Frames(id, frames);
    }

    // Data is captured, decoded and written on. End of stream is passed on as a half-close. Any
    // other error is treated as the sender breaking the link.
    void Read(Direction d, const boost::system::error_code &ec, std::size_t n) {
        if (closed) return;
        const auto now = Clock::now();
        if (!ec) {
            // The buffer stays valid because the next read cannot start before the async_write
            // below completes.
            const std::string_view bytes(Buf(d).data(), n);
            if (tap.pcap) tap.pcap->Data(id, d, bytes, now);
            Decoded(conv.Feed(d, bytes, now));
            // The bytes go on unchanged; the next read waits until they are written.
            asio::async_write(To(d), asio::buffer(Buf(d).data(), n),
                              [self = shared_from_this(), d](const boost::system::error_code &wec, std::size_t) {
                                  if (self->closed) return;
                                  if (wec) {
                                      // A failed write means the receiving side broke, so Broken
                                      // is given the opposite direction: it blames that side and
                                      // aborts the socket this data came from.
                                      self->Broken(d == Direction::ToModule ? Direction::ToClient : Direction::ToModule, wec);
                                      return;
                                  }
                                  self->Pump(d);
                              });
            return;
        }
        // Aborted reads come from closing the socket and carry nothing to decode.
        if (ec == asio::error::operation_aborted) return;
        // Lets conv end that direction and report what it yields, whether the end was clean or
        // not.
        Decoded(conv.End(d, now));
        if (ec == asio::error::eof) {
            // A half-close: passed on, and the other direction goes on.
            if (tap.pcap) tap.pcap->Fin(id, d, now);
            boost::system::error_code ignored;
            // Only the sending half of the other socket is shut, so data still flowing the other
            // way keeps being relayed.
            To(d).shutdown(tcp::socket::shutdown_send, ignored);
            (d == Direction::ToModule ? clientDone : moduleDone) = true;
            const bool both = clientDone && moduleDone;
            tap.Event(now, id, "fin",
                      both ? fmt::format("{} closed its side too", Who(d))
                           : fmt::format("{} closed its side (half-closed; {} outstanding)", Who(d), conv.Outstanding()),
                      {{"from", Who(d)}});
            // The link is done only after both directions have half-closed.
            if (both) Finish();
            return;
        }
        Broken(d, ec);
    }

    // The sender of d reset the connection or failed: passed on as a reset.
    void Broken(Direction d, const boost::system::error_code &ec) {
        // Counts a reset for any failure, not only for connection_reset; the event text tells the
        // two cases apart.
        if (closed) return;
        const auto now = Clock::now();
        Decoded(conv.End(d, now));
        if (tap.pcap) tap.pcap->Reset(id, d, now);
        {
            std::lock_guard<std::mutex> lock(tap.mu);
            ++tap.sum.resets;
        }
        const bool reset = ec == asio::error::connection_reset;
        tap.Event(now, id, "reset",
                  fmt::format("!! {} {} ({} request{} unanswered)", Who(d),
                              reset ? "reset the connection" : "failed: " + ec.message(), conv.Outstanding(),
                              conv.Outstanding() == 1 ? "" : "s"),
                  {{"from", Who(d)}, {"error", ec.message()}});
        // To(d) is the socket opposite the sender, and it gets a reset as well.
        Abort(To(d));
        Finish();
    }

    // Closes with a reset (no linger), so the other side sees what this one saw.
    static void Abort(tcp::socket &s) {
        boost::system::error_code ignored;
        // Turning linger on with a zero time makes close send a TCP reset instead of a FIN.
        if (!s.is_open()) return;
        s.set_option(asio::socket_base::linger(true, 0), ignored);
        s.close(ignored);
    }

    // closed is set first, so any handler that runs later returns at once, including handlers
    // completing with operation_aborted from these closes. A second call does nothing.
    void Finish() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        client.close(ignored);
        module.close(ignored);
        if (pcapOpen) tap.pcap->Close(id);
        // What it remembered goes now, not when the last handler lets go.
        conv.Clear();
        Account();
        tap.Event(Clock::now(), id, "closed", "closed");
        // keep holds a reference, so erasing the map entry, which may be the last owner, does not
        // destroy the link while this function still runs.
        auto keep = shared_from_this();
        tap.links.erase(id);
        // A prepared link that never got its client is taken out of its queue, so Accept cannot
        // hand a client a closed link.
        auto q = tap.ready.find(portIndex);
        if (q != tap.ready.end()) {
            auto &links = q->second;
            links.erase(std::remove(links.begin(), links.end(), keep), links.end());
        }
        // open drops last and under mu, so WaitIdle wakes only after the rest of this link has
        // been torn down.
        std::lock_guard<std::mutex> lock(tap.mu);
        --tap.open;
        tap.idleCv.notify_all();
    }
};

// The id and the counters are updated under mu because Summary and WaitIdle read them from other
// threads. The links map takes no lock because only io handlers touch it.
std::shared_ptr<Tap::Impl::Link> Tap::Impl::NewLink(int portIndex) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mu);
        id = nextId++;
        ++open;
        ++sum.connections;
    }
    auto link = std::make_shared<Link>(*this, id, portIndex);
    links[id] = link;
    return link;
}

// Updates the summary for each frame under the lock, then prints the frame as a text line or a
// JSON object; one Flush follows the whole batch.
void Tap::Impl::Frames(uint64_t conn, const std::vector<Frame> &frames) {
    for (const Frame &f : frames) {
        {
            std::lock_guard<std::mutex> lock(mu);
            ++sum.frames;
            if (f.kind == Frame::Kind::Request) ++sum.requests;
            if (f.kind == Frame::Kind::Reply) ++sum.replies;
            if (f.moduleCode) ++sum.errorReplies;
            if (f.Malformed()) ++sum.malformed;
            // A reply counted as unmatched is not also counted as unexpected. Otherwise, warnings,
            // or a reply that answers no request, make a frame unexpected.
            if (f.unmatched)
                ++sum.unmatched;
            else if (!f.warnings.empty() || (f.kind == Frame::Kind::Reply && !f.answers))
                ++sum.unexpected;
            // slowestMs starts at -1, so the first reply with a round-trip time always becomes the
            // slowest.
            if (f.rttMs && *f.rttMs > sum.slowestMs) {
                sum.slowestMs = *f.rttMs;
                sum.slowest = fmt::format("{} on #{}", *f.answers, conn);
            }
        }
        if (!opt.json) {
            Print(ClockText(f.time) + " " + FrameLine(f, conn));
            continue;
        }
        json fields = json::object();
        // The fields become one object keyed by name; if a name repeats, the last value is kept.
        for (const auto &fl : f.fields) fields[fl.name] = fl.value;
        // "dir" follows only the direction: everything toward the module is "request" and
        // everything back is "reply", whatever the kind.
        json j = {{"event", "frame"},      {"time", UtcText(f.time)}, {"conn", conn},
                  {"dir", f.dir == Direction::ToModule ? "request" : "reply"},
                  {"kind", KindName(f)},   {"word", f.word},          {"length", f.Length()},
                  {"hex", Hex(f.raw)},     {"summary", f.summary},    {"fields", fields},
                  {"problems", f.problems}, {"warnings", f.warnings}};
        // Request keys and reply keys are added only for those kinds, and missing optional values
        // become JSON null rather than being left out.
        if (f.kind == Frame::Kind::Request) {
            j["expects_reply"] = f.expectsReply;
            j["unanswered"] = f.unanswered;
        }
        if (f.kind == Frame::Kind::Reply) {
            j["answers"] = f.answers ? json(*f.answers) : json(nullptr);
            j["rtt_ms"] = f.rttMs ? json(*f.rttMs) : json(nullptr);
            j["late"] = f.late;
            j["module_code"] = f.moduleCode ? json(*f.moduleCode) : json(nullptr);
            j["unmatched"] = f.unmatched;
            j["module_meaning"] = f.moduleCode ? json(protocol::ModuleCodeMeaning(*f.moduleCode)) : json(nullptr);
        }
        Print(tools::Dump(j));
    }
    Flush();
}

// Each completion starts the next accept on the same acceptor. One accept stays pending per
// listener until stopping, or until a failure hands over to the retry timer.
void Tap::Impl::Accept(std::size_t i) {
    acceptors[i].async_accept([this, i](const boost::system::error_code &ec, tcp::socket s) {
        // operation_aborted comes from StopAll closing the acceptor; the stopped check also
        // catches a connection that completed just before.
        if (ec == asio::error::operation_aborted || stopped) return;
        if (ec) {
            AcceptLater(i, ec);
            return;
        }
        const int portIndex = opt.ports[i];
        auto q = ready.find(portIndex);
        // A prepared link for this port index takes the client, first in first out; otherwise a
        // new link connects to the module after the accept.
        if (q != ready.end() && !q->second.empty()) {
            // Its module connection is there already (Prepare).
            auto link = q->second.front();
            q->second.pop_front();
            link->client = std::move(s);
            // Relay is called instead of Connect because this link's module socket is already
            // connected.
            link->Relay();
        } else {
            auto link = NewLink(portIndex);
            link->client = std::move(s);
            link->Connect();
        }
        Accept(i);
    });
}

// Counts the failure, notes it once, and retries this acceptor after kAcceptRetryMs through its
// own timer.
void Tap::Impl::AcceptLater(std::size_t i, const boost::system::error_code &ec) {
    {
        std::lock_guard<std::mutex> lock(mu);
        ++sum.failedAccepts;
    }
    // Once: at the limit it may fail again with every connection that ends.
    if (!acceptFailedNoted) {
        acceptFailedNoted = true;
        boost::system::error_code ignored;
        Note(fmt::format("cannot accept connections on {}: {}; trying again every {} ms while it fails (waiting "
                         "clients are relayed once it can; the summary counts the failed accepts)",
                         EndpointText(acceptors[i].local_endpoint(ignored)), ec.message(), kAcceptRetryMs));
    }
    auto &timer = *acceptRetry[i];
    timer.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
    // StopAll cancels the timer; the stopped check covers a timer that had already fired.
    timer.async_wait([this, i](const boost::system::error_code &e) {
        if (!e && !stopped) Accept(i);
    });
}

// Runs on the io thread, posted by Stop or called from the signal handler. It closes the
// acceptors, cancels the timers and the signal wait, and finishes every link, so that each pending
// handler completes as aborted and io.run can return.
void Tap::Impl::StopAll() {
    stopped = true;
    boost::system::error_code ignored;
    for (auto &a : acceptors) a.close(ignored);
    for (auto &t : acceptRetry) t->cancel();
    if (signals) signals->cancel(ignored);
    // Iterates over a copy because Finish erases each link from links.
    auto all = links;
    for (auto &[id, l] : all) l->Finish();
}

// On a throw, impl_ and the acceptors in it are destroyed along with the partly built Tap.
Tap::Tap(TapOptions options) : impl_(std::make_unique<Impl>()) {
    Impl &d = *impl_;
    d.opt = std::move(options);
    if (d.opt.ports.empty()) throw std::runtime_error("no port index given");

    tcp::resolver resolver(d.io);
    boost::system::error_code ec;
    // Service "0" gives the host's addresses with port 0; each link sets its own port later.
    const auto results = resolver.resolve(d.opt.host, "0", ec);
    if (ec || results.empty()) throw std::runtime_error(fmt::format("cannot resolve {}: {}", d.opt.host, ec.message()));
    for (const auto &r : results) d.upstream.push_back(r.endpoint());

    // Binds one listener per port index on addr. It returns an empty string on success, or the
    // first failure's reason; acceptors left from a failed attempt are cleared by the next call.
    auto bindAll = [&](const asio::ip::address &addr) -> std::string {
        d.acceptors.clear();
        for (int p : d.opt.ports) {
            tcp::acceptor a(d.io);
            const tcp::endpoint ep(addr, uint16_t(kBasePort + p));
            boost::system::error_code e;
            a.open(ep.protocol(), e);
#ifndef _WIN32
            // SO_REUSEADDR lets a port still in TIME_WAIT be bound again. It is skipped on
            // Windows, where the option would let a socket bind a port already in use.
            if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
#endif
            if (!e) a.bind(ep, e);
            if (!e) a.listen(asio::socket_base::max_listen_connections, e);
            if (e) return fmt::format("cannot listen on {}: {}", EndpointText(ep), e.message());
            d.acceptors.push_back(std::move(a));
        }
        return {};
    };

    if (d.opt.listen.empty()) {
        // A loopback address of its own: any 127.x.y.z answers on Linux and
        // on Windows, and one with every port free is soon found.
        std::random_device rd;
        // The seed mixes the random device with the clock.
        std::mt19937 rng(rd() ^ uint32_t(Clock::now().time_since_epoch().count()));
        std::string why;
        // Up to 64 addresses are tried, and why keeps the last failure for the exception.
        for (int attempt = 0; attempt < 64; ++attempt) {
            // n spans 250³ choices, which split into three base-250 digits; each digit plus 1
            // gives an octet from 1 to 250. Example: n = 189259 gives the digits 3, 7 and 9 and
            // the address 127.4.8.10.
            const uint32_t n = rng() % (250u * 250u * 250u);
            const asio::ip::address_v4 a(uint32_t(127u << 24 | (1 + n / 62500) << 16 | (1 + n / 250 % 250) << 8 | (1 + n % 250)));
            why = bindAll(a);
            if (why.empty()) {
                d.listenAddress = a.to_string();
                break;
            }
        }
        if (d.listenAddress.empty()) throw std::runtime_error(why);
    } else {
        const auto addr = asio::ip::make_address(d.opt.listen, ec);
        if (ec) throw std::runtime_error(fmt::format("--listen {}: not an IP address", d.opt.listen));
        const std::string why = bindAll(addr);
        if (!why.empty()) throw std::runtime_error(why);
        d.listenAddress = d.opt.listen;
    }

    // The capture file is created only after every listener is bound.
    if (!d.opt.pcapPath.empty()) d.pcap = std::make_unique<PcapWriter>(d.opt.pcapPath);
    // The accepts are queued now but complete only once Run or Start drives io.
    for (std::size_t i = 0; i < d.acceptors.size(); ++i) {
        d.acceptRetry.push_back(std::make_unique<asio::steady_timer>(d.io));
        d.Accept(i);
    }
    if (d.opt.stopOnSignal) {
        d.signals = std::make_unique<asio::signal_set>(d.io, SIGINT, SIGTERM);
        // The handler captures Impl by reference and runs on io; StopAll cancels the wait.
        d.signals->async_wait([&d](const boost::system::error_code &e, int) {
            if (!e) d.StopAll();
        });
    }
}

// Stopping here ends the thread before Impl, which its handlers reference, is destroyed.
Tap::~Tap() { Stop(); }

const std::string &Tap::ListenAddress() const { return impl_->listenAddress; }

std::string Tap::ReadyText() const {
    return fmt::format("tap listening on {} port{} {}, forwarding to {}", impl_->listenAddress,
                       impl_->opt.ports.size() == 1 ? "" : "s", PortsText(impl_->opt.ports), impl_->opt.host);
}

// Blocks until io runs out of work, which happens after StopAll once every aborted handler has
// run.
void Tap::Run() { impl_->io.run(); }

void Tap::Start() {
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

void Tap::Stop() {
    Impl &d = *impl_;
    // StopAll is posted rather than called, so it runs on the io thread like every other handler.
    asio::post(d.io, [&d] { d.StopAll(); });
    if (d.thread.joinable()) {
        // On the tap's own thread, from a handler, joining would wait on itself, so it only posts.
        if (d.thread.get_id() != std::this_thread::get_id()) d.thread.join();
    } else if (!d.io.stopped()) {
        // Not running on a thread: let the posted stop run here.
        d.io.run();
    }
}

// Returns false if links are still open when the time runs out; prepared links awaiting a client
// count as open.
bool Tap::WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->idleCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return impl_->open == 0; });
}

// The connect runs on io while the caller polls. The state is shared, so the posted handlers may
// finish after Prepare has returned.
Tap::Upstream Tap::Prepare(int portIndex, std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()> &stop) {
    Impl &d = *impl_;
    // A port index the tap does not listen on fails at once, with no report.
    if (std::find(d.opt.ports.begin(), d.opt.ports.end(), portIndex) == d.opt.ports.end()) return Upstream::Failed;
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false, ok = false;
        uint64_t id = 0;
    };
    auto state = std::make_shared<State>();
    asio::post(d.io, [&d, portIndex, state] {
        auto finish = [state](bool ok) {
            std::lock_guard<std::mutex> lock(state->mu);
            state->done = true;
            state->ok = ok;
            state->cv.notify_all();
        };
        // Once StopAll has run, no link is created.
        if (d.stopped) return finish(false);
        auto link = d.NewLink(portIndex);
        {
            std::lock_guard<std::mutex> lock(state->mu);
            // The id is published so that the abandoning post below can find the link.
            state->id = link->id;
        }
        link->Preconnect(finish);
    });
    std::unique_lock<std::mutex> lock(state->mu);
    bool stopping = false;
    // Short steps, so that stop() is asked often enough.
    while (!state->done && std::chrono::steady_clock::now() < deadline && !(stopping = stop && stop()))
        state->cv.wait_for(lock, std::chrono::milliseconds(20));
    // A result has arrived, possibly right at the deadline, and Ready or Failed stands.
    if (state->done) return state->ok ? Upstream::Ready : Upstream::Failed;
    lock.unlock();
    // Abandoned: whatever became of the attempt meanwhile, it ends.
    asio::post(d.io, [&d, state, stopping] {
        uint64_t id;
        bool done;
        {
            std::lock_guard<std::mutex> l(state->mu);
            id = state->id;
            done = state->done;
        }
        auto it = d.links.find(id);
        // An id of 0, or a link already finished, matches nothing.
        if (it == d.links.end()) return;
        auto link = it->second;
        if (link->client.is_open()) return;  // a client has it: nothing to abandon
        // A connected link still left in the ready queue is closed without a report, while one
        // still connecting is reported. Finish closes its socket, so its connect handler returns
        // on the closed flag.
        if (!done) link->ReportUnreachable(stopping ? "stopped while connecting" : "no connection in time", "");
        link->Finish();
    });
    return stopping ? Upstream::Stopped : Upstream::TimedOut;
}

// The copy is taken under mu, so the fields agree with each other.
TapSummary Tap::Summary() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->sum;
}

// Builds the one-line totals. Slowest, unmatched and failed-accept parts are added only where they
// apply, and "no reply" is shown while slowestMs is still -1.
std::string Tap::SummaryText() const {
    const TapSummary s = Summary();
    std::string t = fmt::format("summary: {} connection{}, {} frames ({} requests, {} replies), {} \"{}\", "
                                "{} malformed, {} unexpected, {} reset{}",
                                s.connections, s.connections == 1 ? "" : "s", s.frames, s.requests, s.replies,
                                s.errorReplies, protocol::kError, s.malformed, s.unexpected, s.resets, s.resets == 1 ? "" : "s");
    t += s.slowestMs >= 0 ? fmt::format(", slowest reply {:.1f} ms ({})", s.slowestMs, s.slowest)
                          : std::string(", no reply");
    if (s.unmatched)
        t += fmt::format(", {} repl{} not matched (more than {} requests were unanswered)", s.unmatched,
                         s.unmatched == 1 ? "y" : "ies", Conversation::kMaxRemembered);
    if (s.failedAccepts) t += fmt::format(", {} failed accept{}", s.failedAccepts, s.failedAccepts == 1 ? "" : "s");
    return t;
}

}  // namespace velkor::wire
