// libFuzzer target for the simulator's handling of outside input: request
// frames from the network, fault specs, control lines and scenario files.
// Every reply must be one well-formed frame with a known status word, and
// nothing may crash or leak.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "control.h"
#include "faults.h"
#include "model.h"
#include "simulator.h"

using namespace velkor::sim;

namespace {

void CheckReply(const Bytes &r) {
    if (r.size() < 5 || uint8_t(r[0]) != r.size() - 1) std::abort();
    const std::string status = r.substr(1, 4);
    if (status == "R_OK") {
        // Read replies carry an inner frame that fills the rest exactly.
        if (r.size() < 6 || uint8_t(r[5]) != r.size() - 6) std::abort();
    } else if (status == "_Err") {
        if (r.size() != 9) std::abort();
    } else if (status != "W_OK") {
        std::abort();
    }
}

void Frames(const uint8_t *data, std::size_t size) {
    Module m(3);
    UploadState upload;
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::size_t at = 0;
    while (at < in.size()) {
        const std::size_t len = uint8_t(in[at]);
        const std::string content = in.substr(at + 1, len);
        at += 1 + len;
        if (content.empty()) continue;
        if (auto r = m.Handle(content, upload)) CheckReply(*r);
    }
    const Snapshot s = m.Snap();
    for (int p = 0; p < kPortCount; ++p)
        if (s.levels[p] != uint8_t((s.outputs[p] & s.direction[p]) | (s.pattern[p] & ~s.direction[p]))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        Frames(data + 1, size - 1);
        break;
    case 1:
        try {
            ParseFault(text);
        } catch (const std::invalid_argument &) {
        }
        break;
    case 2: {
        static Simulator sim([] {
            Options o;
            o.modules = {0, 1};
            return o;
        }());
        const std::string answer = sim.Control(text);
        if (!answer.empty() && answer.rfind("ok", 0) != 0 && answer.rfind("error: ", 0) != 0 &&
            answer.rfind("module ", 0) != 0 && answer.rfind("commands: ", 0) != 0 && answer.rfind("{", 0) != 0)
            std::abort();
        sim.Faults().Clear();  // keep the table from growing across runs
        break;
    }
    case 3:
        try {
            Options o;
            ApplyScenario(text, o);
        } catch (const std::runtime_error &) {
        }
        break;
    }
    return 0;
}
