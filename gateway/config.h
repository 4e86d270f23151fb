// The gateway's configuration: one YAML file, read and checked whole before
// anything starts. Every problem is collected with its line, so that
// `--check-config` can print them all at once.
//
// Adding a section (say `modbus:`) or a per-module key: give it a field
// here, read it in config.cpp (ReadTop for a section, ReadModuleKeys for a
// module key, which profiles share), and list its name in the matching
// allowed-keys table there; unknown keys are refused by those tables.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modbus/options.h"
#include "velkor.h"

namespace velkor::gateway {

using Millis = std::chrono::milliseconds;

// One configured output line.
struct OutputConfig {
    std::optional<int> safe;  // value on a broker outage and at shutdown
    bool retain = false;      // keep the last commanded value instead
    std::string name;         // shown in Home Assistant, else "Output N"
    bool operator==(const OutputConfig &o) const {
        return safe == o.safe && retain == o.retain && name == o.name;
    }
};

// One module after its profile and the top-level defaults are applied.
struct ModuleConfig {
    std::string name;
    std::string host;
    int portIndex = 0;
    Millis poll{100};
    Millis timeout{VKR_DEFAULT_TIMEOUT_MS};
    // Lines 0-47 made outputs (and latching enabled on every port) at each
    // connect; false leaves the module's directions as they are.
    bool configure = true;
    std::map<int, OutputConfig> outputs;
    std::map<int, std::string> inputNames;  // `inputs: {5: {name: Door}}`
    int line = 0;                            // where it is in the file
    // The Modbus face: its unit id (default: the module's place in the file,
    // from 1), and whether Modbus clients may write its directions and latch
    // enables. Neither touches the module's connection.
    int modbusUnit = 0;
    bool modbusConfigWrites = false;

    // Lines set in this mask are outputs of the configuration.
    std::array<uint8_t, VKR_PORT_COUNT> OutputMask() const;
    // The same module: a change means it must be reconnected.
    bool SameAs(const ModuleConfig &o) const;
};

struct TlsConfig {
    std::string ca, cert, key;
    bool insecure = false;  // no host name check (test rigs only)
};

struct MqttConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string username;
    std::string passwordFile;
    std::string password;  // read from passwordFile; never printed
    std::optional<TlsConfig> tls;
    std::chrono::seconds keepalive{30};
    std::string clientId;  // default: velkor-<site>-<hostname>[-<K>of<N>]
    bool operator==(const MqttConfig &o) const;
};

struct Shard {
    int k = 1, n = 1;  // this gateway serves the names whose hash mod n is k - 1
    bool Owns(const std::string &moduleName) const;
};

struct Config {
    std::string file;
    std::string site;
    MqttConfig mqtt;
    Millis poll{100};
    Millis safeAfter{10000};
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    std::string http;  // "127.0.0.1:9108"; empty: no HTTP server
    Shard shard;
    std::vector<ModuleConfig> modules;  // every module of the file, shard or not
    std::optional<modbus::Options> modbus;  // the Modbus TCP face; none without `modbus:`

    // The modules this gateway serves.
    std::vector<ModuleConfig> Served() const;
};

struct Problem {
    int line = 0;  // 1-based; 0 when the problem has no place in the file
    std::string message;
};

struct LoadResult {
    std::optional<Config> config;  // set when there are no problems
    std::vector<Problem> problems;
};

// Reads and checks the file. `shardOverride` ("K/N", from --shard) replaces
// the file's `shard:`. Password files are read too (their content is kept
// in the config, never in a problem's text).
LoadResult LoadConfig(const std::string &path, const std::string &shardOverride = "");
// The same from text (tests, and the file's content); `base` resolves
// relative paths of password and TLS files.
LoadResult ParseConfig(const std::string &text, const std::string &name, const std::string &base,
                       const std::string &shardOverride = "");

// "K/N" into a shard; the reason when it is not one.
std::optional<Shard> ParseShard(const std::string &text, std::string &why);
// "100ms", "2s", "1.5s", "1m"; the reason when it is not a duration.
std::optional<Millis> ParseDuration(const std::string &text, std::string &why);
// FNV-1a of a module name: the shard hash, stable across versions.
uint32_t NameHash(const std::string &name);

}  // namespace velkor::gateway
