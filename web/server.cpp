/*
 * An HTTP/1.1 server on Boost.Beast that serves registered routes, built-in assets and one
 * server-sent-event stream, and checks each request's Host, Origin, token and body type.
 * Server::Start binds the acceptor and runs one io_context on its own thread. Impl::Accept makes a
 * Session per connection; the session reads the header, asks Impl::Refuse and Impl::BodyLimit
 * before any body byte is read, then passes the request to Impl::Dispatch with a one-shot Reply
 * that posts the write back to the loop. Stream subscribers live in Impl::streams, which only loop
 * handlers touch; Publish and Stop post their work there. Route and Events write fields the loop
 * reads without a lock, so they belong before Start.
 */
#ifdef _WIN32
#define _CRT_RAND_S  // rand_s: the system's random numbers, for the token
#endif
#include "server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <stdlib.h>
#else
#include <random>
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "json_dump.h"

namespace velkor::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// What every answer carries: nothing cached (the token is in the page's
// address), no framing by another site (a click there must not reach an
// output), no referrer (it would carry the token), only our own scripts.
void Harden(http::response<http::string_body> &res) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    // Besides the defaults, images may also be data: URLs, and the policy forbids base tags and
    // form submissions.
    res.set("Content-Security-Policy",
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

std::string Lower(std::string s) {
    // The cast to unsigned char keeps std::tolower away from negative values, which it does not
    // accept.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Maps one hex digit to 0-15; -1 marks a character Decode treats as a broken escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; false for a broken escape.
bool Decode(std::string_view in, std::string &out, bool plusIsSpace) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // An escape needs two characters after '%': for "%4" (size 2, i 0), 2 >= 2 fails;
            // "%41" (size 3) passes and yields 'A'.
            if (i + 2 >= in.size()) return false;
            const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // Any byte can appear here, '/' and NUL included; paths are decoded before Split, so
            // "%2F" acts as a segment separator.
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else if (plusIsSpace && in[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(in[i]);
        }
    }
    return true;
}

// Skips the leading '/' (index 0), so the path must start with one: "/api/x" gives ["api","x"],
// "/" gives [""], "/a/" gives ["a",""], and an empty string gives no parts.
std::vector<std::string> Split(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t i = 1;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool SameToken(const std::string &a, const std::string &b) {
    // Constant time in the content: the token must not leak by timing.
    if (a.size() != b.size()) return false;
    // d collects every differing bit and the loop never exits early; it stays 0 only when all
    // bytes match. Only the length check returns sooner.
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// Reason phrase for Write; any status not listed gets an empty reason.
const char *StatusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

}  // namespace

json Request::Json() const {
    json j;
    try {
        // A parse failure becomes a 400 HttpError, which OnRequest's catch turns into an error
        // reply.
        j = json::parse(body);
    } catch (const std::exception &) {
        throw HttpError(400, "the request body is not JSON");
    }
    // Valid JSON that is an array, string or number is refused too.
    if (!j.is_object()) throw HttpError(400, "the request body must be a JSON object");
    return j;
}

Response Response::Json(const json &j, int status) {
    Response r;
    r.status = status;
    r.body = velkor::tools::Dump(j);
    return r;
}

Response Response::Error(int status, const std::string &message, json extra) {
    // Keys of extra are copied after "message", so an extra "message" replaces it; the body is
    // {"ok":false,"error":{...}}.
    json e = {{"message", message}};
    for (auto &[k, v] : extra.items()) e[k] = v;
    json j = {{"ok", false}, {"error", e}};
    return Json(j, status);
}

void ParseListen(const std::string &text, std::string &address, uint16_t &port) {
    std::string host, portText;
    // "[::1]:8047" gives host "::1" and port "8047"; the bracket must be followed by ':' and a
    // port.
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw std::invalid_argument("'" + text + "' is not ADDRESS:PORT ([::1]:8047 for IPv6)");
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // A bare IPv6 address has several colons, so find and rfind differ and it is refused
        // without brackets.
        if (colon == std::string::npos || text.find(':') != colon)
            throw std::invalid_argument("'" + text + "' is not ADDRESS:PORT, e.g. 127.0.0.1:8047");
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    if (ec) throw std::invalid_argument("'" + host + "' is not an IP address to listen on");
    // At most five digits keeps stoul from overflowing; "99999" passes the length test but fails
    // the 65535 one. Port 0 is accepted and Start later reads the bound port.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoul(portText) > 65535)
        throw std::invalid_argument("'" + portText + "' is not a port number 0-65535");
    // The outputs are written only once every check has passed.
    address = host;
    port = uint16_t(std::stoul(portText));
}

bool IsLoopback(const std::string &address) {
    boost::system::error_code ec;
    const auto a = net::ip::make_address(address, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

std::string RandomToken() {
    static const char digits[] = "0123456789abcdef";
    std::string t;
#ifdef _WIN32
    // Four 32-bit values, each written as 8 hex digits, lowest nibble first: a 32-character token.
    for (int i = 0; i < 4; ++i) {
        unsigned int v = 0;
        // A failing rand_s throws rather than yielding a shorter token.
        if (rand_s(&v) != 0) throw std::runtime_error("no random numbers from the system");
        for (int k = 0; k < 8; ++k) t.push_back(digits[(v >> (4 * k)) & 15]);
    }
#else
    std::random_device rd;
    for (int i = 0; i < 4; ++i) {
        const unsigned int v = rd();
        for (int k = 0; k < 8; ++k) t.push_back(digits[(v >> (4 * k)) & 15]);
    }
#endif
    return t;
}

// ---------------------------------------------------------------- the server

struct RouteEntry {
    // method is compared exactly; pattern is the Split form, where a segment starting with ':'
    // matches any one segment and becomes a param in order; maxBody feeds BodyLimit.
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
    std::size_t maxBody;
};

class Session;

// Shared so queued handlers and every Session keep it alive; Server holds the owning pointer.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Options opts;
    // Concurrency hint 1: only the one thread started in Start runs this loop.
    net::io_context loop{1};
    // Keeps run() from returning while nothing is queued; the handler posted by Stop resets it so
    // the thread can end.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    std::vector<RouteEntry> routes;
    // Empty means no event stream; firstEvents, when set, is called for every new subscriber.
    std::string eventsPath;
    std::function<std::vector<std::pair<std::string, json>>()> firstEvents;
    // Strong references keep subscribers alive between writes; sessions holds weak ones to every
    // connection so Stop can close them.
    std::set<std::shared_ptr<Session>> streams;  // loop thread only
    std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;  // loop thread only
    // The bound port, set by Start; with port 0 asked, the one the system chose.
    uint16_t port = 0;
    std::mutex stateMu;
    // stateMu guards only these two flags, which make Start run once and Stop act once.
    bool started = false, stopped = false;

    void Accept();
    // The checks made on the header alone (body: one is announced); an error
    // response when the request is refused.
    std::optional<Response> Refuse(const Request &r, bool api, bool body) const;
    void Dispatch(Request &r, Reply reply);
    const Asset *FindAsset(const std::string &path) const;
    std::size_t BodyLimit(const std::string &method, const std::string &path) const;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server::Impl> srv, tcp::socket sock) : srv_(std::move(srv)), stream_(std::move(sock)) {}

    void Start() { ReadHeader(); }

    // Errors are ignored: the socket may already be gone.
    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    // One server-sent event; on the loop thread.
    void Push(const std::string &text) {
        // The check comes before the add, so one text may push pending_ past the limit; the next
        // Push then closes. After Close the failing read or write handler removes the session from
        // streams.
        if (pending_ > kMaxPending) {  // a subscriber that does not read
            Close();
            return;
        }
        pending_ += text.size();
        queue_.push_back(text);
        // Only one async_write may run on a stream: a write starts only when the queue was empty,
        // otherwise the running chain in WriteQueued sends it.
        if (queue_.size() == 1) WriteQueued();
    }

private:
    static constexpr std::size_t kMaxPending = 1024 * 1024;
    static constexpr std::size_t kMaxDrain = 1024 * 1024;

    void ReadHeader() {
        // A Beast parser handles one message, so each request on a kept-alive connection gets a
        // fresh one.
        parser_.emplace();
        // A larger header ends the read with header_limit, answered 431 in OnHeader.
        parser_->header_limit(16 * 1024);
        // The route's own limit is set once the header names the route; a
        // limit here would end the header's read with an error instead.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // The 60 s timer covers header and body; OnRequest lifts it so slow handlers and streams
        // are not cut off.
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    // Everything is decided on the header: a request that is refused is
    // answered before a byte of its body is read (and before "100
    // Continue"), so that a body nobody asked for costs nothing.
    void OnHeader(beast::error_code ec) {
        if (ec) {
            if (ec == http::error::header_limit) Fail(431, "request header too large");
            else if (ec == http::error::body_limit) Fail(413, "request body too large");
            else Close();
            return;
        }
        auto &req = parser_->get();
        // After the header, is_done is true only when no body follows.
        const bool body = !parser_->is_done();  // a Content-Length above 0, or chunks
        keepAlive_ = req.keep_alive() && !body;  // a refused body is not read to reach the next request
        request_ = Request();
        Request &r = request_;
        r.method = std::string(req.method_string());
        const std::string target(req.target());
        const auto q = target.find('?');
        if (!Decode(target.substr(0, q), r.path, false) || r.path.empty() || r.path[0] != '/')
            return Fail(400, "bad request path");
        if (q != std::string::npos) {
            std::string_view rest(target);
            rest.remove_prefix(q + 1);
            // "a=1&b" gives a:"1" and b:""; an empty pair as in "&&" stores key ""; a repeated key
            // keeps its last value.
            while (!rest.empty()) {
                const auto amp = rest.find('&');
                const std::string_view pair = rest.substr(0, amp);
                const auto eq = pair.find('=');
                std::string k, v;
                if (!Decode(pair.substr(0, eq), k, true) ||
                    !Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), v, true))
                    return Fail(400, "bad query string");
                r.query[k] = v;
                if (amp == std::string_view::npos) break;
                rest.remove_prefix(amp + 1);
            }
        }
        // Names are lowered so Refuse can look up "host" and "origin"; a repeated header keeps its
        // last value.
        for (const auto &f : req) r.headers[Lower(std::string(f.name_string()))] = std::string(f.value());
        r.contentType = std::string(req[http::field::content_type]);

        // Only paths under "/api/" need the token and a typed body; the Host and Origin checks
        // apply to every path.
        const bool api = r.path.rfind("/api/", 0) == 0;
        if (auto refused = srv_->Refuse(r, api, body)) return Write(*refused);

        const std::size_t limit = srv_->BodyLimit(r.method, r.path);
        parser_->body_limit(limit);
        // A declared Content-Length above the route's limit is refused at once; a chunked body
        // instead hits the parser limit while read, answered 413 in OnRequest.
        if (parser_->content_length() && *parser_->content_length() > limit)
            return Fail(413, "request body larger than " + std::to_string(limit) + " bytes");
        // The body will now be read in full, so the connection can carry a next request.
        keepAlive_ = req.keep_alive();
        if (body && beast::iequals(req[http::field::expect], "100-continue")) {
            // Sent only once the checks have passed; the text lives in a member so the buffer
            // outlives the write.
            continue_ = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            net::async_write(stream_, net::buffer(*continue_),
                             [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) return self->Close();
                                 self->ReadBody();
                             });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
    }

    void Fail(int status, const std::string &message) {
        keepAlive_ = false;
        Write(Response::Error(status, message));
    }

    void OnRequest(beast::error_code ec) {
        if (ec == http::error::body_limit) return Fail(413, "request body too large");
        if (ec) return Close();
        // The request is complete; replies and streams may take as long as they need.
        stream_.expires_never();
        Request &r = request_;
        r.body = std::move(parser_->get().body());

        // A GET on the events path turns the connection into a stream instead of getting one
        // reply.
        if (r.method == "GET" && r.path == srv_->eventsPath && !srv_->eventsPath.empty()) return StartStream();

        // once lets only the first call through: a handler that replies and then throws has its
        // error reply dropped.
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto self = shared_from_this();
        Reply reply = [self, once](Response res) {
            if (once->exchange(true)) return;
            // Handlers may reply from any thread; the post moves Write onto the session's
            // executor.
            net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->Write(res); });
        };
        try {
            srv_->Dispatch(r, reply);
        } catch (const HttpError &e) {
            reply(Response::Error(e.status, e.what(), e.extra));
        } catch (const std::exception &e) {
            reply(Response::Error(500, e.what()));
        }
    }

    void Write(const Response &r) {
        // Held by shared_ptr and captured in the handler, so the message lives until the write
        // completes.
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        res->result(unsigned(r.status));
        res->reason(StatusText(r.status));
        res->set(http::field::server, "velkor");
        res->set(http::field::content_type, r.contentType);
        Harden(*res);
        res->body() = r.body;
        res->keep_alive(keepAlive_);
        // Sets Content-Length from the body.
        res->prepare_payload();
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            // A response without keep-alive ends in Linger; otherwise the same connection waits
            // for its next header.
            if (!self->keepAlive_) return self->Linger();
            self->ReadHeader();
        });
    }

    // Ends a connection whose request was refused before its body was read:
    // our side is shut, and what the client still sends is dropped for a
    // moment, so that a client sending a small body reads the answer instead
    // of a reset. A large body is not waited for: the connection is closed.
    void Linger() {
        beast::error_code ec;
        // Only our sending side is shut, so the client's remaining bytes can still be read and
        // dropped.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        // The 2 s timer ends the drain: its timeout fails the read, which closes.
        stream_.expires_after(std::chrono::seconds(2));
        Drain();
    }

    void Drain() {
        // Reads into sink_ and discards; closes after an error, the timeout, or more than
        // kMaxDrain (1 MiB) in total.
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > kMaxDrain) return self->Close();
            self->Drain();
        });
    }

    void StartStream() {
        // Written by hand rather than as a Beast response so the body never ends; "retry: 1000"
        // asks the browser to reconnect after 1000 ms.
        auto head = std::make_shared<std::string>(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\nretry: 1000\n\n");
        // Inserted before the first Push so a Publish posted meanwhile also reaches it.
        srv_->streams.insert(shared_from_this());
        Push(*head);
        if (srv_->firstEvents)
            for (auto &[name, data] : srv_->firstEvents())
                Push("event: " + name + "\ndata: " + velkor::tools::Dump(data) + "\n\n");
        // Reads nothing more; a read that ends tells that the browser left.
        WatchClose();
    }

    void WatchClose() {
        // Whatever the client sends is discarded; only the error on disconnect matters.
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->srv_->streams.erase(self);
                self->Close();
                return;
            }
            self->WatchClose();
        });
    }

    void WriteQueued() {
        // The front string stays in the deque until its write completes; push_back on a deque
        // keeps references to existing elements valid, so Push may add while this write runs.
        net::async_write(stream_, net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->srv_->streams.erase(self);
                return self->Close();
            }
            // pending_ counts bytes queued but not yet written, the figure Push compares with
            // kMaxPending.
            self->pending_ -= self->queue_.front().size();
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->WriteQueued();
        });
    }

    std::shared_ptr<Server::Impl> srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;  // from the header; the body is added once read
    // Owns the "100 Continue" text while its write is in flight.
    std::shared_ptr<std::string> continue_;
    // Cleared for a refused body or a Fail, so Write ends the connection through Linger.
    bool keepAlive_ = true;
    std::deque<std::string> queue_;
    std::size_t pending_ = 0;
    // Scratch space for Drain and WatchClose, whose reads are thrown away.
    std::array<char, 4096> sink_{};
    std::size_t drained_ = 0;
};

void Server::Impl::Accept() {
    acceptor->async_accept(loop, [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
        // Stop closes the acceptor, which ends this chain of accepts.
        if (!self->acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            auto t = std::make_shared<net::steady_timer>(self->loop, std::chrono::milliseconds(50));
            t->async_wait([self, t](beast::error_code) {
                if (self->acceptor->is_open()) self->Accept();
            });
            return;
        }
        auto s = std::make_shared<Session>(self, std::move(sock));
        // Forget sessions that ended, so the set stays small.
        for (auto it = self->sessions.begin(); it != self->sessions.end();)
            it = it->expired() ? self->sessions.erase(it) : std::next(it);
        self->sessions.insert(s);
        s->Start();
        // Re-armed after each connection so the next one is accepted.
        self->Accept();
    });
}

// Checked in order: Host, Origin, then for "/api/" paths the token and the body type; the first
// failure is the answer.
std::optional<Response> Server::Impl::Refuse(const Request &r, bool api, bool body) const {
    // Host: an IP address or localhost, with this server's port. A name
    // that an attacker's DNS points at 127.0.0.1 (rebinding) is refused.
    const auto h = r.headers.find("host");
    if (h == r.headers.end() || h->second.empty()) return Response::Error(400, "no Host header");
    const std::string host = Lower(h->second);
    std::string name, portText;
    // host is not empty here, checked above.
    if (host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return Response::Error(400, "bad Host header");
        name = host.substr(1, close - 1);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return Response::Error(400, "bad Host header");
            portText = host.substr(close + 2);
        }
    } else {
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos) portText = host.substr(colon + 1);
    }
    boost::system::error_code ec;
    net::ip::make_address(name, ec);
    const unsigned hostPort = portText.empty() ? 80u : unsigned(std::strtoul(portText.c_str(), nullptr, 10));
    if ((ec && name != "localhost") || hostPort != port)
        return Response::Error(403, "Host '" + h->second + "' is not this server (use the address it printed)");

    // Origin: a request from a page of another site is refused, reading or not.
    const auto o = r.headers.find("origin");
    if (o != r.headers.end() && Lower(o->second) != "http://" + host)
        return Response::Error(403, "requests from the page at '" + o->second + "' are refused (foreign Origin)");

    if (!api) return std::nullopt;
    // The token: a header on every request; a query parameter too on a GET,
    // which is how the browser's event stream can carry it.
    std::string given;
    // The header wins: if it is present but empty, given stays empty and the request gets 401 even
    // with a token in the query.
    if (auto t = r.headers.find("x-velkor-token"); t != r.headers.end()) given = t->second;
    else if (r.method == "GET" && r.query.count("token")) given = r.query.at("token");
    if (given.empty())
        return Response::Error(401, "this request needs the token (the X-Velkor-Token header; it is in the URL "
                                    "printed at start)");
    if (!SameToken(given, opts.token)) return Response::Error(401, "wrong token");

    // A body is JSON or raw bytes: types no form of another site can send
    // without the browser asking first.
    if (body) {
        // Parameters after ';' are dropped and case ignored: "Application/JSON; charset=utf-8"
        // becomes "application/json".
        const std::string type = Lower(r.contentType.substr(0, r.contentType.find(';')));
        if (type != "application/json" && type != "application/octet-stream")
            return Response::Error(415, "the body must be application/json (or application/octet-stream for a "
                                        "file), not '" + r.contentType + "'");
    }
    return std::nullopt;
}

// Matches as Dispatch does, taking the first route in registration order with the same method and
// matching segments.
std::size_t Server::Impl::BodyLimit(const std::string &method, const std::string &path) const {
    const auto parts = Split(path);
    for (const auto &rt : routes) {
        if (rt.method != method || rt.pattern.size() != parts.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < parts.size() && match; ++i)
            match = (!rt.pattern[i].empty() && rt.pattern[i][0] == ':') || rt.pattern[i] == parts[i];
        if (match) return rt.maxBody;
    }
    // Requests that no route takes, such as a future 404 or 405, are still read up to 64 KiB.
    return 64 * 1024;
}

const Asset *Server::Impl::FindAsset(const std::string &path) const {
    // "/" serves "/index.html"; other paths must equal an asset's path exactly. The pointer refers
    // into opts.assets.
    const std::string p = path == "/" ? "/index.html" : path;
    for (const auto &a : opts.assets)
        if (p == a.path) return &a;
    return nullptr;
}

// With a route GET /api/x/:id, a POST to /api/x/5 matches the shape but not the method, giving 405
// "allowed: GET"; a GET gets params ["5"].
void Server::Impl::Dispatch(Request &r, Reply reply) {
    const auto parts = Split(r.path);
    std::string allowed;
    for (const auto &rt : routes) {
        if (rt.pattern.size() != parts.size()) continue;
        std::vector<std::string> params;
        bool match = true;
        for (std::size_t i = 0; i < parts.size() && match; ++i) {
            if (!rt.pattern[i].empty() && rt.pattern[i][0] == ':') params.push_back(parts[i]);
            else match = rt.pattern[i] == parts[i];
        }
        if (!match) continue;
        if (rt.method != r.method) {
            allowed += (allowed.empty() ? "" : ", ") + rt.method;
            continue;
        }
        r.params = std::move(params);
        // The handler owns reply and may answer later from another thread.
        rt.handler(r, std::move(reply));
        return;
    }
    if (!allowed.empty())
        throw HttpError(405, r.method + " is not allowed here (allowed: " + allowed + ")");
    // Assets are tried only when no route matches the path at all, and only for GET.
    if (r.method == "GET") {
        if (const Asset *a = FindAsset(r.path)) {
            Response res;
            res.contentType = a->type;
            res.body.assign(reinterpret_cast<const char *>(a->data), a->size);
            reply(std::move(res));
            return;
        }
    }
    throw HttpError(404, "no such page or API: " + r.method + " " + r.path);
}

// ---------------------------------------------------------------- Server

Server::Server(Options opts) : impl_(std::make_shared<Impl>()) {
    // The address is checked here so a bad one fails at construction rather than in Start.
    boost::system::error_code ec;
    net::ip::make_address(opts.address, ec);
    if (ec) throw std::invalid_argument("'" + opts.address + "' is not an IP address to listen on");
    if (!opts.allowRemote && !IsLoopback(opts.address))
        throw std::invalid_argument("listening on " + opts.address +
                                    " lets other machines reach the page; give the option that allows it to "
                                    "mean it");
    // With no token given, a random 32-hex-digit one is made; Token and Url report it.
    if (opts.token.empty()) opts.token = RandomToken();
    impl_->opts = std::move(opts);
}

// Stop does nothing if Start was never called or already stopped.
Server::~Server() { Stop(); }

void Server::Route(const std::string &method, const std::string &pattern, Handler handler, std::size_t maxBody) {
    // The pattern is split like request paths, so it must start with '/'.
    impl_->routes.push_back({method, Split(pattern), std::move(handler), maxBody});
}

void Server::Events(const std::string &path, std::function<std::vector<std::pair<std::string, json>>()> first) {
    impl_->eventsPath = path;
    impl_->firstEvents = std::move(first);
}

void Server::Start() {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.stateMu);
        // A second Start throws, even after a failed first one, since started stays true.
        if (d.started) throw std::logic_error("server already started");
        d.started = true;
    }
    const tcp::endpoint ep(net::ip::make_address(d.opts.address), d.opts.port);
    d.acceptor = std::make_unique<tcp::acceptor>(d.loop);
    boost::system::error_code ec;
    d.acceptor->open(ep.protocol(), ec);
#ifndef _WIN32
    // Set off Windows only, where reuse_address lets a restart bind while old connections wait out
    // TIME_WAIT; Windows gives the option another meaning.
    if (!ec) d.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) d.acceptor->bind(ep, ec);
    if (!ec) d.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        d.acceptor.reset();
        {
            std::lock_guard<std::mutex> lock(d.stateMu);
            // started stays true and stopped is set, so Stop and the destructor have nothing to
            // do.
            d.stopped = true;  // nothing to stop
        }
        throw std::system_error(std::error_code(ec.value(), std::system_category()),
                                "cannot listen on " + d.opts.address + ":" + std::to_string(d.opts.port));
    }
    // With port 0 asked, this is the port the system chose.
    d.port = d.acceptor->local_endpoint().port();
    d.work.emplace(net::make_work_guard(d.loop));
    // The guard and the first accept are in place before the thread runs the loop, so run() does
    // not return at once.
    d.Accept();
    // The thread refers to d by reference; Stop joins it, and the destructor calls Stop.
    d.thread = std::thread([&d] { d.loop.run(); });
}

void Server::Stop() {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.stateMu);
        if (!d.started || d.stopped) return;
        d.stopped = true;
    }
    // Closing happens on the loop thread, the only one that may touch the acceptor, sessions and
    // streams.
    net::post(d.loop, [&d] {
        beast::error_code ec;
        d.acceptor->close(ec);
        for (auto &w : d.sessions)
            if (auto s = w.lock()) s->Close();
        // Dropping the strong references lets closed streams be freed once their handlers end.
        d.streams.clear();
        // With the guard gone, run() returns when the remaining handlers finish, and join below
        // waits for that.
        d.work.reset();
    });
    if (d.thread.joinable()) d.thread.join();
    d.loop.stop();
}

void Server::Publish(const std::string &event, const json &data) {
    // One shared text for all subscribers, posted so only the loop thread walks streams.
    auto text = std::make_shared<std::string>("event: " + event + "\ndata: " +
                                              velkor::tools::Dump(data) + "\n\n");
    net::post(impl_->loop, [d = impl_, text] {
        for (auto it = d->streams.begin(); it != d->streams.end();) {
            auto s = *it++;  // Push may close it; the set is changed only by its handlers
            s->Push(*text);
        }
    });
}

// 0 before a successful Start.
uint16_t Server::Port() const { return impl_->port; }

const std::string &Server::Token() const { return impl_->opts.token; }

std::string Server::Url() const {
    const std::string &a = impl_->opts.address;
    std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    if (a == "0.0.0.0") host = "127.0.0.1";
    if (a == "::") host = "[::1]";
    return "http://" + host + ":" + std::to_string(impl_->port) + "/?token=" + impl_->opts.token;
}

std::string Server::RemoteWarning() const {
    // Empty for a loopback address: nothing to warn about.
    if (IsLoopback(impl_->opts.address)) return "";
    return "warning: the page listens on " + impl_->opts.address +
           ", beyond this machine: anyone who can reach it and learns the token can drive the module";
}

}  // namespace velkor::web
