// velkor_modbus_load: load and latency figures for velkor-gateway's Modbus
// face, with libmodbus as the client. Prints one JSON object.
//
//   velkor_modbus_load reads HOST PORT UNIT CLIENTS SECONDS
//       CLIENTS connections, each reading the 48 discrete inputs of UNIT back
//       to back for SECONDS: reads answered per second, from the gateway's state
//   velkor_modbus_load write HOST PORT UNIT LINE COUNT
//       COUNT coil writes of LINE (on, off, ...), each waited for: latency
//   velkor_modbus_load direct HOST PORT_INDEX LINE COUNT
//       the same writes through the library on a connection of its own
//       (VKR_DIO_WriteMasked), alone and followed by a read-back (VKR_DIO_ReadAll)
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "velkor.h"

using Clock = std::chrono::steady_clock;

namespace {

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string Percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes the sample at index floor(q × size), capped at the last one: with 10 samples, p50 is
    // index 5 and p99 is index 9. An empty set gives 0 for every percentile.
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    char buf[160];
    std::snprintf(buf, sizeof buf, "{\"n\": %zu, \"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f}", v.size(),
                  at(0.5), at(0.9), at(0.99));
    return buf;
}

modbus_t *Open(const char *host, int port, int unit) {
    modbus_t *ctx = modbus_new_tcp(host, port);
    // A null context and a failed connect both end the process with status 1, so callers never get
    // a null context.
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot connect to %s:%d: %s\n", host, port, modbus_strerror(errno));
        std::exit(1);
    }
    modbus_set_slave(ctx, unit);
    // Each request may wait up to 5 s for its reply before libmodbus reports it as failed.
    modbus_set_response_timeout(ctx, 5, 0);
    return ctx;
}

int Reads(const char *host, int port, int unit, int clients, double seconds) {
    std::atomic<long> reads{0}, errors{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    std::vector<modbus_t *> ctxs;
    // All connections are opened before any thread starts, so connecting stays outside the timed
    // window.
    for (int i = 0; i < clients; ++i) ctxs.push_back(Open(host, port, unit));
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, ctx = ctxs[i]] {
            uint8_t bits[48];
            while (!go) std::this_thread::yield();
            long n = 0, e = 0;
            while (!stop) {
                // A read counts only if all 48 bits come back; any other return counts as an
                // error.
                if (modbus_read_input_bits(ctx, 0, 48, bits) == 48) ++n;
                else ++e;
            }
            // Counts are kept per thread and added to the shared atomics once, so the read loop
            // never contends on them.
            reads += n;
            errors += e;
        });
    const auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads) t.join();
    // Measured after the joins, so it includes each worker's last request, which may finish after
    // stop.
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto *ctx : ctxs) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    std::printf("{\"clients\": %d, \"seconds\": %.2f, \"reads\": %ld, \"errors\": %ld, \"reads_per_s\": %.0f}\n",
                clients, took, reads.load(), errors.load(), double(reads.load()) / took);
    return errors ? 1 : 0;
}

int Writes(const char *host, int port, int unit, int line, int count) {
    modbus_t *ctx = Open(host, port, unit);
    std::vector<double> lat;
    int errors = 0;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        // Even i turns the coil on and odd i turns it off, so COUNT 4 gives on, off, on, off. Only
        // writes that return 1 are timed.
        if (modbus_write_bit(ctx, line, i % 2 == 0) != 1) ++errors;
        else lat.push_back(Micros(Clock::now() - t0));
    }
    modbus_close(ctx);
    modbus_free(ctx);
    std::printf("{\"gateway_coil_write\": %s, \"errors\": %d}\n", Percentiles(lat).c_str(), errors);
    return errors ? 1 : 0;
}

int Direct(const char *host, int portIndex, int line, int count) {
    VKR_HANDLE h = VKR_Connect(host, uint32_t(portIndex));
    if (h == nullptr) {
        std::fprintf(stderr, "cannot connect to %s port index %d: %u\n", host, portIndex, VKR_GetLastError());
        return 1;
    }
    std::vector<double> write, writeRead;
    int errors = 0;
    // Runs 2 × COUNT writes. The first COUNT are timed alone, and the rest are timed together with
    // a read-back.
    for (int i = 0; i < 2 * count; ++i) {
        uint8_t mask[6] = {}, data[6] = {};
        mask[line / 8] = uint8_t(1u << (line % 8));
        if (i % 2 == 0) data[line / 8] = mask[line / 8];
        int32_t m = 6, d = 6;
        const auto t0 = Clock::now();
        // A failed write adds to neither series, so n can be less than COUNT.
        if (VKR_DIO_WriteMasked(h, &m, mask, &d, data) != 0) {
            ++errors;
            continue;
        }
        if (i < count) {
            write.push_back(Micros(Clock::now() - t0));
            continue;
        }
        uint8_t levels[6];
        int32_t size = 6;
        // Timed from t0, so this figure covers the write and the read-back together.
        if (VKR_DIO_ReadAll(h, &size, levels) != 0) ++errors;
        else writeRead.push_back(Micros(Clock::now() - t0));
    }
    VKR_Disconnect(h);
    std::printf("{\"library_write\": %s, \"library_write_and_read_back\": %s, \"errors\": %d}\n",
                Percentiles(write).c_str(), Percentiles(writeRead).c_str(), errors);
    return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // argc counts the program name and the mode: reads and write need five arguments (argc 7), and
    // direct needs four (argc 6).
    if (mode == "reads" && argc == 7) return Reads(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atof(argv[6]));
    if (mode == "write" && argc == 7) return Writes(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    if (mode == "direct" && argc == 6) return Direct(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr,
                 "usage: velkor_modbus_load reads HOST PORT UNIT CLIENTS SECONDS\n"
                 "       velkor_modbus_load write HOST PORT UNIT LINE COUNT\n"
                 "       velkor_modbus_load direct HOST PORT_INDEX LINE COUNT\n");
    // Status 2 marks a usage error, unlike status 1, which the modes return for failed requests.
    return 2;
}
