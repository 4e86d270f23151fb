/*
 * Runs the gateway's MQTT 5 session on one thread of its own, started by Start: Run opens the
 * connection, turns mosquitto_loop, and after any loop error waits a jittered back-off before
 * trying again, until Stop sets stop_ and wakes it through cv_. The C callbacks set in Start
 * recover the MqttClient from the userdata pointer and forward to the On* methods, which run on
 * that same thread inside mosquitto_loop. connected_, inFlight_, reconnects_, refused_ and
 * downSince_ are atomics that other threads read through the accessors; Publish is gated on
 * connected_ and raises inFlight_, which OnPublish lowers. Subscribe only records a pattern, and
 * OnConnect sends every recorded pattern on each successful CONNACK.
 */
#include "mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "log.h"

namespace velkor::gateway {

namespace {

// Monotonic milliseconds, so downSince_ and the drain deadline in Run do not move when the wall
// clock is changed.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The userdata handed to mosquitto_new in Start is `this`, so every callback casts it back to the
// client.
MqttClient *Self(void *obj) { return static_cast<MqttClient *>(obj); }

void CbConnect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) { Self(obj)->OnConnect(rc); }
void CbDisconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) { Self(obj)->OnDisconnect(rc); }
void CbPublish(mosquitto *, void *obj, int mid, int reason, const mosquitto_property *) {
    Self(obj)->OnPublish(mid, reason);
}
// Only the count and the granted list are forwarded; OnSubscribe checks each entry.
void CbSubscribe(mosquitto *, void *obj, int, int count, const int *granted, const mosquitto_property *) {
    Self(obj)->OnSubscribe(count, granted);
}
// Copies everything into an owned Message before the handler runs, so the handler keeps no pointer
// into libmosquitto's message.
void CbMessage(mosquitto *, void *obj, const mosquitto_message *msg, const mosquitto_property *props) {
    Message m;
    m.topic = msg->topic ? msg->topic : "";
    // Assigning with an explicit length keeps zero bytes in binary payloads; a missing or empty
    // payload leaves the string empty.
    if (msg->payload && msg->payloadlen > 0) m.payload.assign(static_cast<const char *>(msg->payload), msg->payloadlen);
    m.retain = msg->retain;
    char *rt = nullptr;
    // The library allocates the string it returns, which is why it is freed here once copied.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false) && rt) {
        m.responseTopic = rt;
        free(rt);
    }
    void *cd = nullptr;
    uint16_t cdLen = 0;
    // Correlation data is binary, so it is copied with its length; when the property is absent the
    // optional stays empty.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &cdLen, false)) {
        m.correlation = std::string(static_cast<const char *>(cd), cdLen);
        free(cd);
    }
    Self(obj)->OnMessage(m);
}

std::string Reason(int rc) {
    // CONNACK codes of MQTT 5 (0x80 and up) and of 3.1.1 (1-5) alike.
    return rc >= 128 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
}

}  // namespace

// downSince_ starts at construction, so DownSeconds counts time from creation until the first
// connection.
MqttClient::MqttClient(MqttConfig cfg, std::string willTopic, Handlers h)
    : cfg_(std::move(cfg)), willTopic_(std::move(willTopic)), h_(std::move(h)), downSince_(SteadyMs()) {}

MqttClient::~MqttClient() {
    // Stop joins the thread first, so no mosquitto_loop call is still using m_ when it is
    // destroyed; a second Stop returns at once.
    Stop();
    if (m_) mosquitto_destroy(m_);
}

void MqttClient::Start() {
    static std::once_flag init;
    // call_once runs the library's global set-up a single time per process, whichever thread or
    // client calls Start first.
    std::call_once(init, [] { mosquitto_lib_init(); });
    // Clean session on; `this` becomes the userdata the callbacks receive.
    m_ = mosquitto_new(cfg_.clientId.c_str(), true, this);
    if (!m_) throw std::runtime_error("cannot create the MQTT session");
    // Version 5 is needed for the response topic and correlation data properties read and written
    // here.
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    // Publish is called from other threads than the loop thread, which the library must be told.
    mosquitto_threaded_set(m_, true);
    mosquitto_connect_v5_callback_set(m_, CbConnect);
    mosquitto_disconnect_v5_callback_set(m_, CbDisconnect);
    mosquitto_publish_v5_callback_set(m_, CbPublish);
    mosquitto_subscribe_v5_callback_set(m_, CbSubscribe);
    mosquitto_message_v5_callback_set(m_, CbMessage);
    if (!cfg_.username.empty())
        mosquitto_username_pw_set(m_, cfg_.username.c_str(), cfg_.password.empty() ? nullptr : cfg_.password.c_str());
    // A set-up error throws before the thread is started, so a failed Start leaves nothing
    // running; empty cert and key mean no client certificate.
    if (cfg_.tls) {
        const auto &t = *cfg_.tls;
        int rc = mosquitto_tls_set(m_, t.ca.c_str(), nullptr, t.cert.empty() ? nullptr : t.cert.c_str(),
                                   t.key.empty() ? nullptr : t.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("TLS set-up failed: ") + mosquitto_strerror(rc) +
                                     " (check mqtt tls: ca, cert and key)");
        if (t.insecure) mosquitto_tls_insecure_set(m_, true);
    }
    const std::string offline = "offline";
    // A retained QoS 1 "offline" on willTopic_, which the broker publishes only when the session
    // ends without a DISCONNECT.
    mosquitto_will_set_v5(m_, willTopic_.c_str(), int(offline.size()), offline.data(), 1, true, nullptr);
    // Started last, so all options and callbacks are in place before the first connect.
    thread_ = std::thread([this] { Run(); });
}

void MqttClient::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        // Setting stop_ under mu_ and notifying makes a Wait in the middle of a back-off return at
        // once instead of sleeping out its delay.
        stop_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

// True after the full delay, false as soon as Stop was called, which ends Run's loop.
bool MqttClient::Wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [&] { return stop_; });
    return !stop_;
}

double MqttClient::DownSeconds() const {
    // Otherwise downSince_ holds either the construction time or the moment Run noticed the loss.
    if (connected_) return 0;
    return double(SteadyMs() - downSince_.load()) / 1000.0;
}

void MqttClient::Run() {
    pthread_setname_np(pthread_self(), "vkgw-mqtt");
    std::mt19937 rng(std::random_device{}());
    int attempt = 0;
    bool open = false, first = true;
    // Base 250 ms doubled per attempt, the shift capped at 7 and the result at 30 s, then scaled
    // by 0.5 to 1.0: attempt 0 gives 125 to 250 ms, attempt 3 gives 1 to 2 s, attempt 7 (250*128 =
    // 32000, capped) and later give 15 to 30 s.
    auto backoff = [&] {
        const double base = std::min(30000.0, 250.0 * double(1u << std::min(attempt, 7)));
        ++attempt;
        std::uniform_real_distribution<double> u(0.5, 1.0);
        return std::chrono::milliseconds(static_cast<long long>(base * u(rng)));
    };
    auto problem = [&](const std::string &what) {
        // One line per kind of trouble, not one per attempt.
        if (what == lastProblem_) return;
        lastProblem_ = what;
        Log(Level::Warning, what + "; retrying with back-off");
    };
    // The first pass with the library calls connect_bind, which stores host, port and keepalive;
    // after that reconnect reuses them, and first stays true until a connect succeeds.
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) break;
        }
        if (!open) {
            const int rc = first ? mosquitto_connect_bind_v5(m_, cfg_.host.c_str(), cfg_.port,
                                                              int(cfg_.keepalive.count()), nullptr, nullptr)
                                 : mosquitto_reconnect(m_);
            // This is a transport failure; a refusal by the broker arrives later through
            // OnConnect.
            if (rc != MOSQ_ERR_SUCCESS) {
                problem("cannot reach the broker at " + cfg_.host + ":" + std::to_string(cfg_.port) + ": " +
                        (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)));
                if (!Wait(backoff())) break;
                continue;
            }
            first = false;
            open = true;
        }
        // Handles at most one packet, waiting up to 100 ms; the On* callbacks run inside this
        // call.
        const int rc = mosquitto_loop(m_, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            open = false;
            // exchange makes only the change from connected to lost reset downSince_, log and call
            // the disconnected handler, once per loss.
            const bool was = connected_.exchange(false);
            inFlight_ = 0;
            if (was) {
                downSince_ = SteadyMs();
                Log(Level::Warning, "lost the broker at " + cfg_.host + ":" + std::to_string(cfg_.port) + ": " +
                                        (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)));
                // Cleared so that trouble on the next attempts is logged again even when it
                // repeats an earlier message.
                lastProblem_.clear();
                if (h_.disconnected) h_.disconnected();
            } else if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST) {
                // After OnConnect logged a refusal, the drop that follows on the same attempt does
                // not replace it with a second, vaguer line.
                if (lastProblem_.empty() || lastProblem_.rfind("the broker refused", 0) != 0)
                    problem("cannot open a session with the broker at " + cfg_.host + ":" + std::to_string(cfg_.port) +
                            ": " + (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)));
            }
            if (!Wait(backoff())) break;
            continue;
        }
        // Back-off restarts from 250 ms only after a session that got a CONNACK; an open socket
        // without CONNACK keeps the count growing.
        if (connected_ && attempt) attempt = 0;
    }
    // A clean end: the last word, then DISCONNECT, so the will is not sent.
    if (connected_) {
        // The stopping handler publishes the last messages, each raising inFlight_; the loop below
        // turns until OnPublish has counted them all or 2 s pass.
        if (h_.stopping) h_.stopping();
        const int64_t until = SteadyMs() + 2000;
        while (inFlight_ > 0 && SteadyMs() < until)
            if (mosquitto_loop(m_, 50, 1) != MOSQ_ERR_SUCCESS) break;
        mosquitto_disconnect_v5(m_, 0, nullptr);
        // A few short turns to send the DISCONNECT out before the thread ends.
        for (int i = 0; i < 5; ++i)
            if (mosquitto_loop(m_, 20, 1) != MOSQ_ERR_SUCCESS) break;
    }
    // Publish after Stop then returns false at once.
    connected_ = false;
}

void MqttClient::OnConnect(int rc) {
    if (rc != 0) {
        // 4 and 5 are the MQTT 3.1.1 CONNACK codes for a bad user name or password and for not
        // authorised, matched next to their version 5 equivalents.
        const std::string why = "the broker refused the session: " + Reason(rc) +
                                (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == 4
                                     ? " (check mqtt username and password_file)"
                                     : rc == MQTT_RC_NOT_AUTHORIZED || rc == 5 ? " (check the broker's ACL and users)" : "");
        // Shares lastProblem_ with Run's problem lambda, so the same refusal is logged once
        // however many attempts repeat it.
        if (why != lastProblem_) {
            lastProblem_ = why;
            Log(Level::Error, why + "; retrying with back-off");
        }
        return;
    }
    // The first successful connect is not counted as a reconnect.
    if (everConnected_) ++reconnects_;
    everConnected_ = true;
    lastProblem_.clear();
    connected_ = true;
    Log(Level::Info, "connected to the broker at " + cfg_.host + ":" + std::to_string(cfg_.port) +
                         (cfg_.tls ? " (TLS)" : "") + " as " + cfg_.clientId);
    {
        // Holding subMu_ keeps Subscribe on another thread from growing subs_ during the loop;
        // each pattern is sent at QoS 1 without local echo and with the retain flag as published.
        std::lock_guard<std::mutex> lock(subMu_);
        for (const auto &s : subs_)
            mosquitto_subscribe_v5(m_, nullptr, s.c_str(), 1, MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                                   nullptr);
    }
    // Called after the subscribe requests are queued.
    if (h_.connected) h_.connected();
}

void MqttClient::OnDisconnect(int) {}

void MqttClient::OnPublish(int, int reason) {
    // The floor at zero covers acknowledgements that arrive after Run reset the count on a loss.
    if (inFlight_ > 0) --inFlight_;
    // MQTT 5 reason codes of 128 and above are failures.
    if (reason >= 128) {
        ++refused_;
        Log(Level::Warning, std::string("the broker refused a message: ") + mosquitto_reason_string(reason) +
                                (reason == MQTT_RC_NOT_AUTHORIZED ? " (the ACL does not let this gateway publish there)" : ""));
    }
}

void MqttClient::OnSubscribe(int count, const int *granted) {
    // A granted value of 128 or more is a failure code for that filter rather than a QoS.
    for (int i = 0; i < count; ++i)
        if (granted[i] >= 128)
            Log(Level::Error, std::string("the broker refused a subscription: ") + mosquitto_reason_string(granted[i]) +
                                  " (the ACL must let the gateway read its command topics)");
}

void MqttClient::OnMessage(const Message &m) {
    if (h_.message) h_.message(m);
}

// Only recorded: the pattern is sent at the next successful connect, not on the current session.
void MqttClient::Subscribe(const std::string &pattern) {
    std::lock_guard<std::mutex> lock(subMu_);
    subs_.push_back(pattern);
}

bool MqttClient::Publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                         const std::optional<std::string> &correlation) {
    if (!connected_) return false;
    mosquitto_property *props = nullptr;
    // MQTT binary data carries a 16-bit length, so correlation data longer than 65535 bytes is cut
    // to that length.
    if (correlation)
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                      uint16_t(std::min<std::size_t>(correlation->size(), 65535)));
    // Raised before the call so that an OnPublish on the loop thread can never lower the count
    // before it was raised.
    ++inFlight_;
    const int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, retain,
                                        props);
    // The property list is freed here whether or not the publish succeeded.
    if (props) mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        --inFlight_;
        return false;
    }
    return true;
}

}  // namespace velkor::gateway
