// Sentinel discovery over TLS: sentinels and nodes reached only through TLS
// listeners, so that a discovery that sent a plain byte to either fails.
// The node options' TLS configuration secures both, blocking and
// asynchronous, a reconnect after a failover included.
#include <talmoro/sentinel.h>
#include <talmoro/tls.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memory_server_sentinel.h"
#include "memory_server_tls.h"
#include "replication_fixture.h"
#include "test_helpers.h"
#include "tls_certificates.h"

namespace {

using talmoro::testing::ContextPtr;
using talmoro::testing::NodeAddress;
using talmoro::testing::owned;
using talmoro::testing::ReplicaInfo;
using talmoro::testing::ReplicationFixture;
using talmoro::testing::TlsCertificates;
using talmoro::testing::TlsListener;

struct ConfigDeleter {
    void operator()(tovraTlsConfig *config) const { tovraTlsConfigFree(config); }
};

// The fixture's servers, each behind a TLS listener; the sentinels name the
// nodes' TLS ports.
class SecuredSet {
public:
    SecuredSet() {
        if (!set.ok() || !certificates.ok()) return;
        talmoro::testing::TlsListenerOptions server;
        server.cert_file = certificates.server.cert;
        server.key_file = certificates.server.key;
        for (int i = 0; i < 3; ++i)
            sentinels.push_back(std::make_unique<TlsListener>(set.sentinel(i).port(), server));
        primary = std::make_unique<TlsListener>(set.primary().port(), server);
        for (int i = 0; i < 2; ++i)
            replicas.push_back(std::make_unique<TlsListener>(set.replica(i).port(), server));
        tell(*primary, *replicas[0], *replicas[1]);
        // One configuration, one name to check: every certificate, the
        // sentinels' and the nodes', must answer to it.
        char why[256] = "";
        config.reset(tovraTlsConfigCreate(certificates.ca_file.c_str(), nullptr, nullptr, nullptr,
                                          "localhost", why, sizeof why));
        if (config == nullptr) error = why;
    }

    bool ok() const { return set.ok() && certificates.ok() && error.empty(); }

    std::string list() const {
        std::string joined;
        for (const auto &s : sentinels) joined += (joined.empty() ? "" : ",") + address(*s);
        return joined;
    }

    // Every sentinel names `now` the primary and lists the two others.
    void tell(const TlsListener &now, const TlsListener &first, const TlsListener &second) {
        for (int i = 0; i < 3; ++i) {
            set.sentinel_mode(i).set_primary("mymaster", {"127.0.0.1", now.port()});
            set.sentinel_mode(i).set_replicas("mymaster",
                                              {ReplicaInfo{NodeAddress{"127.0.0.1", first.port()}},
                                               ReplicaInfo{NodeAddress{"127.0.0.1", second.port()}}});
        }
    }

    static std::string address(const TlsListener &l) { return "127.0.0.1:" + std::to_string(l.port()); }

    ReplicationFixture set;
    TlsCertificates certificates;
    std::vector<std::unique_ptr<TlsListener>> sentinels;
    std::unique_ptr<TlsListener> primary;
    std::vector<std::unique_ptr<TlsListener>> replicas;
    std::unique_ptr<tovraTlsConfig, ConfigDeleter> config;
    std::string error;
};

std::string text_of(void *reply) {
    const talmoro::testing::ReplyPtr r = owned(reply);
    if (r == nullptr) return "(no reply)";
    if (r->type == TOVRA_REPLY_ARRAY)
        return r->elements > 0 ? "[" + std::string(r->element[0]->str) + " ...]" : "[]";
    return std::string(r->str, static_cast<std::size_t>(r->len));
}

tovraSentinelOptions secured_options(const tovraTlsConfig *config) {
    static const timeval bound{5, 0};
    tovraSentinelOptions o = TOVRA_SENTINEL_OPTIONS_INIT;
    o.node.connect_timeout = &bound;
    o.node.command_timeout = &bound;
    o.node.tls = config;
    return o;
}

TEST(SentinelTls, TheNodeOptionsTlsSecuresSentinelsAndNodes) {
    SecuredSet secured;
    ASSERT_TRUE(secured.ok()) << secured.set.error() << secured.certificates.error() << secured.error;
    tovraSentinelOptions o = secured_options(secured.config.get());
    const ContextPtr c(tovraSentinelConnect(secured.list().c_str(), "mymaster", &o));
    ASSERT_CONNECTED(c);
    EXPECT_EQ(text_of(tovraCommand(c.get(), "SET k before")), "OK");

    // Failover: the old primary refuses writes, the reconnect's handshake
    // and discovery reach the new one.
    secured.set.failover(0);
    secured.tell(*secured.replicas[0], *secured.primary, *secured.replicas[1]);
    EXPECT_EQ(text_of(tovraCommand(c.get(), "SET k after")).substr(0, 9), "READONLY ");
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    EXPECT_EQ(text_of(tovraCommand(c.get(), "SET k after")), "OK");

    o.role = TOVRA_ROLE_REPLICA;
    const ContextPtr replica(tovraSentinelConnect(secured.list().c_str(), "mymaster", &o));
    ASSERT_CONNECTED(replica);
    EXPECT_EQ(text_of(tovraCommand(replica.get(), "ROLE")), "[slave ...]");

    // Without TLS, neither a sentinel nor a node behind the listeners answers.
    o = secured_options(nullptr);
    const ContextPtr plain(tovraSentinelConnect(secured.list().c_str(), "mymaster", &o));
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(plain->err, 0);
    EXPECT_EQ(std::string(plain->errmsg).substr(0, 57),
              "No sentinel could name a primary for service 'mymaster': ");
}

struct AsyncOutcome {
    int connect_status = 99;
    std::string error;
    std::vector<std::string> replies;
};

TEST(SentinelTls, TheAsynchronousDiscoveryIsSecuredToo) {
    SecuredSet secured;
    ASSERT_TRUE(secured.ok()) << secured.set.error() << secured.certificates.error() << secured.error;
    const tovraSentinelOptions o = secured_options(secured.config.get());
    tovraPollLoop *loop = tovraPollLoopCreate();
    ASSERT_NE(loop, nullptr);
    AsyncOutcome outcome;
    tovraAsyncContext *ac = tovraAsyncSentinelConnect(secured.list().c_str(), "mymaster", &o);
    ASSERT_NE(ac, nullptr);
    ac->data = &outcome;
    tovraAsyncSetConnectCallback(ac, [](tovraAsyncContext *a, int status) {
        auto &out = *static_cast<AsyncOutcome *>(a->data);
        out.connect_status = status;
        out.error = a->c->errmsg;
    });
    ASSERT_EQ(tovraPollLoopAttach(loop, ac), TOVRA_OK);
    const auto record = [](tovraAsyncContext *a, void *reply, void *) {
        const auto *r = static_cast<const tovraReply *>(reply);
        static_cast<AsyncOutcome *>(a->data)->replies.push_back(
            r == nullptr ? "null" : std::string(r->str, static_cast<std::size_t>(r->len)));
    };
    tovraAsyncCommand(ac, record, nullptr, "SET k v");
    tovraAsyncCommand(ac, record, nullptr, "GET k");
    tovraAsyncDisconnect(ac);
    EXPECT_EQ(tovraPollLoopRun(loop), TOVRA_OK);
    tovraPollLoopFree(loop);
    EXPECT_EQ(outcome.connect_status, TOVRA_OK) << outcome.error;
    EXPECT_EQ(outcome.replies, (std::vector<std::string>{"OK", "v"}));
}

}  // namespace
