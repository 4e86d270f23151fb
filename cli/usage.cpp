/*
 * Builds the messages shown when the command line is refused, and rewrites help requests before
 * the arguments are parsed. CommandAt finds the command word by skipping global options and the
 * values they take. RewriteHelp uses it to turn `help` and `help COMMAND` into `--help` and
 * `COMMAND --help`, and gets its error text from UnknownCommand. CheckPortOption and
 * CheckEnvironment scan the raw words up to `--` and throw UsageError. ShortUsage and Refuse print
 * to stderr and return kExitUsage.
 */
#include "usage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "options.h"
#include "failure.h"

namespace velkor::cli {

// Each command's --help lists the global options too, with their defaults
// and the environment variables that set them.
std::string GlobalsHelp(const CLI::App &app) {
    std::string s = "Global options (before or after the command):\n";
    for (const CLI::Option *o : app.get_options()) {
        // The help and version flags are left out of the list.
        if (o->get_name() == "--help" || o->get_name() == "--version") continue;
        // An option with a type size of 0 is a flag, so it gets no value word after its names.
        const std::string name = o->get_name(false, true) + (o->get_type_size() != 0 ? " " + o->get_type_name() : "");
        std::string extra;
        // Only options that take a value show a default, so a flag's default string never appears.
        if (o->get_type_size() != 0 && !o->get_default_str().empty()) extra += "default " + o->get_default_str();
        if (!o->get_envname().empty()) extra += (extra.empty() ? "" : ", ") + std::string("env ") + o->get_envname();
        // `{:<32}` pads the name column to 32 characters so the descriptions line up; a longer
        // name pushes its description right.
        s += fmt::format("  {:<32}{}{}\n", name, o->get_description(), extra.empty() ? "" : " [" + extra + "]");
    }
    return s;
}

namespace {

// Global options that take a value: the word after them is no command.
bool TakesValue(const std::string &arg) {
    // The list must match the value-taking options in options.h. A value-taking option missing
    // here would make its value count as the command word. A `--host=x` word needs no entry,
    // because it starts with '-' and is skipped anyway.
    for (const char *o : {"-H", "--host", "-p", "--port-index", "-t", "--timeout", "--connect-timeout", "--retry"})
        if (arg == o) return true;
    return false;
}

// The index of the command word, or args.size().
std::size_t CommandAt(const std::vector<std::string> &args) {
    // Example: {"-H", "box", "help", "read"}: "-H" makes the loop skip "box", so the result is 2.
    // Empty words are passed over, and nothing after `--` can be the command.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") return args.size();
        if (TakesValue(args[i])) {
            ++i;
            continue;
        }
        if (!args[i].empty() && args[i][0] != '-') return i;
    }
    return args.size();
}

}  // namespace

int ShortUsage(const CLI::App &app) {
    std::string commands;
    for (const CLI::App *c : app.get_subcommands({})) commands += " " + c->get_name();
    fmt::print(stderr,
               "usage: velkor [-H HOST] [-p INDEX] [-t TIME] [-j] COMMAND [ARGS...]\n"
               "commands:{}\n"
               "Run 'velkor --help' for the options, 'velkor help COMMAND' for a command's.\n",
               commands);
    return kExitUsage;
}

std::vector<std::string> RewriteHelp(const CLI::App &app, std::vector<std::string> args) {
    const std::size_t at = CommandAt(args);
    // If there is no command word, or it is not `help`, the arguments pass through unchanged.
    if (at == args.size() || args[at] != "help") return args;
    // Searching only the words after `help` lets options between `help` and the command be
    // skipped. `next` is an index into that tail.
    const std::size_t next = CommandAt(std::vector<std::string>(args.begin() + static_cast<long>(at) + 1, args.end()));
    // `next` equals the tail's size when no command word follows `help`.
    if (next + at + 1 < args.size()) {
        const std::string command = args[at + 1 + next];
        bool known = false;
        for (const CLI::App *c : app.get_subcommands({})) known = known || c->get_name() == command;
        // An unknown word throws before `args` is changed.
        if (!known) throw UsageError(UnknownCommand(app, command));
        // Order matters: erasing the later word first keeps index `at` valid; inserting first
        // would shift the word to erase. Example: {"-j","help","-t","5s","read"} becomes
        // {"-j","read","--help","-t","5s"}.
        args.erase(args.begin() + static_cast<long>(at + 1 + next));
        args[at] = command;
        args.insert(args.begin() + static_cast<long>(at) + 1, "--help");
    } else {
        args[at] = "--help";
    }
    return args;
}

void CheckPortOption(const std::vector<std::string> &args) {
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        std::string value;
        if (args[i] == "--port")
            value = i + 1 < args.size() ? args[i + 1] : "";
        else if (args[i].rfind("--port=", 0) == 0)
            value = args[i].substr(7);
        else
            continue;
        std::string hint =
            fmt::format("choose the module's port with --port-index N (-p N): TCP port {} + N", VKR_BASE_PORT);
        // Only values of 1 to 5 digits are converted, so std::stoul cannot throw or overflow. Any
        // other value keeps the generic hint.
        if (!value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos) {
            const unsigned long n = std::stoul(value);
            // Example: `--port` BASE+3 is read as --port-index 3, while `--port 3` is taken to
            // mean index 3 itself.
            if (n >= VKR_BASE_PORT && n < VKR_BASE_PORT + VKR_PORT_INDEX_COUNT)
                hint = fmt::format("port {} is --port-index {} (-p {})", n, n - VKR_BASE_PORT, n - VKR_BASE_PORT);
            else if (n < VKR_PORT_INDEX_COUNT)
                hint = fmt::format("did you mean --port-index {}? (TCP port {})", n, VKR_BASE_PORT + n);
        }
        // The first `--port` found before `--` always throws, whatever its value.
        throw UsageError("there is no --port option: " + hint);
    }
}

void CheckEnvironment(const CLI::App &app, const std::vector<std::string> &args) {
    // `end` is the position of `--`, or the size of `args`; words after `--` never count as
    // options.
    const std::size_t end = std::find(args.begin(), args.end(), "--") - args.begin();
    for (const CLI::Option *o : app.get_options()) {
        const std::string var = o->get_envname();
        if (var.empty()) continue;
        const char *text = std::getenv(var.c_str());
        if (text == nullptr) continue;
        // An option on the command line wins: its variable is not read.
        bool given = false;
        for (std::size_t i = 0; i < end && !given; ++i)
            for (const std::string &n : o->get_lnames()) given = given || args[i] == "--" + n || args[i].rfind("--" + n + "=", 0) == 0;
        for (std::size_t i = 0; i < end && !given; ++i)
            for (const std::string &n : o->get_snames()) given = given || args[i].rfind("-" + n, 0) == 0;
        if (given) continue;
        std::string value = text;
        // Only the host variable is refused when empty.
        if (o->get_name() == "--host" ? value.empty() : false) throw UsageError(var + " is set but empty");
        // Only VELKOR_PORT_INDEX and VELKOR_TIMEOUT get value checks. They reuse the validators
        // from options.h, which return an empty string when the value passes.
        for (const std::string &check : {std::string("PORT_INDEX"), std::string("TIMEOUT")}) {
            if (var != "VELKOR_" + check) continue;
            const std::string problem = check == "TIMEOUT" ? Duration(1, 3600000)(value) : PortIndex()(value);
            if (!problem.empty()) throw UsageError(var + ": " + problem);
        }
    }
}

namespace {

// Edit distance kept in a single row; `diag` carries the previous row's value at column j-1 before
// that cell is overwritten. Example: "stauts" to "status" is 2.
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
    // Words other tools use for these commands.
    static const std::pair<const char *, const char *> kSynonyms[] = {
        {"get", "read"},        {"set", "write"},     {"put", "write"},        {"monitor", "watch"},
        {"mon", "watch"},       {"list", "scan"},     {"discover", "scan"},    {"flash", "upload"},
        {"firmware", "upload"}, {"config", "configure"}, {"sniff", "tap"},     {"web", "panel"},
        {"gui", "panel"},       {"version", "--version"}, {"show", "status"}, {"inputs", "read"}};
    // Synonyms are matched exactly and checked before any distance. The suggestion is taken as
    // written and is not checked against the subcommands.
    for (const auto &[synonym, command] : kSynonyms)
        if (word == synonym) return fmt::format("unknown command \"{}\": did you mean {}?", word, command);
    std::string best;
    // A suggestion must be at most 2 edits away. On a tie the earlier subcommand stays, because
    // the comparison is strict.
    for (const CLI::App *c : app.get_subcommands({}))
        if (Distance(word, c->get_name()) <= 2 &&
            (best.empty() || Distance(word, c->get_name()) < Distance(word, best)))
            best = c->get_name();
    return fmt::format("unknown command \"{}\"{}", word, best.empty() ? "" : fmt::format(": did you mean {}?", best));
}

int Refuse(const std::string &message, const std::string &command) {
    // With no command, the hint points to `velkor --help`.
    fmt::print(stderr, "velkor: {}\nRun 'velkor {}--help' for the options.\n", message,
               command.empty() ? "" : command + " ");
    return kExitUsage;
}

}  // namespace velkor::cli
