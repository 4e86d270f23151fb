#include "usage.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support.h"

namespace velkor::cli {

// Each command's --help lists the global options too.
std::string GlobalsHelp(const CLI::App &app) {
    std::string s = "Global options (before or after the command):\n";
    for (const CLI::Option *o : app.get_options()) {
        if (o->get_name() == "--help" || o->get_name() == "--version") continue;
        const std::string name = o->get_name(false, true) + (o->get_type_size() != 0 ? " " + o->get_type_name() : "");
        s += fmt::format("  {:<30}{}\n", name, o->get_description());
    }
    return s;
}

namespace {

std::size_t Distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0]++;
        for (std::size_t j = 1; j <= b.size(); ++j)
            diag = std::exchange(row[j], std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])}));
    }
    return row[b.size()];
}

}  // namespace

std::string UnknownCommand(const CLI::App &app, const std::string &word) {
    std::string best;
    for (const CLI::App *c : app.get_subcommands({}))
        if (Distance(word, c->get_name()) <= 2 &&
            (best.empty() || Distance(word, c->get_name()) < Distance(word, best)))
            best = c->get_name();
    return fmt::format("unknown command \"{}\"{}", word, best.empty() ? "" : fmt::format(": did you mean {}?", best));
}

int Refuse(const std::string &message, const std::string &command) {
    fmt::print(stderr, "velkor: {}\nRun 'velkor {}--help' for the options.\n", message,
               command.empty() ? "" : command + " ");
    return kExitUsage;
}

}  // namespace velkor::cli
