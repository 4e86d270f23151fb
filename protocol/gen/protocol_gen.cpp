// protocol-gen: writes the table of the protocol (velkor_protocol.h) into the
// marked regions of the files in other languages: the Wireshark dissector,
// the Python package and the page of the panel; and the simulator's table of
// control lines (sim/control_verbs.def) into its manual page and
// docs/simulator.md. A region runs from the line
// holding "velkor-generated: begin" to the one holding "velkor-generated: end";
// everything between them is replaced, the marker lines are kept.
//
//   protocol-gen --write SOURCE_DIR   rewrites the regions that differ
//   protocol-gen --check SOURCE_DIR   exit 1, naming them, when any differs
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "velkor_protocol.h"

namespace {

namespace p = velkor::protocol;

// A string literal that Lua, Python and JavaScript read alike.
std::string Q(std::string_view s) {
    // Only the double quote and backslash are escaped: a"b\c becomes "a\"b\\c"; other characters,
    // line breaks included, are copied as they are.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Each switch turns a table enum into the lower-case word written into the generated files; a
// value outside the enum yields an empty string.
const char *RequestName(p::RequestShape s) {
    switch (s) {
    case p::RequestShape::Empty: return "empty";
    case p::RequestShape::Latch: return "latch";
    case p::RequestShape::Configure: return "configure";
    case p::RequestShape::Outputs: return "outputs";
    case p::RequestShape::MaskAndData: return "mask_and_data";
    case p::RequestShape::Address: return "address";
    case p::RequestShape::Network: return "network";
    case p::RequestShape::UploadBegin: return "upload_begin";
    case p::RequestShape::Record: return "record";
    case p::RequestShape::UploadEnd: return "upload_end";
    }
    return "";
}

const char *ReplyName(p::ReplyShape s) {
    switch (s) {
    case p::ReplyShape::None: return "none";
    case p::ReplyShape::Status: return "status";
    case p::ReplyShape::Levels: return "levels";
    case p::ReplyShape::LevelsLatched: return "levels_latched";
    case p::ReplyShape::Count: return "count";
    case p::ReplyShape::Address: return "address";
    case p::ReplyShape::Network: return "network";
    case p::ReplyShape::Records: return "records";
    }
    return "";
}

const char *KindName(p::FieldKind k) {
    switch (k) {
    case p::FieldKind::Number: return "number";
    case p::FieldKind::Version: return "version";
    case p::FieldKind::Address: return "address";
    case p::FieldKind::Seconds: return "seconds";
    case p::FieldKind::Saturated: return "saturated";
    case p::FieldKind::PortBytes: return "port_bytes";
    case p::FieldKind::PortBits: return "port_bits";
    }
    return "";
}

// The public header's constants the Python package repeats, with what
// each is.
struct HeaderConstant {
    // The name is written without the VKR_ prefix and the value as a plain integer.
    const char *name;
    long value;
    std::string what;
};
// Puts quotes around a word for descriptive text only; nothing inside is escaped.
std::string Word(std::string_view w) { return "\"" + std::string(w) + "\""; }
// The descriptions are built when the program starts, from the command codes of the protocol
// table.
const HeaderConstant kHeaderConstants[] = {
    {"BASE_PORT", VKR_BASE_PORT, "module k listens on BASE_PORT + k"},
    {"DEFAULT_TIMEOUT_MS", VKR_DEFAULT_TIMEOUT_MS, "a new connection's reply time-out"},
    {"PORT_INDEX_COUNT", VKR_PORT_INDEX_COUNT, "port indices 0 to 15"},
    {"LINE_COUNT", VKR_LINE_COUNT, "digital lines of one module"},
    {"PORT_COUNT", VKR_PORT_COUNT, "8-line ports of one module"},
    {"MAX_DATA_BYTES", VKR_MAX_DATA_BYTES,
     "data bytes of one " + Word(p::kWriteAll.code) + " or " + Word(p::kWriteMasked.code) + " request"},
    {"MAX_CONFIG_BYTES", VKR_MAX_CONFIG_BYTES, "configuration bytes of one " + Word(p::kConfigure.code) + " request"},
    {"UPLOAD_TIMEOUT_FACTOR", VKR_UPLOAD_TIMEOUT_FACTOR, "an upload waits this many time-outs"},
};

struct ResultRow {
    unsigned code;
    const char *name;
    const char *text;
};
// Expanded from the header's VKR_RESULT_TABLE, so the Python table keeps the header's order and
// wording; #name turns ERROR_SUCCESS into the string "ERROR_SUCCESS".
const ResultRow kResults[] = {
#define VELKOR_RESULT_ROW_(code, name, text) {code, #name, text},
    VKR_RESULT_TABLE(VELKOR_RESULT_ROW_)
#undef VELKOR_RESULT_ROW_
};

std::string Lua() {
    std::ostringstream o;
    // The Lua region declares only locals, which the dissector code outside the markers uses.
    o << "local FIRST_PORT, LAST_PORT = " << p::kBasePort << ", " << p::kLastPort << "\n";
    o << "local PORT_COUNT = " << p::kPortCount << "\n";
    o << "local WORDS = { write_ok = " << Q(p::kWriteOk) << ", read_ok = " << Q(p::kReadOk)
      << ", error = " << Q(p::kError) << " }\n";
    o << "-- code = { name, label, success, request shape, reply shape[, field, field label] }\n";
    o << "local COMMANDS = {\n";
    // Commands are keyed by their code; field and field_label appear only for commands whose field
    // is set.
    for (const p::Command *c : p::kCommands) {
        o << "    " << c->code << " = { name = " << Q(c->name) << ", label = " << Q(c->label)
          << ", success = " << Q(p::SuccessWord(*c)) << ", request = " << Q(RequestName(c->request))
          << ", reply = " << Q(ReplyName(c->reply));
        if (c->field) o << ", field = " << Q(c->field) << ", field_label = " << Q(c->fieldLabel);
        o << ", reply_bytes = " << p::ReadReplyBytes(c->reply) << " },\n";
    }
    o << "}\n";
    o << "local ERRORS = {\n";
    for (const auto &e : p::kModuleCodes) o << "    [" << e.code << "] = " << Q(e.meaning) << ",\n";
    o << "}\n";
    o << "local UNKNOWN_CODE = " << Q(p::kUnknownCodeMeaning) << "\n";
    // The int conversion keeps the layout printed as a number even when its type is one byte wide.
    o << "local STATUS_SIZE, STATUS_LAYOUT = " << p::kStatusSize << ", " << int(p::kStatusLayout) << "\n";
    o << "local STATUS_FIELDS = {\n";
    for (const auto &f : p::kStatusFields)
        o << "    { offset = " << f.offset << ", size = " << f.size << ", name = " << Q(f.name)
          << ", label = " << Q(f.label) << ", kind = " << Q(KindName(f.kind)) << " },\n";
    o << "}\n";
    return o.str();
}

std::string PythonCodes() {
    std::ostringstream o;
    o << "# (code, name, sentence), in the header's order.\n";
    o << "RESULT_TABLE: Tuple[Tuple[int, str, str], ...] = (\n";
    for (const auto &r : kResults) o << "    (" << r.code << ", " << Q(r.name) << ", " << Q(r.text) << "),\n";
    o << ")\n\n";
    o << "# The module's sizes and the library's defaults, as velkor.h defines them\n";
    o << "# (VKR_<name>).\n";
    o << "HEADER_CONSTANTS: Dict[str, int] = {\n";
    for (const auto &c : kHeaderConstants) o << "    " << Q(c.name) << ": " << c.value << ",  # " << c.what << "\n";
    o << "}\n\n";
    o << "# The module's own error codes after " << Word(p::kError) << ": (code, name, meaning).\n";
    o << "MODULE_CODES: Tuple[Tuple[int, str, str], ...] = (\n";
    for (const auto &e : p::kModuleCodes) o << "    (" << e.code << ", " << Q(e.name) << ", " << Q(e.meaning) << "),\n";
    o << ")\n";
    o << "UNKNOWN_MODULE_CODE = " << Q(p::kUnknownCodeMeaning) << "\n";
    o << "ERROR_WORD = " << Q(p::kError) << "  # the status word of a refusal\n\n";
    o << "# Command codes by the table's names, and the data bytes of each read's reply.\n";
    o << "COMMAND_CODES: Dict[str, str] = {\n";
    for (const p::Command *c : p::kCommands) o << "    " << Q(c->name) << ": " << Q(c->code) << ",\n";
    o << "}\n";
    o << "READ_REPLY_BYTES: Dict[str, int] = {\n";
    // Only commands whose reply carries read data get a READ_REPLY_BYTES entry; a zero from
    // ReadReplyBytes leaves the command out.
    for (const p::Command *c : p::kCommands)
        if (p::ReadReplyBytes(c->reply) != 0) o << "    " << Q(c->code) << ": " << p::ReadReplyBytes(c->reply) << ",\n";
    o << "}\n";
    return o.str();
}

std::string PythonStatus() {
    std::ostringstream o;
    o << "STATUS_SIZE = " << p::kStatusSize << "  # bytes of a layout-" << int(p::kStatusLayout) << " block\n";
    o << "STATUS_LAYOUT = " << int(p::kStatusLayout) << "\n";
    o << "# (offset, size, name, label, kind)\n";
    o << "STATUS_FIELDS: Tuple[Tuple[int, int, str, str, str], ...] = (\n";
    for (const auto &f : p::kStatusFields)
        o << "    (" << f.offset << ", " << f.size << ", " << Q(f.name) << ", " << Q(f.label) << ", "
          << Q(KindName(f.kind)) << "),\n";
    o << ")\n";
    return o.str();
}

std::string Page() {
    std::ostringstream o;
    // Every line is indented two spaces to sit inside the page's script.
    o << "  const PORTS = " << p::kPortCount << ", LINES = " << p::kLineCount << ";\n";
    o << "  // [name, label] of the status block's fields, in the block's order.\n";
    o << "  const STATUS_FIELDS = [\n";
    for (const auto &f : p::kStatusFields) o << "    [" << Q(f.name) << ", " << Q(f.label) << "],\n";
    o << "  ];\n";
    o << "  const MODULE_CODES = {\n";
    for (const auto &e : p::kModuleCodes) o << "    " << e.code << ": " << Q(e.meaning) << ",\n";
    o << "  };\n";
    o << "  const UNKNOWN_CODE = " << Q(p::kUnknownCodeMeaning) << ";\n";
    o << "  const ERROR_WORD = " << Q(p::kError) << ";  // the status word of a refusal\n";
    return o.str();
}

// The simulator's control lines: grammar and description.
struct ControlVerb {
    const char *grammar;
    const char *description;
};
// The X-macro keeps grammar and description from each control_verbs.def entry and drops the
// handler.
const ControlVerb kControlVerbs[] = {
#define VELKOR_CONTROL_VERB(handler, grammar, description) {grammar, description},
#include "control_verbs.def"
#undef VELKOR_CONTROL_VERB
};

// roff's own characters as text: a backslash, and a hyphen that is a minus.
std::string RoffText(std::string_view s) {
    std::string out;
    for (char c : s) {
        // In roff \e prints a backslash and \- prints a minus sign rather than a hyphen.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

// A grammar with its fixed and choice words bold and its placeholders
// italic: "set input LINE on|off" -> \fBset input \fILINE \fBon\fR|\fBoff\fR.
std::string RoffGrammar(std::string_view g) {
    // Traced on "LINE on|off": L switches to italic, the space keeps the current font, o switches
    // to bold, the pipe to roman; a font escape is written only when the font changes.
    std::string out;
    char font = 'R';
    for (char c : g) {
        const bool lower = c >= 'a' && c <= 'z', upper = (c >= 'A' && c <= 'Z') || c == '_';
        const char want = lower ? 'B' : upper ? 'I' : c == ' ' ? font : 'R';
        if (want != font) out += std::string("\\f") + want;
        font = want;
        out += RoffText(std::string_view(&c, 1));
    }
    // A closing \fR is added only when the text ends in a font other than roman.
    return font == 'R' ? out : out + "\\fR";
}

// Markdown's `code` spans in bold; a leading dot or quote stays text.
std::string RoffDescription(std::string_view d) {
    // Without \& a line starting with a dot or an apostrophe would be read by roff as a request.
    std::string out = !d.empty() && (d[0] == '.' || d[0] == '\'') ? "\\&" : "";
    bool code = false;
    for (char c : d) {
        // Each backtick toggles between bold and roman and is itself dropped.
        if (c == '`') {
            out += code ? "\\fR" : "\\fB";
            code = !code;
        } else {
            out += RoffText(std::string_view(&c, 1));
        }
    }
    return out;
}

std::string SimManual() {
    std::ostringstream o;
    // .TP makes a tagged paragraph: the grammar line is the tag, the description its indented
    // body.
    for (const auto &v : kControlVerbs)
        o << ".TP\n" << RoffGrammar(v.grammar) << "\n" << RoffDescription(v.description) << "\n";
    return o.str();
}

// A Markdown table cell: its pipes escaped.
std::string Cell(std::string_view s) {
    std::string out;
    // An unescaped pipe would end the column early: "on|off" becomes "on\|off".
    for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

std::string SimDocs() {
    std::ostringstream o;
    o << "| Line | Effect |\n|---|---|\n";
    for (const auto &v : kControlVerbs) o << "| `" << Cell(v.grammar) << "` | " << Cell(v.description) << " |\n";
    return o.str();
}

// `from` names the source in the --check message; only the simulator regions override it.
struct Region {
    const char *path;  // from the source directory
    std::function<std::string()> text;
    const char *from = "the protocol table";
};

// Regions are read and written in this order, and main stops at the first one it cannot read or
// splice.
const Region kRegions[] = {
    {"contrib/wireshark/velkor.lua", Lua},
    {"python/velkor/_codes.py", PythonCodes},
    {"python/velkor/status.py", PythonStatus},
    {"web/page/panel.js", Page},
    {"cli/man/velkor-sim.1", SimManual, "the simulator's control lines (sim/control_verbs.def)"},
    {"docs/simulator.md", SimDocs, "the simulator's control lines (sim/control_verbs.def)"},
};

bool ReadFile(const std::string &path, std::string &out) {
    // Binary mode keeps line endings byte for byte, so comparing the spliced text with the file is
    // exact.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// The file with its region replaced; false when the markers are missing.
bool Splice(const std::string &file, const std::string &region, std::string &out) {
    // With "x\n# velkor-generated: begin\nold\n# velkor-generated: end\n", bodyStart is the
    // newline closing the begin line, endLine is the newline after "old", and the result is the
    // begin line, the new region, then "# velkor-generated: end\n": both marker lines survive
    // whole.
    const std::size_t b = file.find("velkor-generated: begin");
    if (b == std::string::npos) return false;
    const std::size_t bodyStart = file.find('\n', b);
    if (bodyStart == std::string::npos) return false;
    const std::size_t e = file.find("velkor-generated: end", bodyStart);
    if (e == std::string::npos) return false;
    // The search backwards from the end marker stops at bodyStart at the latest, so the cut can
    // never start before the body.
    const std::size_t endLine = file.rfind('\n', e);
    // The region text itself must end in a newline or the end marker is joined to its last line.
    out = file.substr(0, bodyStart + 1) + region + file.substr(endLine + 1);
    return true;
}

}  // namespace

// Exit 2 for bad usage or a file that cannot be read, spliced or replaced, 1 when --check finds a
// differing region, 0 otherwise, including --write after rewriting.
int main(int argc, char **argv) {
    if (argc != 3 || (std::string(argv[1]) != "--write" && std::string(argv[1]) != "--check")) {
        std::fprintf(stderr, "usage: protocol-gen --write|--check SOURCE_DIR\n");
        return 2;
    }
    const bool write = std::string(argv[1]) == "--write";
    const std::string root = argv[2];
    int differ = 0;
    for (const Region &r : kRegions) {
        const std::string path = root + "/" + r.path;
        std::string file, now;
        if (!ReadFile(path, file)) {
            std::fprintf(stderr, "protocol-gen: cannot read %s\n", path.c_str());
            return 2;
        }
        if (!Splice(file, r.text(), now)) {
            std::fprintf(stderr, "protocol-gen: %s has no region between \"velkor-generated: begin\" and "
                                 "\"velkor-generated: end\"\n", path.c_str());
            return 2;
        }
        // An unchanged file is neither counted nor rewritten, so its modification time stays.
        if (now == file) continue;
        ++differ;
        // Check mode keeps going, so one run names every differing region.
        if (!write) {
            std::fprintf(stderr, "protocol-gen: the generated region of %s differs from %s "
                                 "(build the protocol_regions target, or run protocol-gen --write)\n", r.path, r.from);
            continue;
        }
        // A new file put in place whole: a reader never sees half of it.
        const std::string tmp = path + ".protocol-gen";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << now;
            // The stream state is checked after the write, so a failed write never reaches the
            // rename and the original file stays.
            if (!out) {
                std::fprintf(stderr, "protocol-gen: cannot write %s\n", tmp.c_str());
                return 2;
            }
        }
        // On a failed rename the temporary file is removed and the original is left as it was.
        if (std::rename(tmp.c_str(), path.c_str()) != 0) {
            std::fprintf(stderr, "protocol-gen: cannot replace %s\n", path.c_str());
            std::remove(tmp.c_str());
            return 2;
        }
        std::printf("protocol-gen: wrote the generated region of %s\n", r.path);
    }
    return write || differ == 0 ? 0 : 1;
}
