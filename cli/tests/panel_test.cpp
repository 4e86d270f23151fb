// `velkor panel` and `velkor-sim --http` as processes, over raw HTTP: a
// request refused by its header is answered before its body is sent, and
// the panel's uploaded files stay private and go with their jobs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/child.h"
#include "support/peer.h"

namespace fs = std::filesystem;
using vkrtest::Child;

namespace {

// What a loaded machine may add to any wait: answers that need nothing but
// the server's own loop come well within it.
constexpr int kMarginMs = 20000;
// The panel's reply time-out in these tests; an upload waits twice as long.
constexpr int kTimeoutMs = 1000;

const char kFirmware[] = ":020000040000FA\r\n:0100000055AA\r\n:00000001FF\r\n";

struct Url {
    std::string ip;
    uint16_t port = 0;
    std::string token;
    std::string HostPort() const { return ip + ":" + std::to_string(port); }
};

Url ParseUrl(const std::string &line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(http://([0-9.]+):(\d+)/\?token=(\w+))")))
        throw std::runtime_error("no URL in: " + line);
    return {m[1], uint16_t(std::stoi(m[2])), m[3]};
}

// One HTTP/1.1 connection, read with deadlines.
class Conn {
public:
    explicit Conn(const Url &u) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(u.port);
        inet_pton(AF_INET, u.ip.c_str(), &a.sin_addr);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to " + u.HostPort());
    }
    ~Conn() { close(fd_); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    void Send(const std::string &s) {
        for (std::size_t done = 0; done < s.size();) {
            const ssize_t n = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += std::size_t(n);
        }
    }

    struct Answer {
        int status = 0;
        std::string head, body;
    };
    // The next response (an interim "100 Continue" is one), or nothing at
    // the deadline or the end of the connection.
    std::optional<Answer> Read(int ms = kMarginMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto blank = in_.find("\r\n\r\n");
            if (blank != std::string::npos) {
                Answer a;
                a.head = in_.substr(0, blank + 2);
                a.status = std::atoi(a.head.c_str() + 9);
                std::size_t length = 0;
                std::smatch m;
                if (std::regex_search(a.head, m, std::regex("\r\nContent-Length: *(\\d+)", std::regex::icase)))
                    length = std::stoul(m[1]);
                if (in_.size() >= blank + 4 + length) {
                    a.body = in_.substr(blank + 4, length);
                    in_.erase(0, blank + 4 + length);
                    return a;
                }
            }
            if (!Fill(end)) return std::nullopt;
        }
    }

    // True once `text` came (an event of a stream, say); false at the
    // deadline or the end of the connection.
    bool WaitText(const std::string &text, int ms = kMarginMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (in_.find(text) == std::string::npos)
            if (!Fill(end)) return false;
        return true;
    }

    // True once the server ended the connection (what was still unread is
    // dropped); false at the deadline.
    bool WaitClosed(int ms = kMarginMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Fill(end)) in_.clear();
        return eof_;
    }

private:
    bool Fill(std::chrono::steady_clock::time_point end) {
        if (eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, std::size_t(n));
        return true;
    }

    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

// velkor-sim serving modules 0 and 1 with its page; module 1 never answers.
class Sim {
public:
    Sim() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            ip_ = vkrtest::NextLoopback();
            proc_ = std::make_unique<Child>(std::vector<std::string>{VELKOR_SIM_PATH, "--bind", ip_, "--ports", "0-1",
                                                                     "--no-stdin", "--fault", "silent:module=1",
                                                                     "--http", ip_ + ":0"});
            if (auto line = proc_->WaitLine("listening on ", kMarginMs)) {
                url_ = ParseUrl(*line);
                return;
            }
            proc_->ExitCode();
            if (proc_->Err().find("cannot listen") == std::string::npos) break;  // not a taken address
        }
        throw std::runtime_error("velkor-sim did not start: " + proc_->Err());
    }
    const std::string &Ip() const { return ip_; }
    const Url &Http() const { return url_; }

private:
    std::string ip_;
    Url url_;
    std::unique_ptr<Child> proc_;
};

// velkor panel on one module of the simulator, its temporary files in tmp.
class Panel {
public:
    Panel(const std::string &host, int module, const fs::path &tmp) {
        proc_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/env", "TMPDIR=" + tmp.string(), VELKOR_CLI_PATH, "--host", host, "--port-index",
            std::to_string(module), "--timeout", std::to_string(kTimeoutMs), "panel", "--listen", host + ":0"});
        const auto line = proc_->WaitLine(" at http://", kMarginMs);
        if (!line) throw std::runtime_error("velkor panel did not start: " + proc_->Err());
        url_ = ParseUrl(*line);
    }
    const Url &Http() const { return url_; }
    // Ctrl+C; the exit code, or nothing when it did not end within the bound:
    // the command under way (at most an upload's wait) and the margin.
    std::optional<int> Interrupt(int sig = SIGINT) {
        proc_->Signal(sig);
        return proc_->ExitCode(3 * kTimeoutMs + kMarginMs);
    }
    const std::string &Err() const { return proc_->Err(); }

private:
    std::unique_ptr<Child> proc_;
    Url url_;
};

std::string Header(const std::string &method, const std::string &path, const std::vector<std::string> &fields) {
    std::string h = method + " " + path + " HTTP/1.1\r\n";
    for (const auto &f : fields) h += f + "\r\n";
    return h + "\r\n";
}

class TempDir {
public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "velkor-panel-test-XXXXXX").string();
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &Path() const { return path_; }

private:
    fs::path path_;
};

class HttpServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new Sim(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    static Sim *sim_;
};
Sim *HttpServers::sim_ = nullptr;

// A request refused on its header is answered at once, without "100
// Continue", while its body has not been sent (and never is), and the
// connection is then ended: a refused body costs the server nothing. A
// request that passes gets "100 Continue" and goes through.
TEST_F(HttpServers, RefuseOnTheHeaderBeforeTheBody) {
    TempDir tmp;
    Panel panel(sim_->Ip(), 0, tmp.Path());
    struct Program {
        const char *name;
        Url url;
        std::string path, type;
        std::size_t limit;
        std::string goodBody;
        int goodStatus;
    };
    const std::vector<Program> programs = {
        // A file the library refuses: the answer shows that its body was read.
        {"velkor panel", panel.Http(), "/api/upload", "application/octet-stream", 32u << 20, ":0100000055aa\r\n",
         400},
        {"velkor-sim --http", sim_->Http(), "/api/control", "application/json", 64u << 10,
         R"({"line": "set input 5 on module 0"})", 200},
    };
    for (const auto &p : programs) {
        SCOPED_TRACE(p.name);
        const std::string host = "Host: " + p.url.HostPort(), token = "X-Velkor-Token: " + p.url.token,
                          type = "Content-Type: " + p.type, big = "Content-Length: " + std::to_string(p.limit);
        struct Case {
            const char *name;
            std::vector<std::string> fields;
            int status;
        };
        const std::vector<Case> cases = {
            {"no token", {host, type, big}, 401},
            {"wrong token", {host, "X-Velkor-Token: " + std::string(32, '0'), type, big}, 401},
            {"no token, body in chunks", {host, type, "Transfer-Encoding: chunked"}, 401},
            {"no token, Expect: 100-continue", {host, type, big, "Expect: 100-continue"}, 401},
            {"rebound Host name", {"Host: attacker.example:" + std::to_string(p.url.port), token, type, big}, 403},
            {"foreign Origin", {host, "Origin: http://attacker.example", token, type, big}, 403},
            {"form content type", {host, token, "Content-Type: application/x-www-form-urlencoded", big}, 415},
            {"longer than the route takes",
             {host, token, type, "Content-Length: " + std::to_string(p.limit + 1), "Expect: 100-continue"},
             413},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Conn conn(p.url);
            conn.Send(Header("POST", p.path, c.fields));
            const auto a = conn.Read();
            ASSERT_TRUE(a) << "no answer while the body is not sent";
            EXPECT_EQ(a->status, c.status) << a->head << a->body;
            EXPECT_NE(a->body.find("\"ok\":false"), std::string::npos) << a->body;
            EXPECT_NE(a->head.find("Connection: close"), std::string::npos) << a->head;
            EXPECT_TRUE(conn.WaitClosed()) << "the connection stays open for a body that is refused";
        }

        SCOPED_TRACE("a good request with Expect: 100-continue");
        Conn conn(p.url);
        conn.Send(Header("POST", p.path,
                         {host, token, type, "Content-Length: " + std::to_string(p.goodBody.size()),
                          "Expect: 100-continue"}));
        const auto interim = conn.Read();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100) << interim->head;
        conn.Send(p.goodBody);
        const auto a = conn.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, p.goodStatus) << a->head << a->body;
        // A refusal without a body leaves the connection open for the next request.
        conn.Send(Header("GET", "/api/info", {host}));
        const auto refused = conn.Read();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        conn.Send(Header("GET", "/api/info", {host, token}));
        const auto info = conn.Read();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, 200) << info->body;
    }
    EXPECT_EQ(panel.Interrupt(), 0) << panel.Err();
}

// Every file under dir, directories left out.
std::vector<fs::path> Files(const fs::path &dir) {
    std::vector<fs::path> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(e.path());
    return out;
}

std::string Upload(const Url &u, const std::string &body) {
    return Header("POST", "/api/upload",
                  {"Host: " + u.HostPort(), "X-Velkor-Token: " + u.token, "Content-Type: application/octet-stream",
                   "Content-Length: " + std::to_string(body.size())}) +
           body;
}

// The uploaded files live in a directory of the panel's own, mode 0700, and
// each goes when its upload is answered: accepted, refused as a file, or
// refused because the queue is full. Ctrl+C with uploads queued leaves
// nothing behind, the directory included.
TEST_F(HttpServers, PanelUploadFilesArePrivateAndGoWithTheirJobs) {
    TempDir tmp;
    {
        Panel panel(sim_->Ip(), 0, tmp.Path());
        std::vector<fs::path> dirs;
        for (const auto &e : fs::directory_iterator(tmp.Path())) dirs.push_back(e.path());
        ASSERT_EQ(dirs.size(), 1u) << "one directory, made at start";
        struct stat st{};
        ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dirs[0];

        for (const auto &[body, status] : std::vector<std::pair<std::string, int>>{
                 {kFirmware, 200}, {":0100000055aa\r\n", 400}, {"", 400}}) {
            Conn conn(panel.Http());
            conn.Send(Upload(panel.Http(), body));
            const auto a = conn.Read(2 * kTimeoutMs + kMarginMs);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->status, status) << a->body;
            EXPECT_EQ(Files(tmp.Path()), std::vector<fs::path>{}) << "after a " << status;
        }
        EXPECT_EQ(panel.Interrupt(), 0) << panel.Err();
        EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the directory is removed at exit";
    }

    // Module 1 never answers: the first upload holds the worker, the next
    // ones queue, and those beyond the queue are refused at once.
    Panel panel(sim_->Ip(), 1, tmp.Path());
    constexpr int kUploads = 20;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kUploads; ++i) {
        conns.push_back(std::make_unique<Conn>(panel.Http()));
        conns.back()->Send(Upload(panel.Http(), kFirmware));
    }
    // At most 16 wait in the queue and one on the worker: the others are
    // answered at once.
    std::vector<bool> answered(kUploads);
    int busy = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMarginMs);
    while (busy < kUploads - 17 && std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (answered[i]) continue;
            const auto a = conns[i]->Read(10);
            if (!a) continue;
            answered[i] = true;
            EXPECT_EQ(a->status, 503) << a->body;
            busy += a->status == 503;
        }
    }
    ASSERT_GE(busy, kUploads - 17);
    for (const auto &f : Files(tmp.Path())) {
        struct stat st{};
        ASSERT_EQ(stat(f.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
    }
    EXPECT_EQ(panel.Interrupt(), 0) << panel.Err();
    EXPECT_EQ(Files(tmp.Path()), std::vector<fs::path>{}) << "files left after Ctrl+C";
    EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the directory is removed at exit";
}

// SIGTERM, as a service manager stops it, ends the panel as Ctrl+C does:
// the upload under way on a module that never answers is finished and
// answered first, then the panel exits with 0 and its directory is gone.
TEST_F(HttpServers, PanelStopsOnSigtermOnceTheUploadUnderWayIsAnswered) {
    TempDir tmp;
    Panel panel(sim_->Ip(), 1, tmp.Path());
    const Url &u = panel.Http();
    Conn events(u);
    events.Send(Header("GET", "/api/events", {"Host: " + u.HostPort(), "X-Velkor-Token: " + u.token}));
    Conn upload(u);
    upload.Send(Upload(u, kFirmware));
    // Its first progress event: the upload holds the worker (after at most
    // one read of the module, which times out).
    ASSERT_TRUE(events.WaitText("event: upload", kTimeoutMs + kMarginMs)) << panel.Err();
    EXPECT_EQ(panel.Interrupt(SIGTERM), 0) << panel.Err();
    const auto a = upload.Read();
    ASSERT_TRUE(a) << "the upload under way was dropped";
    EXPECT_EQ(a->status, 502) << a->body;
    EXPECT_NE(a->body.find("ERROR_TIMEOUT"), std::string::npos) << a->body;
    EXPECT_TRUE(fs::is_empty(tmp.Path())) << "the directory is removed at exit";
}

}  // namespace
