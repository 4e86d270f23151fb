// A small HTTP server for the browser pages of velkor and velkor-sim: the
// page's files built into the program, a JSON API, and server-sent events
// for live updates. Built on Boost.Beast; one event loop thread of its own.
//
// Security: it listens on loopback unless allowRemote is set; every API
// request carries the run's token; the Host and Origin headers must name
// this server (no other web page can drive it, no DNS rebinding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::web {

using json = nlohmann::ordered_json;

// One file of a page, built into the program (see embed.cmake).
struct Asset {
    const char *path;  // "/index.html"
    const char *type;  // "text/html; charset=utf-8"
    const unsigned char *data;
    std::size_t size;
};

// The page of web/page: one page for `velkor panel` and `velkor-sim --http`.
std::vector<Asset> PageAssets();

struct Request {
    std::string method;
    std::string path;                          // without the query
    std::map<std::string, std::string> query;  // decoded
    std::vector<std::string> params;           // the ":name" segments of the route, in order
    std::string contentType;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names

    // The body as a JSON object; throws HttpError 400 when it is not one.
    json Json() const;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;

    static Response Json(const json &j, int status = 200);
    // {"error": {"message": ..., more fields}}
    static Response Error(int status, const std::string &message, json extra = json::object());
};

// Thrown by a handler for a refusal: answered as Response::Error.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string &message, json extra = json::object())
        : std::runtime_error(message), status(status), extra(std::move(extra)) {}
    int status;
    json extra;
};

// Sends the answer to a request; may be called from any thread, once.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(Request &, Reply)>;

struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;         // 0: any free port
    bool allowRemote = false;  // listening beyond loopback must be asked for
    std::string token;         // empty: a random one
    std::vector<Asset> assets;
};

// "127.0.0.1:8047" or "[::1]:8047" into address and port; throws
// std::invalid_argument with the reason.
void ParseListen(const std::string &text, std::string &address, uint16_t &port);
bool IsLoopback(const std::string &address);
// 128 random bits in hex, from the system's random source.
std::string RandomToken();

class Server {
public:
    // Throws std::invalid_argument for an address that is not an IP address
    // or that leaves loopback without allowRemote.
    explicit Server(Options opts);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // A route: method ("GET", "POST", "DELETE") and a path whose ":name"
    // segments match any one segment. maxBody bounds the request body.
    void Route(const std::string &method, const std::string &pattern, Handler handler,
               std::size_t maxBody = 64 * 1024);
    // GET path answers a stream of server-sent events; a new subscriber
    // first gets what `first` returns (event name, data).
    void Events(const std::string &path,
                std::function<std::vector<std::pair<std::string, json>>()> first = nullptr);

    // Binds and starts the loop; throws std::system_error naming the address.
    void Start();
    void Stop();  // idempotent

    // To every subscriber of the event streams; any thread.
    void Publish(const std::string &event, const json &data);

    uint16_t Port() const;
    const std::string &Token() const;
    // http://127.0.0.1:8047/?token=...
    std::string Url() const;
    // A warning to print when the server listens beyond loopback, else "".
    std::string RemoteWarning() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::web
