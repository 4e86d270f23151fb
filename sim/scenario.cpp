// Scenario files: the simulator's set-up and faults as one JSON document.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net.h"
#include <nlohmann/json.hpp>

#include "simulator.h"

namespace velkor::sim {

namespace {

using nlohmann::json;

// Every scenario error is a runtime_error whose text starts with "scenario: ", including errors
// rewrapped from the fault and port parsers.
[[noreturn]] void Bad(const std::string &what) { throw std::runtime_error("scenario: " + what); }

uint32_t Address(const json &v, const std::string &key) {
    if (!v.is_string()) Bad("\"" + key + "\" must be a dotted IPv4 address string");
    boost::system::error_code ec;
    const auto a = asio::ip::make_address_v4(v.get<std::string>(), ec);
    if (ec) Bad("\"" + key + "\": '" + v.get<std::string>() + "' is not an IPv4 address");
    const auto b = a.to_bytes();  // dotted order
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t Unsigned(const json &v, const std::string &key, uint32_t max) {
    // Negative and fractional numbers fail is_number_unsigned, and the range check runs on the
    // 64-bit value before it is narrowed.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
        Bad("\"" + key + "\" must be a whole number from 0 to " + std::to_string(max));
    return uint32_t(v.get<uint64_t>());
}

ModuleSetup Setup(const json &m) {
    if (!m.is_object()) Bad("each entry of \"modules\" must be an object");
    ModuleSetup s;
    bool haveModule = false;
    // Keys may come in any order, and every key except "module" is optional; an absent key leaves
    // that setting unset in ModuleSetup.
    for (const auto &[key, v] : m.items()) {
        if (key == "module") {
            // Module numbers run from 0 to kModuleCount - 1.
            s.module = int(Unsigned(v, key, kModuleCount - 1));
            haveModule = true;
        } else if (key == "inputs") {
            // Exactly one value per port, each 0 to 255.
            if (!v.is_array() || v.size() != kPortCount) Bad("\"inputs\" must be an array of six bytes");
            std::array<uint8_t, kPortCount> in{};
            for (int p = 0; p < kPortCount; ++p) in[p] = uint8_t(Unsigned(v[p], "inputs", 255));
            s.inputs = in;
        } else if (key == "pattern") {
            if (!v.is_string() || !ParsePattern(v.get<std::string>()))
                Bad("\"pattern\" must be \"static\", \"walk\", \"count\" or \"toggle\"");
            // The first ParsePattern call above only rejects bad names; this one stores the
            // result.
            s.pattern = ParsePattern(v.get<std::string>());
        } else if (key == "period_ms") {
            s.periodMs = Unsigned(v, key, 3600000);
            // Zero passes Unsigned, so it is refused separately; the upper limit is one hour.
            if (s.periodMs == 0) Bad("\"period_ms\" must be at least 1");
        } else if (key == "ip") {
            s.ip = Address(v, key);
            // Addresses go through the same checks the module applies to its change commands, so a
            // scenario cannot set an address a client could not.
            if (!Module::ValidHostAddress(*s.ip)) Bad("\"ip\": a module cannot take the address " + v.get<std::string>());
        } else if (key == "subnet") {
            s.subnet = Address(v, key);
            if (!Module::ValidSubnet(*s.subnet)) Bad("\"subnet\": " + v.get<std::string>() + " is not a subnet mask");
        } else if (key == "gateway") {
            s.gateway = Address(v, key);
            if (!Module::ValidGateway(*s.gateway)) Bad("\"gateway\": a module cannot take the gateway " + v.get<std::string>());
        }
        else Bad("unknown module key \"" + key + "\"");
    }
    if (!haveModule) Bad("each entry of \"modules\" needs \"module\" (0-15)");
    return s;
}

}  // namespace

void ApplyScenario(const std::string &text, Options &opts) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception &e) {  // syntax, or a number too large to hold
        // Parse errors are rethrown as scenario errors carrying the library's message.
        Bad(std::string("not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) Bad("the document must be a JSON object");
    // Settings land in opts as each key is read, so an error thrown partway leaves the earlier
    // keys already applied.
    for (const auto &[key, v] : doc.items()) {
        if (key == "bind") {
            if (!v.is_string()) Bad("\"bind\" must be a string");
            opts.bind = v.get<std::string>();
        } else if (key == "ports") {
            if (!v.is_string()) Bad("\"ports\" must be a string such as \"0-15\"");
            try {
                // ParseModules reports bad ranges with invalid_argument, which is rewrapped with
                // the key's name.
                opts.modules = ParseModules(v.get<std::string>());
            } catch (const std::invalid_argument &e) {
                Bad(std::string("\"ports\": ") + e.what());
            }
        } else if (key == "threads") {
            opts.threads = int(Unsigned(v, key, 64));
            if (opts.threads == 0) Bad("\"threads\" must be at least 1");
        } else if (key == "verbose") {
            if (!v.is_boolean()) Bad("\"verbose\" must be true or false");
            opts.verbose = v.get<bool>();
        } else if (key == "seed") {
            opts.seed = Unsigned(v, key, 0xFFFFFFFFu);
        } else if (key == "control_port") {
            opts.controlPort = int(Unsigned(v, key, 65535));
        } else if (key == "faults") {
            if (!v.is_array()) Bad("\"faults\" must be an array");
            for (const auto &f : v) {
                try {
                    // Each fault may be written either as a string or as an object.
                    opts.faults.push_back(f.is_string() ? ParseFault(f.get<std::string>()) : FaultFromJson(f));
                } catch (const std::invalid_argument &e) {
                    Bad(std::string("fault: ") + e.what());
                }
            }
        } else if (key == "modules") {
            if (!v.is_array()) Bad("\"modules\" must be an array");
            // Module setups are appended to any already in opts.
            for (const auto &m : v) opts.setups.push_back(Setup(m));
        } else {
            Bad("unknown key \"" + key + "\"");
        }
    }
}

void LoadScenario(const std::string &path, Options &opts) {
    // Opened in binary so the text reaches the JSON parser byte for byte.
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("scenario: cannot open '" + path + "'");
    std::ostringstream text;
    text << f.rdbuf();
    // A read that fails partway is reported rather than parsed.
    if (f.bad()) throw std::runtime_error("scenario: cannot read '" + path + "'");
    ApplyScenario(text.str(), opts);
}

}  // namespace velkor::sim
