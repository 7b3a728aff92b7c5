// tovras:// URLs: the TLS configuration each one makes, the refusals and
// the configuration's own failures, the record owning its configuration,
// counted configurations outliving their callers, and connects through a
// URL's record to the in-memory server behind TLS.
#include <gtest/gtest.h>

#include <talmoro/talmoro.h>
#include <talmoro/tls.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "memory_server.h"
#include "memory_server_tls.h"
#include "options/options.h"
#include "test_helpers.h"
#include "tls/internal.h"
#include "tls_certificates.h"

namespace {

using talmoro::testing::CertificateFiles;
using talmoro::testing::ContextPtr;
using talmoro::testing::MemoryServer;
using talmoro::testing::owned;
using talmoro::testing::TlsCertificates;
using talmoro::testing::TlsListener;

struct OptionsDeleter {
    void operator()(tovraOptions *o) const { tovraOptionsFree(o); }
};
using OptionsPtr = std::unique_ptr<tovraOptions, OptionsDeleter>;

// Every byte but letters and digits escaped, so that the paths also show
// that the TLS options' values are decoded.
std::string encoded(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char ch : text) {
        if (std::isalnum(ch) != 0) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

class TlsUrlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = new TlsCertificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(certificates_->ok()) << certificates_->error(); }

    static const TlsCertificates &certs() { return *certificates_; }

    static std::string ca() { return "ca_file=" + encoded(certs().ca_file); }
    static std::string client() {
        return "cert=" + encoded(certs().client.cert) + "&key=" + encoded(certs().client.key);
    }

    static OptionsPtr parse(const std::string &url, std::string *why = nullptr) {
        char err[256] = "unchanged";
        OptionsPtr o(tovraTlsOptionsFromUrl(url.c_str(), err, sizeof err));
        if (why != nullptr) *why = err;
        return o;
    }

    static TlsCertificates *certificates_;
};

TlsCertificates *TlsUrlTest::certificates_ = nullptr;

TEST_F(TlsUrlTest, TlsUrlsMakeTheConfigurationTheyAskFor) {
    struct Case {
        std::string url;
        const char *server_name;
        bool verify;
        bool client_certificate;
    };
    const Case cases[] = {
        {"tovras://localhost:6380?" + ca(), "localhost", true, false},
        {"TOVRAS://127.0.0.1?" + ca() + "&server_name=cache.example", "cache.example", true, false},
        {"tovras://[::1]?" + ca(), "::1", true, false},
        {"tovras://h?ca_dir=" + encoded(certs().ca_directory) + "&insecure=true", "h", false, false},
        {"tovras://h?" + ca() + "&" + client() + "&insecure=0", "h", true, true},
        {"tovras://h?insecure=1", "h", false, false},
        {"tovras://h?" + ca() + "&insecure=false", "h", true, false},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url);
        std::string why;
        const OptionsPtr o = parse(each.url, &why);
        ASSERT_NE(o, nullptr) << why;
        ASSERT_NE(o->tls, nullptr);
        EXPECT_EQ(talmoro::detail::ownedOptionsOf(o.get())->owned_tls, o->tls);
        EXPECT_STREQ(o->tls->server_name, each.server_name);
        EXPECT_EQ(o->tls->verify, each.verify);
        EXPECT_EQ(SSL_CTX_get0_certificate(o->tls->ctx) != nullptr, each.client_certificate);
        EXPECT_EQ(o->tls->references.load(), 1);
    }
}

TEST_F(TlsUrlTest, TlsUrlsTakeTheCoresFormsAndOptionsToo) {
    const OptionsPtr o =
        parse("tovras://alice:pw%40x@h:7000/3?" + ca() + "&client_name=w&connect_timeout=0.25&keepalive=9");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->host, "h");
    EXPECT_EQ(o->port, 7000);
    EXPECT_STREQ(o->user, "alice");
    EXPECT_STREQ(o->password, "pw@x");
    EXPECT_EQ(o->db, 3);
    EXPECT_STREQ(o->client_name, "w");
    ASSERT_NE(o->connect_timeout, nullptr);
    EXPECT_EQ(o->connect_timeout->tv_sec, 0);
    EXPECT_EQ(o->connect_timeout->tv_usec, 250000);
    EXPECT_EQ(o->keepalive_seconds, 9);
    EXPECT_NE(o->tls, nullptr);

    // Plain forms stay plain.
    for (const char *plain : {"tovra://h:6390/1", "unix:///tmp/s.sock?db=2&password=pw"}) {
        SCOPED_TRACE(plain);
        const OptionsPtr p = parse(plain);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->tls, nullptr);
        EXPECT_EQ(talmoro::detail::ownedOptionsOf(p.get())->owned_tls, nullptr);
    }
    const OptionsPtr p = parse("unix:///tmp/s.sock?db=2");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->unix_path, "/tmp/s.sock");
    EXPECT_EQ(p->db, 2);
}

TEST_F(TlsUrlTest, RefusedUrlsAndConfigurationsSayWhyAndNeverThePassword) {
    const std::string missing = certs().directory + "/missing.pem";
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"tovras://:Sekr1t@h?" + ca() + "&cert=" + encoded(certs().client.cert),
         "Invalid URL: options 'cert' and 'key' go together: give both or neither"},
        {"tovras://:Sekr1t@h?key=" + encoded(certs().client.key),
         "Invalid URL: options 'cert' and 'key' go together: give both or neither"},
        {"tovras://:Sekr1t@h?insecure=yes", "Invalid URL: option 'insecure' takes 1, true, 0 or false"},
        {"tovras://:Sekr1t@h?" + ca() + "&" + ca(), "Invalid URL: option 'ca_file' given twice"},
        {"tovras://:Sekr1t@h?server_name=", "Invalid URL: option 'server_name' has an empty value"},
        {"tovras://:Sekr1t@h?ca_file=%zz", "Invalid URL: malformed percent escape in option 'ca_file'"},
        {"tovras://:Sekr1t@h?foo=1", "Invalid URL: unknown option 'foo'"},
        {"tovras://:Sekr1t@", "Invalid URL: empty host"},
        {"tovra://:Sekr1t@h?" + ca(), "Invalid URL: option 'ca_file' needs a tovras:// URL"},
        {"unix:///s?password=Sekr1t&insecure=1", "Invalid URL: option 'insecure' needs a tovras:// URL"},
        // The configuration's own failures, in its words.
        {"tovras://:Sekr1t@h?ca_file=" + encoded(missing),
         "Can't load the trusted certificates from " + missing + ": " + std::strerror(ENOENT)},
        {"tovras://:Sekr1t@h?" + ca() + "&cert=" + encoded(missing) + "&key=" + encoded(certs().client.key),
         "Can't load the client certificate from " + missing + ": " + std::strerror(ENOENT)},
        {"tovras://:Sekr1t@h?" + ca() + "&cert=" + encoded(certs().client.cert) + "&key=" + encoded(missing),
         "Can't load the client key from " + missing + ": " + std::strerror(ENOENT)},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url);
        std::string why;
        const OptionsPtr o = parse(each.url, &why);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(why, each.message);
        EXPECT_EQ(why.find("Sekr1t"), std::string::npos);
    }
    char err[64];
    EXPECT_EQ(tovraTlsOptionsFromUrl(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "Invalid URL: null");
    EXPECT_EQ(tovraTlsOptionsFromUrl("tovras://h?insecure=yes", nullptr, 0), nullptr);
}

// The record holds one reference of its own and tovraOptionsFree drops
// exactly that one: another holder's survives it, and the sanitizers see a
// leak if the record dropped none, a double free if it dropped two.
TEST_F(TlsUrlTest, TheRecordReleasesTheConfigurationItMade) {
    tovraOptions *o = tovraTlsOptionsFromUrl(("tovras://h?" + ca()).c_str(), nullptr, 0);
    ASSERT_NE(o, nullptr);
    const tovraTlsConfig *config = o->tls;
    const talmoro::detail::TlsHooks &hooks = talmoro::detail::tlsHooksOf(config);
    hooks.retain(config);
    EXPECT_EQ(config->references.load(), 2);
    // What the caller does with the field does not change what the record owns.
    o->tls = nullptr;
    tovraOptionsFree(o);
    EXPECT_EQ(config->references.load(), 1);
    hooks.release(config);
}

// The caller's release is one of several: a context secured through the
// hooks (as the core does) and one connected with options keep working,
// reconnects included, after the caller let its configuration go.
TEST_F(TlsUrlTest, ConfigurationsAreCountedAndOutliveTheCallersRelease) {
    MemoryServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    TlsListener listener(server.port(), {certs().server.cert, certs().server.key, ""});
    ASSERT_TRUE(listener.ok()) << listener.error();
    char why[128] = "";
    tovraTlsConfig *config = tovraTlsConfigCreate(certs().ca_file.c_str(), nullptr, nullptr, nullptr,
                                                  "localhost", why, sizeof why);
    ASSERT_NE(config, nullptr) << why;
    const talmoro::detail::TlsHooks &hooks = talmoro::detail::tlsHooksOf(config);
    EXPECT_EQ(config->references.load(), 1);

    const struct timeval limit = {5, 0};
    const ContextPtr hooked(tovraConnectWithTimeout("127.0.0.1", listener.port(), limit));
    ASSERT_CONNECTED(hooked.get());
    ASSERT_EQ(hooks.secure(hooked.get(), config), TOVRA_OK) << hooked->errmsg;

    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = listener.port();
    o.connect_timeout = &limit;
    o.tls = config;
    const ContextPtr with_options(tovraConnectWithOptions(&o));
    ASSERT_CONNECTED(with_options.get());
    // The context keeps a reference for its reconnects.
    EXPECT_EQ(config->references.load(), 2);

    hooks.retain(config);
    tovraTlsConfigFree(config);
    EXPECT_EQ(config->references.load(), 2);
    hooks.release(config);  // only the context's is left

    for (tovraContext *c : {hooked.get(), with_options.get()}) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            if (round == 1) {
                ASSERT_EQ(tovraReconnect(c), TOVRA_OK) << c->errmsg;
            }
            const auto pong = owned(tovraCommand(c, "PING"));
            ASSERT_NE(pong, nullptr) << c->errmsg;
            EXPECT_EQ(std::string(pong->str), "PONG");
        }
    }
}

// Through the record of a URL, freed before the first command: the
// handshake, AUTH, SELECT and CLIENT SETNAME over TLS, and again after a
// reconnect.
TEST_F(TlsUrlTest, ConnectingWithATlsUrlsRecord) {
    MemoryServer server(0, talmoro::testing::MemoryServerAccess{"", {{"alice", "pw@x"}}});
    ASSERT_TRUE(server.ok()) << server.error();
    struct Case {
        const char *what;
        const CertificateFiles *presented;
        std::string client_ca;
        std::string options;
        std::string failure;  // the context's message, or empty: connects
    };
    const Case cases[] = {
        {"by address", &certs().server, "", ca(), ""},
        {"by name from a directory", &certs().server, "",
         "ca_dir=" + encoded(certs().ca_directory) + "&server_name=localhost", ""},
        {"with a client certificate", &certs().server, certs().client_ca_file, ca() + "&" + client(), ""},
        // TLS 1.3 refuses the missing certificate after the client's half of
        // the handshake: the set-up's read hears of it.
        {"without the client certificate asked for", &certs().server, certs().client_ca_file, ca(),
         "TLS read failed: tlsv13 alert certificate required"},
        {"a certificate for another name", &certs().wrong_name, "", ca() + "&server_name=localhost",
         "TLS handshake failed: certificate verify failed: hostname mismatch"},
        {"the same, unverified", &certs().wrong_name, "", ca() + "&server_name=localhost&insecure=1", ""},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        TlsListener listener(server.port(), {each.presented->cert, each.presented->key, each.client_ca, 0});
        ASSERT_TRUE(listener.ok()) << listener.error();
        const std::string url = "tovras://alice:pw%40x@127.0.0.1:" + std::to_string(listener.port()) +
                                "/3?client_name=url-worker&connect_timeout=5&" + each.options;
        std::string why;
        OptionsPtr o = parse(url, &why);
        ASSERT_NE(o, nullptr) << why;
        const ContextPtr c(tovraConnectWithOptions(o.get()));
        o.reset();
        ASSERT_NE(c, nullptr);
        if (!each.failure.empty()) {
            EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, each.failure);
            continue;
        }
        ASSERT_EQ(c->err, 0) << c->errmsg;
        const auto set = owned(tovraCommand(c.get(), "SET url-key in-db-3"));
        ASSERT_NE(set, nullptr) << c->errmsg;
        // Database 0 does not have it: the SELECT went out.
        const ContextPtr plain(tovraConnect("127.0.0.1", server.port()));
        ASSERT_CONNECTED(plain.get());
        const auto in_0 = owned(tovraCommand(plain.get(), "GET url-key"));
        ASSERT_NE(in_0, nullptr) << plain->errmsg;
        EXPECT_EQ(in_0->type, TOVRA_REPLY_NIL);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            if (round == 1) {
                ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
            }
            const auto name = owned(tovraCommand(c.get(), "CLIENT GETNAME"));
            ASSERT_NE(name, nullptr) << c->errmsg;
            EXPECT_EQ(std::string(name->str), "url-worker");
            const auto get = owned(tovraCommand(c.get(), "GET url-key"));
            ASSERT_NE(get, nullptr) << c->errmsg;
            EXPECT_EQ(get->type, TOVRA_REPLY_STRING);
        }
        const auto del = owned(tovraCommand(c.get(), "DEL url-key"));
        ASSERT_NE(del, nullptr) << c->errmsg;
    }
}

}  // namespace
