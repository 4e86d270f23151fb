/*
 * Prints command results: Envelope starts each JSON object with the command and its target, the
 * port being the base port plus the index. Emit writes either that object on one line or the human
 * text, flushing stdout either way.
 */
#include "output.h"

#include <cstdio>

#include <fmt/format.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velkor::cli {

bool StdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

json Envelope(const Globals &g, const char *command) {
    return json{{"command", command},
                {"host", g.host},
                {"port_index", g.portIndex},
                {"port", VKR_BASE_PORT + static_cast<unsigned>(g.portIndex)},
                {"ok", true}};
}

void Emit(const Globals &g, const json &j, const std::string &human) {
    if (g.json) {
        fmt::print("{}\n", Dump(j));
    } else if (!g.quiet) {
        fmt::print("{}", human);
    }
    std::fflush(stdout);
}

}  // namespace velkor::cli
