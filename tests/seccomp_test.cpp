// Sandboxes (container runtimes' default seccomp policies among them) may
// refuse process_vm_readv and process_vm_writev, which the library normally
// uses to touch caller memory safely. Refused with ENOSYS or EPERM, every
// guarded access and every function still works, and bad memory is still
// reported instead of crashing. The filter cannot be lifted again, so each
// policy runs in a child process: this test program started anew with only
// SeccompChild.* selected.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/guard.h"
#include "support/badmem.h"
#include "support/peer.h"
#include "velkor.h"

extern char **environ;

using namespace vkrtest;

namespace {

constexpr const char *kChildVariable = "VKR_TEST_SECCOMP_CHILD";  // "<errno>:<report fd>"

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_I386;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Makes process_vm_readv and process_vm_writev fail with err for this
// thread and every thread it starts later.
bool RefuseProcessVm(int err) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Every guard routine on memory that is read-write, read-only and without
// access: the same answers as without the filter.
void ExpectGuardsWork() {
    const std::size_t page = Pages::PageSize();
    Pages rw(2, Pages::ReadWrite), ro(1, Pages::ReadWrite), na(1, Pages::NoAccess);
    std::memcpy(rw.data(), "hello", 6);
    std::memcpy(ro.data(), "hello", 6);
    ro.Protect(Pages::ReadOnly);
    struct Case {
        const char *name;
        uint8_t *p;
        bool readable, writable;
    } cases[] = {{"read-write", rw.data(), true, true},
                 {"read-only", ro.data(), true, false},
                 {"no access", na.data(), false, false},
                 {"null", nullptr, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char in[6] = {};
        EXPECT_EQ(vkr::guard::CopyIn(in, c.p, sizeof in), c.readable);
        if (c.readable) EXPECT_STREQ(in, "hello");
        EXPECT_EQ(vkr::guard::ProbeRead(c.p, 6), c.readable);
        std::size_t len = 0;
        EXPECT_EQ(vkr::guard::CStrLen(reinterpret_cast<const char *>(c.p), &len), c.readable);
        if (c.readable) EXPECT_EQ(len, 5u);
        EXPECT_EQ(vkr::guard::CopyOut(c.p ? c.p + 8 : nullptr, "abcd", 4), c.writable);
        EXPECT_EQ(vkr::guard::Fill(c.p ? c.p + 12 : nullptr, 0x5A, 4), c.writable);
        if (c.writable) EXPECT_EQ(std::memcmp(c.p + 8, "abcd\x5A\x5A\x5A\x5A", 8), 0);
    }
    // Larger than one pipe transfer, and running into a page without access.
    std::vector<uint8_t> big(2 * page), back(2 * page);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 1);
    EXPECT_TRUE(vkr::guard::CopyOut(rw.data(), big.data(), big.size()));
    EXPECT_TRUE(vkr::guard::CopyIn(back.data(), rw.data(), back.size()));
    EXPECT_EQ(back, big);
    EXPECT_TRUE(vkr::guard::Fill(rw.data(), 0, 2 * page));
    EXPECT_EQ(rw.data()[2 * page - 1], 0);
    rw.Protect(Pages::NoAccess, 1);
    EXPECT_FALSE(vkr::guard::CopyIn(back.data(), rw.data() + page - 8, 16));
    EXPECT_FALSE(vkr::guard::CopyOut(rw.data() + page - 8, big.data(), 16));
    EXPECT_FALSE(vkr::guard::Fill(rw.data(), 1, page + 1));
    // A failed access leaves nothing behind: the next one moves the right bytes.
    EXPECT_TRUE(vkr::guard::CopyIn(back.data(), rw.data() + page - 8, 8));
    EXPECT_EQ(std::memcmp(back.data(), std::vector<uint8_t>(8, 1).data(), 8), 0);
}

}  // namespace

// Runs only in the child that ProcessVmRefused starts.
TEST(SeccompChild, EveryFunctionWorks) {
    const char *spec = std::getenv(kChildVariable);
    if (!spec) GTEST_SKIP() << "runs in a child process of Guard.WorksWhenProcessVmIsRefused";
    const int err = std::atoi(spec);
    const int report = std::atoi(std::strchr(spec, ':') + 1);

    // The module: one read answered with six input bytes.
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Reply(5, Frame("R_OK" + B({6, 1, 2, 3, 4, 5, 6})));
    peer.Start();

    if (!RefuseProcessVm(err)) {
        // A sandbox of our own may forbid installing filters.
        (void)!write(report, "unsupported", 11);
        GTEST_SKIP() << "cannot install a seccomp filter: " << std::strerror(errno);
    }
    char from = 1, to = 0;
    iovec local{&to, 1}, remote{&from, 1};
    ASSERT_EQ(process_vm_readv(getpid(), &local, 1, &remote, 1, 0), -1);
    ASSERT_EQ(errno, err);

    ExpectGuardsWork();

    Pages na(1, Pages::NoAccess);
    EXPECT_EQ(VKR_Connect(reinterpret_cast<const char *>(na.data()), 0), nullptr);
    EXPECT_EQ(VKR_GetLastError(), static_cast<uint32_t>(VKR_ERROR_NOACCESS));
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr) << VKR_GetLastError();
    EXPECT_EQ(VKR_SetTimeout(h, 10000), 0u);
    int32_t n = 8;
    EXPECT_EQ(VKR_DIO_ReadAll(reinterpret_cast<VKR_HANDLE>(na.data()), &n, nullptr), VKR_ERROR_INVALID_HANDLE);
    n = 8;
    EXPECT_EQ(VKR_DIO_ReadAll(h, &n, na.data()), VKR_ERROR_NOACCESS);  // refused before sending
    uint8_t buf[10];
    std::memset(buf, 0xEE, sizeof buf);
    n = 8;
    EXPECT_EQ(VKR_DIO_ReadAll(h, &n, buf), 0u);
    EXPECT_EQ(n, 6);
    const uint8_t expected[10] = {1, 2, 3, 4, 5, 6, 0, 0, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0);
    EXPECT_TRUE(peer.WaitReceived(5));
    EXPECT_EQ(peer.Received(), B({4, 'R', 'A', 'D', 'I'}));
    EXPECT_EQ(VKR_Disconnect(h), 0u);

    if (!::testing::Test::HasFailure()) (void)!write(report, "done", 4);
}

TEST(Guard, WorksWhenProcessVmIsRefused) {
    for (int err : {ENOSYS, EPERM}) {
        SCOPED_TRACE(err == ENOSYS ? "ENOSYS" : "EPERM");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Everything the child needs is prepared before fork: it only execs.
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kChildVariable) + "=" + std::to_string(err) + ":" + std::to_string(fds[1]));
        std::vector<char *> envp;
        for (auto &s : env) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe", filter[] = "--gtest_filter=SeccompChild.*";
        char *argv[] = {self, filter, nullptr};
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            execve(self, argv, envp.data());
            _exit(127);
        }
        close(fds[1]);
        std::string said;
        char c[16];
        for (ssize_t k; (k = read(fds[0], c, sizeof c)) > 0;) said.append(c, static_cast<std::size_t>(k));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (said == "unsupported") GTEST_SKIP() << "seccomp filters cannot be installed here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        EXPECT_EQ(said, "done") << "the child did not finish its checks";
    }
}

#endif  // __linux__
