// The MQTT face of the fleet: topics, commands, Home Assistant discovery,
// safe outputs on a broker outage, and the figures for /metrics.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"
#include "fleet.h"
#include "mqtt.h"

namespace velkor::gateway {

class Gateway : public ModuleListener {
public:
    Gateway(const Config &cfg, Fleet &fleet);
    ~Gateway() override;

    void Start();  // the MQTT session and the modules
    void Stop();   // outputs to safe values, offline everywhere, clean disconnect
    // A new configuration (SIGHUP): modules added, removed or changed are
    // reconnected, the others are not touched. Returns what it did.
    Fleet::Changes Reload(const Config &cfg);
    // Called about every 250 ms from the main loop: safe outputs after an outage.
    void Tick();

    bool MqttConnected() const { return mqtt_ && mqtt_->Connected(); }
    std::string Metrics() const;
    std::string Health(bool &ok) const;
    std::string GatewayStatusTopic() const;

    void OnOnline(const ModuleSnapshot &s) override;
    void OnOffline(const ModuleSnapshot &s, uint32_t code) override;
    void OnChange(const ModuleSnapshot &s, const Lines &changed, const std::vector<Edge> &edges) override;

private:
    std::string Base(const std::string &module) const { return "velkor/" + site_ + "/" + module + "/"; }
    void PublishModule(const ModuleSnapshot &s, bool allLines);
    void PublishDiscovery(const std::string &module, bool remove);
    void OnConnected();
    void OnMessage(const Message &m);
    void Reply(const Message &m, const std::string &resultTopic, const std::string &payload);
    std::string StateJson(const ModuleSnapshot &s) const;

    mutable std::mutex mu_;
    Config cfg_;
    std::map<std::string, ModuleConfig> served_;  // by name
    std::string site_;
    Fleet &fleet_;
    std::unique_ptr<MqttClient> mqtt_;
    std::atomic<bool> safe_{false}, stopped_{false};
    std::atomic<uint64_t> retainedIgnored_{0}, badCommands_{0}, eventsDropped_{0};
};

}  // namespace velkor::gateway
