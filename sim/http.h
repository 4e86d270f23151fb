// velkor-sim --http: the page of every simulated module and the simulator's
// controls, over one JSON API that runs the control interface's own
// functions (ExecuteControl), as the control port does.
#pragma once

#include <memory>
#include <string>

namespace velkor::sim {

class Simulator;

class HttpFrontEnd {
public:
    // listen: "127.0.0.1:8048"; an address beyond loopback needs
    // allowRemote. Throws std::invalid_argument for a bad or refused
    // address, std::system_error when it cannot listen.
    HttpFrontEnd(Simulator &sim, const std::string &listen, bool allowRemote);
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd &) = delete;
    HttpFrontEnd &operator=(const HttpFrontEnd &) = delete;

    std::string Url() const;            // with the token
    std::string RemoteWarning() const;  // empty on loopback
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::sim
