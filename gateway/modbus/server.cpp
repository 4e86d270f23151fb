/*
 * Serves Modbus TCP for the gateway from a socket that libmodbus sets up. Start checks the
 * options, listens and runs AcceptLoop on its own thread. AcceptLoop filters peers by network and
 * by the client limit, then hands each accepted socket to a detached thread running ServeClient.
 * ServeClient frames each request with libmodbus plus CompleteAdu and passes it to Handle, which
 * answers reads from backend snapshots and sends coil and holding-register writes to the backend,
 * checking the read-back. Stop wakes the acceptor through an eventfd, shuts down every client
 * socket and waits until the active count kept under mutex_ reaches zero.
 */
#include "server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "map.h"

namespace velkor::gateway::modbus {

namespace {

// ServeClient also gives this to libmodbus as the byte timeout; CompleteAdu divides it by 1000 for
// poll, so it waits at most 500 ms for each further chunk.
constexpr int kByteTimeoutUs = 500000;  // between the bytes of one request

// Reads a big-endian 16-bit field, as Modbus sends them: bytes 0x12 0x34 give 0x1234.
uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Gives the index into Stats::requests and into kFunctions in AppendMetrics: codes 1 to 6 keep
// their number, 15 and 16 take 7 and 8, and every other code, 0 included, counts at index 0.
int FunctionIndex(uint8_t fc) {
    switch (fc) {
    case 1: case 2: case 3: case 4: case 5: case 6: return fc;
    case 15: return 7;
    case 16: return 8;
    default: return 0;
    }
}

// The exception for a failed write: the module did not answer (or the
// gateway has no connection to it), or it answered and refused.
int ExceptionFor(uint32_t code) {
    switch (code) {
    case 6:      // ERROR_INVALID_HANDLE: the gateway holds no connection now
    case 1203:   // ERROR_NO_NET_OR_BAD_PATH
    case 1222:   // ERROR_NO_NETWORK
    case 1460:   // ERROR_TIMEOUT
    case 2250:   // ERROR_NOT_CONNECTED
        return MODBUS_EXCEPTION_GATEWAY_TARGET;
    default:
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
}

// libmodbus reads as much of a request as its function code says; the MBAP
// header's length says how long it really is. Reads what is missing (for
// function codes libmodbus does not know) and refuses a request whose
// header disagrees with what was read, or whose framing cannot be trusted.
bool CompleteAdu(int fd, uint8_t *req, int rc, int &len) {
    // Eight bytes are the seven-byte MBAP header plus the function code, which ServeClient reads
    // at req[7].
    if (rc < 8) return false;
    if (U16(req + 2) != 0) return false;  // protocol id: Modbus is 0
    // The length counts the unit id and the PDU, so a register read carries 6 and the whole ADU is
    // 6 + 6 = 12 bytes.
    const int length = U16(req + 4);
    // Below 2 there is no room for the unit id and the function code; above the maximum, the reads
    // below would run past req.
    if (length < 2 || 6 + length > MODBUS_TCP_MAX_ADU_LENGTH) return false;
    const int total = 6 + length;
    // More bytes than the header announces means the framing is off, so the connection is refused
    // rather than guessing where the next request starts.
    if (rc > total) return false;
    // Each chunk gets its own poll wait, so the limit applies to the gap between chunks, not to
    // the whole request.
    while (rc < total) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kByteTimeoutUs / 1000) <= 0) return false;
        const ssize_t n = recv(fd, req + rc, static_cast<size_t>(total - rc), 0);
        // Zero is an orderly close by the peer and negative is a socket error; either one ends the
        // request.
        if (n <= 0) return false;
        rc += static_cast<int>(n);
    }
    len = total;
    return true;
}

}  // namespace

// Only stores the options and the backend; nothing listens until Start.
Server::Server(Options options, Backend &backend) : options_(std::move(options)), backend_(backend) {}

// Stop returns at once when the acceptor thread is not running, so destruction after an explicit
// Stop or a failed Start does nothing more.
Server::~Server() { Stop(); }

bool Server::Start(std::string &error) {
    // Only the first of the problems reaches the caller.
    const auto problems = CheckOptions(options_);
    if (!problems.empty()) {
        error = problems.front();
        return false;
    }
    modbus_t *ctx = modbus_new_tcp(options_.host.c_str(), options_.port);
    if (ctx == nullptr) {
        error = std::string("cannot set up the Modbus listener: ") + modbus_strerror(errno);
        return false;
    }
    // 64 is the listen backlog.
    const int fd = modbus_tcp_listen(ctx, 64);
    // errno is copied before modbus_free, which could change it, so the message names the listen
    // failure.
    const int saved = errno;
    modbus_free(ctx);  // the listening socket is ours; the context holds nothing else
    if (fd < 0) {
        error = "cannot listen for Modbus TCP on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                std::strerror(saved);
        return false;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    // Reads back the port the socket was actually bound to; Address reports it.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size);
    bound_port_ = ntohs(bound.sin_port);
    listen_fd_ = fd;
    // The eventfd exists only so Stop can wake AcceptLoop's poll; without it the acceptor would
    // sleep until the next connection.
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        error = std::string("cannot create the Modbus listener's wake-up: ") + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Reset so that a server started again after Stop runs its loops.
    stopping_ = false;
    // Stop joins this thread, and its joinability is what marks the server as running.
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void Server::Stop() {
    if (!acceptor_.joinable()) return;
    // Set before the wake-up write, so the woken loop and the client threads, which check the flag
    // between requests, both see that they must end.
    stopping_ = true;
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    // The descriptors are closed only after the join, so the acceptor never polls or accepts on a
    // closed or reused descriptor.
    acceptor_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    std::unique_lock<std::mutex> lock(mutex_);
    // Uses shutdown rather than close because each client thread still owns its descriptor and
    // closes it itself; the pending modbus_receive returns once the socket is shut down.
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);  // wakes each client's thread
    // Client threads are detached, so active_ reaching zero is the only sign that none of them
    // still uses backend_ or stats_.
    ended_.wait(lock, [this] { return active_ == 0; });
}

// Joins the configured host with the port read back after binding.
std::string Server::Address() const { return options_.host + ":" + std::to_string(bound_port_); }

void Server::AcceptLoop() {
    // Slot 0 is the listener and slot 1 is the wake-up eventfd that Stop writes.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopping_) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the eventfd, an error included, ends the loop before a pending connection
        // is taken.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: wait for a client to leave rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) poll(fds + 1, 1, 100);
            continue;
        }
        // Network values are in host byte order, so the peer address is converted before the
        // check.
        const uint32_t host = ntohl(peer.sin_addr.s_addr);
        bool allowed = options_.allowed.empty();
        for (const Network &n : options_.allowed) allowed = allowed || n.Contains(host);
        if (!allowed) {
            ++stats_.refused_network;
            ::close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The limit counts client threads that have not ended, not just open sockets; a client
            // counts from here until ServeClient's cleanup.
            if (active_ >= options_.max_clients) {
                ++stats_.refused_limit;
                ::close(fd);
                continue;
            }
            // Counted before the thread exists, so Stop waits for this client even if its thread
            // has not started running.
            ++active_;
            clients_.insert(fd);
        }
        const int one = 1;
        // Replies are small single writes, which Nagle's algorithm would otherwise hold back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++stats_.connections;
        ++stats_.clients;
        try {
            // The thread is detached: it cleans up after itself, and Stop learns of its end
            // through active_ and ended_.
            std::thread([this, fd] { ServeClient(fd); }).detach();
        } catch (const std::system_error &) {
            // Thread creation failed, so the bookkeeping done above is undone and the connection
            // counts as refused for the limit.
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.erase(fd);
            ::close(fd);
            --active_;
            --stats_.clients;
            ++stats_.refused_limit;
        }
    }
}

// Each client gets its own context and mapping, so threads share nothing from libmodbus; Handle
// refills the mapping before each reply.
void Server::ServeClient(int fd) {
    modbus_t *ctx = modbus_new_tcp(nullptr, 0);
    modbus_mapping_t *map = modbus_mapping_new(kCoils, kDiscreteInputs, kHoldingRegisters, kInputRegisters);
    if (ctx != nullptr && map != nullptr) {
        // The context only borrows fd; the socket is closed below, not by modbus_free.
        modbus_set_socket(ctx, fd);
        // modbus_receive waits this many seconds for the start of a request; when the time runs
        // out, errno is ETIMEDOUT and the client is closed as idle.
        modbus_set_indication_timeout(ctx, static_cast<uint32_t>(options_.idle_timeout.count()), 0);
        modbus_set_byte_timeout(ctx, 0, kByteTimeoutUs);
        uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            // Cleared so that an errno left over from an earlier call cannot make a plain close by
            // the peer count as idle or malformed.
            errno = 0;
            const int rc = modbus_receive(ctx, req);
            // A timeout counts as idle and libmodbus's own error codes, from MODBUS_ENOBASE up,
            // count as malformed; other failures, such as the peer closing or the shutdown from
            // Stop, end the connection without a counter.
            if (rc <= 0) {
                if (errno == ETIMEDOUT)
                    ++stats_.closed_idle;
                else if (errno >= MODBUS_ENOBASE)
                    ++stats_.closed_malformed;
                break;
            }
            int len = 0;
            // Function codes from 0x80 up are those of exception replies.
            if (!CompleteAdu(fd, req, rc, len) || req[7] >= 0x80) {
                ++stats_.closed_malformed;
                break;
            }
            // Handle returns a negative value only when a reply could not be sent, so an exception
            // reply still keeps the connection open.
            if (Handle(ctx, req, len, map) < 0) break;
        }
    }
    if (map != nullptr) modbus_mapping_free(map);
    if (ctx != nullptr) modbus_free(ctx);  // does not close the socket
    // Erasing and closing under the same lock as Stop's shutdown loop means Stop never shuts down
    // a descriptor number that was already closed and reused.
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(fd);
    ::close(fd);
    --stats_.clients;
    --active_;
    // Wakes Stop, which waits for active_ to reach zero.
    ended_.notify_all();
}

// Returns true when snap describes a read no older than one poll period; snap may be replaced in
// place by a newer state, and on false the caller answers GATEWAY_TARGET.
bool Server::Fresh(uint8_t unit, ModuleSnapshot &snap) {
    if (!snap.online) return false;
    if (snap.age <= snap.period) return true;
    // The latest read is older than a poll period: wait for the next one,
    // as long as the module may take to answer.
    const auto deadline = std::chrono::steady_clock::now() + snap.period + snap.timeout;
    if (!backend_.WaitFresh(unit, snap.period, deadline, snap)) return false;
    // WaitFresh returns true even when the deadline passes, so the freshness test is made again on
    // what it filled in.
    return snap.online && snap.age <= snap.period;
}

// Answers one request whose length len CompleteAdu has checked; returns 0 once a reply or an
// exception was sent and -1 when sending failed. The void pointers are the libmodbus context and
// mapping.
int Server::Handle(void *vctx, uint8_t *req, int len, void *vmap) {
    auto *ctx = static_cast<modbus_t *>(vctx);
    auto *map = static_cast<modbus_mapping_t *>(vmap);
    // req[6] is the MBAP unit id, which selects the module in the backend.
    const uint8_t unit = req[6];
    const uint8_t fc = req[7];
    // The PDU starts at the function code, so pdu[1] is the first data byte and pdu_len counts the
    // function code too.
    const uint8_t *pdu = req + 7;
    const int pdu_len = len - 7;
    ++stats_.requests[FunctionIndex(fc)];
    // Counts the exception under its code, which indexes Stats::exceptions, and sends it as the
    // reply.
    auto exception = [&](int code) {
        ++stats_.exceptions[code];
        return modbus_reply_exception(ctx, req, static_cast<unsigned>(code)) < 0 ? -1 : 0;
    };

    ModuleSnapshot snap;
    // An unknown unit gets GATEWAY_PATH for every function code, before the code itself is
    // checked.
    if (!backend_.Snapshot(unit, snap)) return exception(MODBUS_EXCEPTION_GATEWAY_PATH);

    switch (fc) {
    case 1: case 2: case 3: case 4: {
        // Function code, start address and quantity make exactly five bytes.
        if (pdu_len != 5) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        const int addr = U16(pdu + 1);
        const int qty = U16(pdu + 3);
        // Codes 1 and 2 read bits and use the bit limit; codes 3 and 4 read registers and use the
        // register limit.
        const int limit = fc <= 2 ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
        const int size = fc == 1 ? kCoils : fc == 2 ? kDiscreteInputs : fc == 3 ? int{kHoldingRegisters} : int{kInputRegisters};
        if (qty < 1 || qty > limit) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        // For example, address 10 with quantity 5 ends at 15, which fails on a table of 12
        // entries; the quantity is checked first, so a request wrong in both gets
        // ILLEGAL_DATA_VALUE.
        if (addr + qty > size) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        // Reads are answered only from a fresh snapshot, and only after the request itself has
        // been found valid.
        if (!Fresh(unit, snap)) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        // The status fields come from their own read; until the first one
        // there is nothing true to answer with.
        if (fc == 4 && addr < kIrLatchEnable && !snap.status.valid) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        // All four tables are filled whatever the code, and modbus_reply then takes the requested
        // range from the mapping.
        FillBits(snap.outputs, map->tab_bits);
        FillBits(snap.levels, map->tab_input_bits);
        FillHoldingRegisters(snap.directions, snap.latch_enable, map->tab_registers);
        FillInputRegisters(snap, map->tab_input_registers);
        return modbus_reply(ctx, req, len, map) < 0 ? -1 : 0;
    }
    case 5: case 15: {
        uint8_t mask[kPorts] = {}, data[kPorts] = {};
        if (fc == 5) {
            if (pdu_len != 5) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            const int addr = U16(pdu + 1);
            const int value = U16(pdu + 3);
            // Function code 5 accepts only 0x0000 (off) and 0xFF00 (on).
            if (value != 0 && value != 0xFF00) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            if (addr >= kCoils) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            mask[addr / 8] = static_cast<uint8_t>(1 << (addr % 8));
            if (value) data[addr / 8] = mask[addr / 8];
        } else {
            if (pdu_len < 6) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            const int addr = U16(pdu + 1);
            const int qty = U16(pdu + 3);
            const int bytes = pdu[5];
            // The byte count must be the quantity rounded up to whole bytes: 10 coils take 2 bytes
            // and a PDU of 8.
            if (qty < 1 || qty > MODBUS_MAX_WRITE_BITS || bytes != (qty + 7) / 8 || pdu_len != 6 + bytes)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            if (addr + qty > kCoils) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            for (int i = 0; i < qty; ++i) {
                const int line = addr + i;
                mask[line / 8] |= static_cast<uint8_t>(1 << (line % 8));
                // Coil i of the request sits at bit i % 8 of data byte i / 8, counted from the
                // start address.
                if ((pdu[6 + i / 8] >> (i % 8)) & 1) data[line / 8] |= static_cast<uint8_t>(1 << (line % 8));
            }
        }
        // Writes need the module online but not a fresh read.
        if (!snap.online) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        const WriteResult r = backend_.WriteOutputs(unit, mask, data);
        // kNotAnOutput maps to ILLEGAL_DATA_ADDRESS, kOffline to GATEWAY_TARGET, and any other
        // refusal to a server failure.
        if (r.refusal == WriteResult::Refusal::kNotAnOutput) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        if (r.refusal == WriteResult::Refusal::kOffline) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        if (r.refusal != WriteResult::Refusal::kNone) return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        // A nonzero code is an error from the write or its read-back; ExceptionFor chooses between
        // GATEWAY_TARGET and a server failure.
        if (r.code != 0) return exception(ExceptionFor(r.code));
        // Only the written bits are compared: XOR marks the bits that differ and the mask keeps
        // the written ones, so any mismatch in the read-back fails the whole write.
        for (int i = 0; i < kPorts; ++i)
            if (((r.outputs[i] ^ data[i]) & mask[i]) != 0) return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        // The coil table gets the read-back before modbus_reply builds the answer.
        FillBits(r.outputs, map->tab_bits);
        return modbus_reply(ctx, req, len, map) < 0 ? -1 : 0;
    }
    case 6: case 16: {
        // With configuration writes off, both register-write codes are answered as unsupported
        // functions.
        if (!snap.config_writes) return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        // Function code 6 writes one register, so qty stays 1.
        int addr = 0, qty = 1;
        uint16_t values[kHoldingRegisters] = {};
        if (fc == 6) {
            if (pdu_len != 5) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            addr = U16(pdu + 1);
            if (addr >= kHoldingRegisters) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            values[0] = U16(pdu + 3);
        } else {
            if (pdu_len < 6) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            addr = U16(pdu + 1);
            qty = U16(pdu + 3);
            const int bytes = pdu[5];
            // Each register takes two bytes, so 3 registers need a byte count of 6 and a PDU of
            // 12.
            if (qty < 1 || qty > MODBUS_MAX_WRITE_REGISTERS || bytes != 2 * qty || pdu_len != 6 + bytes)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            if (addr + qty > kHoldingRegisters) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            for (int i = 0; i < qty; ++i) values[i] = U16(pdu + 6 + 2 * i);
        }
        for (int i = 0; i < qty; ++i) {
            // The latch-enable register holds one bit per port, so its limit is (1 << kPorts) - 1;
            // every other writable register is limited to one byte.
            const int limit = addr + i == kHrLatchEnable ? (1 << kPorts) - 1 : 0xFF;
            if (values[i] > limit) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
        // The lock is held across the reread, the merge, Configure and the check, so a second
        // write to the same unit waits and then merges onto the result of the first.
        std::lock_guard<std::mutex> lock(config_locks_[unit]);
        // The registers not written keep the module's current values.
        if (!backend_.Snapshot(unit, snap) || !Fresh(unit, snap)) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        uint8_t dirs[kPorts];
        std::memcpy(dirs, snap.directions, sizeof dirs);
        uint8_t latch = snap.latch_enable;
        // Registers outside the written range keep the values just read; the latch register
        // replaces latch, and each other register replaces the direction byte of its port.
        for (int i = 0; i < qty; ++i) {
            if (addr + i == kHrLatchEnable)
                latch = static_cast<uint8_t>(values[i]);
            else
                dirs[addr + i - kHrDirections] = static_cast<uint8_t>(values[i]);
        }
        const WriteResult r = backend_.Configure(unit, dirs, latch);
        if (r.refusal == WriteResult::Refusal::kOffline) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        if (r.refusal != WriteResult::Refusal::kNone) return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        if (r.code != 0) return exception(ExceptionFor(r.code));
        // Everything sent is compared with the read-back, so a module that kept an old value turns
        // into a server failure.
        if (std::memcmp(r.directions, dirs, sizeof dirs) != 0 || r.latch_enable != latch)
            return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        FillHoldingRegisters(r.directions, r.latch_enable, map->tab_registers);
        return modbus_reply(ctx, req, len, map) < 0 ? -1 : 0;
    }
    default:
        // Reached only by function codes that none of the cases above handles.
        return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

// Writes the Prometheus text format: HELP and TYPE lines, then one sample per label value. Each
// counter is loaded on its own, so the figures do not come from one instant.
void Server::AppendMetrics(std::string &out) const {
    // Same order as FunctionIndex: index 7 is code 15 and index 8 is code 16.
    static const char *const kFunctions[9] = {"other", "1", "2", "3", "4", "5", "6", "15", "16"};
    out += "# HELP velkor_modbus_requests_total Modbus TCP requests received, by function code.\n"
           "# TYPE velkor_modbus_requests_total counter\n";
    for (int i = 0; i < 9; ++i)
        out += std::string("velkor_modbus_requests_total{function=\"") + kFunctions[i] + "\"} " +
               std::to_string(stats_.requests[i].load()) + "\n";
    out += "# HELP velkor_modbus_exceptions_total Modbus exception replies sent, by exception code.\n"
           "# TYPE velkor_modbus_exceptions_total counter\n";
    // These are the codes Handle can send: illegal function, data address and data value, server
    // failure, gateway path and gateway target; other indices of Stats::exceptions are not
    // printed.
    for (int code : {1, 2, 3, 4, 10, 11})
        out += "velkor_modbus_exceptions_total{code=\"" + std::to_string(code) + "\"} " +
               std::to_string(stats_.exceptions[code].load()) + "\n";
    out += "# HELP velkor_modbus_clients Modbus TCP clients connected now.\n"
           "# TYPE velkor_modbus_clients gauge\n"
           "velkor_modbus_clients " + std::to_string(stats_.clients.load()) + "\n";
    out += "# HELP velkor_modbus_connections_total Modbus TCP connections accepted.\n"
           "# TYPE velkor_modbus_connections_total counter\n"
           "velkor_modbus_connections_total " + std::to_string(stats_.connections.load()) + "\n";
    out += "# HELP velkor_modbus_refused_total Modbus TCP connections closed at once: too many clients, or a "
           "peer outside allowed_clients.\n"
           "# TYPE velkor_modbus_refused_total counter\n"
           "velkor_modbus_refused_total{reason=\"limit\"} " + std::to_string(stats_.refused_limit.load()) + "\n"
           "velkor_modbus_refused_total{reason=\"network\"} " + std::to_string(stats_.refused_network.load()) + "\n";
    out += "# HELP velkor_modbus_closed_total Modbus TCP connections closed by the gateway: idle, or a request "
           "that could not be framed.\n"
           "# TYPE velkor_modbus_closed_total counter\n"
           "velkor_modbus_closed_total{reason=\"idle\"} " + std::to_string(stats_.closed_idle.load()) + "\n"
           "velkor_modbus_closed_total{reason=\"malformed\"} " + std::to_string(stats_.closed_malformed.load()) + "\n";
}

}  // namespace velkor::gateway::modbus
