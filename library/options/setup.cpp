// The set-up of a connection made with options: TLS, then AUTH, SELECT and
// CLIENT SETNAME in one round trip, on the first connect and on every
// reconnect.
#include "options/setup.h"

#include <talmoro/transport.h>

#include <charconv>
#include <cstdio>

#include "context.h"
#include "format.h"
#include "net.h"
#include "options/options.h"
#include "protocol.h"
#include "reply.h"
#include "seam.h"

namespace {

using talmoro::detail::ConnectionSetup;
using talmoro::detail::settings_of;
using talmoro::detail::SetupStep;

[[nodiscard]] const char *step_name(SetupStep step) noexcept {
    switch (step) {
        case SetupStep::hello: return "HELLO";
        case SetupStep::auth: return "AUTH";
        case SetupStep::select: return "SELECT";
        case SetupStep::client_name: return "CLIENT SETNAME";
    }
    return "";
}

// Appends one step's command; false when out of memory.
[[nodiscard]] bool add_step(ConnectionSetup &setup, SetupStep step, int argc, const char **argv) noexcept {
    if (talmoro::detail::appendFormattedCommandArgv(&setup.request, argc, argv, nullptr) !=
        talmoro::detail::FormatResult::ok)
        return false;
    setup.steps[setup.step_count++] = step;
    return true;
}

// Under protocol 3, HELLO carries the authentication and the name.
[[nodiscard]] bool encode_hello(ConnectionSetup &setup, const tovraOptions &o) noexcept {
    const bool named = o.client_name != nullptr && *o.client_name != '\0';
    talmoro::detail::HelloArguments hello;
    talmoro::detail::makeHelloArguments(hello, 3, o.user, o.password, named ? o.client_name : nullptr);
    return add_step(setup, SetupStep::hello, hello.argc, hello.argv);
}

[[nodiscard]] bool encode_steps(ConnectionSetup &setup, const tovraOptions &o) noexcept {
    if (o.protocol == 3) {
        if (!encode_hello(setup, o)) return false;
    } else if (o.password != nullptr) {
        const char *with_user[] = {"AUTH", o.user, o.password};
        const char *without_user[] = {"AUTH", o.password};
        if (o.user != nullptr ? !add_step(setup, SetupStep::auth, 3, with_user)
                              : !add_step(setup, SetupStep::auth, 2, without_user))
            return false;
    }
    if (o.db != 0) {
        char digits[16];
        const auto written = std::to_chars(digits, digits + sizeof digits - 1, o.db);
        *written.ptr = '\0';
        const char *select[] = {"SELECT", digits};
        if (!add_step(setup, SetupStep::select, 2, select)) return false;
    }
    if (o.protocol != 3 && o.client_name != nullptr && *o.client_name != '\0') {
        const char *set_name[] = {"CLIENT", "SETNAME", o.client_name};
        if (!add_step(setup, SetupStep::client_name, 3, set_name)) return false;
    }
    return true;
}

// A non-blocking context waits during its set-up as a blocking one does,
// each wait bounded by the set-up time-out; the mode and the command
// time-out come back afterwards.
class SetupWaits {
public:
    explicit SetupWaits(tovraContext *c) noexcept : c_(c), was_blocking_((c->flags & TOVRA_BLOCK) != 0) {
        if (!was_blocking_ && talmoro::detail::tovraSetBlocking(c, c->sock, 1) != TOVRA_OK) return;
        c->flags |= TOVRA_BLOCK;
        struct timeval budget {};
        bounded_ = tovraTransportSetupTimeout(c, &budget) == 1;
        if (bounded_ && talmoro::detail::setSocketTimeouts(c, budget) != TOVRA_OK) return;
        ready_ = true;
    }
    ~SetupWaits() {
        // The mode is the context's whatever happened: tovraReconnect reads it.
        if (!was_blocking_) c_->flags &= ~TOVRA_BLOCK;
        if (c_->err != 0 || !ready_) return;
        const talmoro::detail::ConnectSettings &settings = settings_of(c_);
        if (bounded_) {
            const struct timeval none {};
            if (talmoro::detail::setSocketTimeouts(
                    c_, settings.has_command_timeout ? settings.command_timeout : none) != TOVRA_OK)
                return;
        }
        if (!was_blocking_) (void)talmoro::detail::tovraSetBlocking(c_, c_->sock, 0);
    }
    SetupWaits(const SetupWaits &) = delete;
    SetupWaits &operator=(const SetupWaits &) = delete;

    [[nodiscard]] bool ready() const noexcept { return ready_; }

private:
    tovraContext *c_;
    bool was_blocking_;
    bool bounded_ = false;
    bool ready_ = false;
};

// The replies of the set-up are read as reply records whatever table the
// caller gave the reader since.
class DefaultObjects {
public:
    explicit DefaultObjects(tovraReader *r) noexcept : r_(r), ops_(r->ops) {
        r->ops = &talmoro::detail::defaultFunctions;
    }
    ~DefaultObjects() { r_->ops = ops_; }
    DefaultObjects(const DefaultObjects &) = delete;
    DefaultObjects &operator=(const DefaultObjects &) = delete;

private:
    tovraReader *r_;
    const tovraReplyObjectFunctions *ops_;
};

// The replies of the later steps that came with a refusal are the
// set-up's: no command may take them for its own.
void discard_received(tovraReader *r) noexcept {
    void *reply = nullptr;
    while (tovraReaderGetReply(r, &reply) == TOVRA_OK && reply != nullptr) freeReplyObject(reply);
}

void refuse(tovraContext *c, const char *why) noexcept {
    char message[sizeof(tovraContext::errmsg)];
    std::snprintf(message, sizeof message, "Invalid options: %s", why);
    __tovraSetError(c, TOVRA_ERR_OTHER, message);
}

[[nodiscard]] bool negative(const struct timeval *tv) noexcept {
    return tv != nullptr && (tv->tv_sec < 0 || tv->tv_usec < 0);
}

int run_commands(tovraContext *c) noexcept {
    const ConnectionSetup &setup = settings_of(c).setup;
    const SetupWaits waits{c};
    if (!waits.ready()) return TOVRA_ERR;
    if (__tovraAppendCommand(c, setup.request, moxlength(setup.request)) != TOVRA_OK) return TOVRA_ERR;
    const DefaultObjects defaults{c->reader};
    for (int index = 0; index < setup.step_count; ++index) {
        void *reply = nullptr;
        if (tovraGetReply(c, &reply) != TOVRA_OK) return TOVRA_ERR;
        const bool refused = talmoro::detail::recordRefusedStep(c, index, *static_cast<tovraReply *>(reply));
        freeReplyObject(reply);
        if (refused) {
            discard_received(c->reader);
            return TOVRA_ERR;
        }
    }
    return TOVRA_OK;
}

}  // namespace

namespace talmoro::detail {

bool checkOptions(tovraContext *c, const tovraOptions *o) noexcept {
    const char *why = nullptr;
    if (o == nullptr)
        why = "null";
    else if (o->host != nullptr && o->unix_path != nullptr)
        why = "both host and unix_path given";
    else if (negative(o->connect_timeout))
        why = "connect_timeout has a negative field";
    else if (negative(o->command_timeout))
        why = "command_timeout has a negative field";
    else if (o->nonblock != 0 && o->command_timeout != nullptr)
        why = "command_timeout is for blocking connections (nonblock is set)";
    else if (o->keepalive_seconds < 0)
        why = "keepalive_seconds is negative";
    else if (o->user != nullptr && o->password == nullptr)
        why = "user given without a password";
    else if (o->db < 0)
        why = "db is negative";
    else if (o->protocol != 0 && o->protocol != 2 && o->protocol != 3)
        why = "protocol must be 0, 2 or 3";
    if (why == nullptr) return true;
    refuse(c, why);
    return false;
}

int keepSetup(tovraContext *c, const tovraOptions &o) noexcept {
    ConnectSettings &settings = settings_of(c);
    releaseSetup(settings.setup);
    ConnectionSetup setup{};
    setup.request = moxempty();
    if (setup.request == nullptr || !encode_steps(setup, o)) {
        releaseSetup(setup);
        settings.transport = Transport::none;
        __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
        return TOVRA_ERR;
    }
    if (o.tls != nullptr) {
        tlsHooksOf(o.tls).retain(o.tls);
        setup.tls = o.tls;
    }
    settings.setup = setup;
    if (o.command_timeout != nullptr) {
        settings.has_command_timeout = true;
        settings.command_timeout = clampTimeout(*o.command_timeout);
    }
    settings.keepalive_seconds = o.keepalive_seconds;
    return TOVRA_OK;
}

int secureIfAsked(tovraContext *c) noexcept {
    const tovraTlsConfig *tls = settings_of(c).setup.tls;
    if (tls == nullptr || transport_slot(c).functions != nullptr) return TOVRA_OK;
    return tlsHooksOf(tls).secure(c, tls);
}

int runSetup(tovraContext *c) noexcept {
    if (secureIfAsked(c) != TOVRA_OK) return TOVRA_ERR;
    if (settings_of(c).setup.step_count == 0) return TOVRA_OK;
    return run_commands(c);
}

const char *setupRequest(const tovraContext *c, std::size_t *length) noexcept {
    const ConnectionSetup &setup = settings_of(c).setup;
    *length = setup.request != nullptr ? moxlength(setup.request) : 0;
    return setup.request;
}

int setupStepCount(const tovraContext *c) noexcept { return settings_of(c).setup.step_count; }

bool recordRefusedStep(tovraContext *c, int index, const tovraReply &reply) noexcept {
    if (reply.type != TOVRA_REPLY_ERROR) return false;
    char message[sizeof(tovraContext::errmsg)];
    std::snprintf(message, sizeof message, "%s failed: %.*s", step_name(settings_of(c).setup.steps[index]),
                  static_cast<int>(reply.len), reply.str);
    __tovraSetError(c, TOVRA_ERR_OTHER, message);
    return true;
}

}  // namespace talmoro::detail
