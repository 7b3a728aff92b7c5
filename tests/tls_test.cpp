// TLS end to end: the in-memory server behind a TLS listener with
// certificates made for the run, and peers that break the handshake.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <talmoro/async.h>
#include <talmoro/tls.h>
#include <talmoro/transport.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "memory_server.h"
#include "memory_server_tls.h"
#include "test_helpers.h"
#include "tls_certificates.h"

namespace {

using talmoro::testing::CertificateFiles;
using talmoro::testing::ContextPtr;
using talmoro::testing::MemoryServer;
using talmoro::testing::owned;
using talmoro::testing::TlsCertificates;
using talmoro::testing::TlsListener;
using namespace std::chrono_literals;

// Lets ConfigPtr release a configuration on each way out of a test, the early return of a failed
// ASSERT included.
struct ConfigFree {
    void operator()(tovraTlsConfig *config) const { tovraTlsConfigFree(config); }
};
using ConfigPtr = std::unique_ptr<tovraTlsConfig, ConfigFree>;

// Seconds, then microseconds. It serves as the connect time-out, and in the asynchronous test as
// the set-up and command time-outs.
const timeval five_seconds = {5, 0};

// Building a std::string from a null pointer is undefined, so null becomes "" before any
// comparison.
std::string text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Null for "none", so that a table can leave a field out.
const char *c_str_or_null(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// The certificates are made once for a whole suite and shared through a static pointer, while
// GoogleTest builds a new fixture, and so a new server_, for each test. No test finds keys that
// another one stored.
class TlsTest : public ::testing::Test {
protected:
    // Runs once for TlsTest and once more for the derived TlsHandshakeFailureTest suite. The
    // tear-down therefore deletes the set and nulls the pointer before another suite makes its
    // own.
    static void SetUpTestSuite() { certificates_ = new TlsCertificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    // A fatal failure here keeps the test body from running, so bodies can use certs() and server_
    // without checking them again.
    void SetUp() override {
        ASSERT_TRUE(certificates_->ok()) << certificates_->error();
        ASSERT_TRUE(server_.ok()) << server_.error();
    }

    static const TlsCertificates &certs() { return *certificates_; }

    // A TLS listener in front of the server, presenting `presented`.
    std::unique_ptr<TlsListener> listen(const CertificateFiles &presented,
                                        const std::string &client_ca = "") {
        // The listener gets the port of server_, which outlives it: a test's locals are destroyed
        // before the fixture's members.
        auto listener = std::make_unique<TlsListener>(
            server_.port(), talmoro::testing::TlsListenerOptions{presented.cert, presented.key, client_ca});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return the listener. A test goes on after a failure here.
        EXPECT_TRUE(listener->ok()) << listener->error();
        return listener;
    }

    // The client certificate and key are passed together or both left null, since creation refuses
    // one without the other. A failure is reported with its reason, and the null pointer is still
    // returned to the test.
    static ConfigPtr config(const char *server_name, const CertificateFiles *client = nullptr) {
        char why[128] = "";
        ConfigPtr made(tovraTlsConfigCreate(
            certs().ca_file.c_str(), nullptr, client != nullptr ? client->cert.c_str() : nullptr,
            client != nullptr ? client->key.c_str() : nullptr, server_name, why, sizeof why));
        EXPECT_NE(made, nullptr) << why;
        return made;
    }

    // Connected with a connect time-out (which then bounds the handshake).
    static ContextPtr connect_to(std::uint16_t port) {
        // The result is not checked here. Callers follow with ASSERT_CONNECTED before they use the
        // context.
        return ContextPtr(tovraConnectWithTimeout("127.0.0.1", port, five_seconds));
    }

    // A failed ASSERT leaves only this helper, not the test that called it. The value holds a
    // space to show that one %s argument stays one argument: split in two, it would not come back
    // whole.
    static void expect_round_trip(tovraContext *c, const std::string &key) {
        const auto set = owned(tovraCommand(c, "SET %s %s", key.c_str(), "secret value"));
        ASSERT_NE(set, nullptr) << c->errmsg;
        EXPECT_EQ(std::string(set->str), "OK");
        const auto get = owned(tovraCommand(c, "GET %s", key.c_str()));
        ASSERT_NE(get, nullptr) << c->errmsg;
        EXPECT_EQ(std::string(get->str, static_cast<std::size_t>(get->len)), "secret value");
    }

    // A pointer, so that the certificates are made in SetUpTestSuite and not during static
    // initialization.
    static TlsCertificates *certificates_;
    MemoryServer server_;
};

TlsCertificates *TlsTest::certificates_ = nullptr;

TEST_F(TlsTest, VerifiedConnectionsCarryCommands) {
    const auto listener = listen(certs().server);
    // By name (SNI and host check), by address, and trusting a directory.
    struct Case {
        // Both names are checked against the same server certificate, so it has to be valid for
        // the host name and for the address.
        const char *server_name;
        bool from_directory;
    } cases[] = {{"localhost", false}, {"127.0.0.1", false}, {"localhost", true}};
    for (const Case &test : cases) {
        SCOPED_TRACE(std::string(test.server_name) + (test.from_directory ? " from a directory" : ""));
        char why[128] = "";
        // Exactly one source of trust is given and the other is null: the first two rows pass the
        // file, the third only the directory.
        const ConfigPtr tls(tovraTlsConfigCreate(test.from_directory ? nullptr : certs().ca_file.c_str(),
                                                 test.from_directory ? certs().ca_directory.c_str() : nullptr,
                                                 nullptr, nullptr, test.server_name, why, sizeof why));
        ASSERT_NE(tls, nullptr) << why;
        ContextPtr c = connect_to(listener->port());
        ASSERT_CONNECTED(c.get());
        ASSERT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_OK) << c->errmsg;
        // The transport state tells a secured context from a plain one; the failure tests expect
        // null at this point.
        EXPECT_NE(tovraTransportState(c.get()), nullptr);
        expect_round_trip(c.get(), "tls:verified");
    }
}

struct HandshakeFailure {
    const char *name;
    // A pointer to member, because this table is built before any certificates exist. The test
    // applies it to certs() once the suite has made them.
    const CertificateFiles TlsCertificates::*presented;
    const char *server_name;
    const char *expected;
};

const HandshakeFailure handshake_failures[] = {
    {"WrongName", &TlsCertificates::wrong_name, "localhost",
     "TLS handshake failed: certificate verify failed: hostname mismatch"},
    {"WrongAddress", &TlsCertificates::server, "127.0.0.2",
     "TLS handshake failed: certificate verify failed: IP address mismatch"},
    {"UnknownAuthority", &TlsCertificates::unknown_ca, "localhost",
     "TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
    {"Expired", &TlsCertificates::expired, "localhost",
     "TLS handshake failed: certificate verify failed: certificate has expired"},
};

class TlsHandshakeFailureTest : public TlsTest, public ::testing::WithParamInterface<HandshakeFailure> {};

TEST_P(TlsHandshakeFailureTest, IsRecordedWithTheVerificationReason) {
    const HandshakeFailure &test = GetParam();
    const auto listener = listen(certs().*test.presented);
    const ConfigPtr tls = config(test.server_name);
    ContextPtr c = connect_to(listener->port());
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, test.expected);
    // Final, like every context error: nothing goes out in the clear.
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, test.expected);
    // A reconnect does the handshake again, and fails as it did.
    EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, test.expected);

    // The same server passes once verification is switched off.
    tovraTlsConfigInsecureSkipVerification(tls.get());
    ContextPtr unchecked = connect_to(listener->port());
    ASSERT_CONNECTED(unchecked.get());
    ASSERT_EQ(tovraSecureConnection(unchecked.get(), tls.get()), TOVRA_OK) << unchecked->errmsg;
    expect_round_trip(unchecked.get(), "tls:unchecked");
}

// GoogleTest appends the returned name to the test's name and accepts only letters, digits and
// underscores there, so the names in the table must have no spaces and no repeats.
INSTANTIATE_TEST_SUITE_P(Certificates, TlsHandshakeFailureTest, ::testing::ValuesIn(handshake_failures),
                         [](const auto &each) { return std::string(each.param.name); });

TEST_F(TlsTest, ClientCertificateIsPresentedWhenAskedFor) {
    // Giving the listener an authority for clients makes it demand a client certificate; without
    // the second argument it asks for none.
    const auto listener = listen(certs().server, certs().client_ca_file);
    const ConfigPtr with_client = config("localhost", &certs().client);
    ContextPtr c = connect_to(listener->port());
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraSecureConnection(c.get(), with_client.get()), TOVRA_OK) << c->errmsg;
    // A successful handshake alone would not prove that the certificate was accepted, as a TLS 1.3
    // refusal can arrive afterwards. The round trip does.
    expect_round_trip(c.get(), "tls:client");
}

TEST_F(TlsTest, MissingClientCertificateFailsTheFirstExchange) {
    const auto listener = listen(certs().server, certs().client_ca_file);
    const ConfigPtr without_client = config("localhost");
    ContextPtr c = connect_to(listener->port());
    ASSERT_CONNECTED(c.get());
    // In TLS 1.3 the server's refusal arrives after the client's side of the
    // handshake is done: it fails the first reply instead.
    if (tovraSecureConnection(c.get(), without_client.get()) == TOVRA_OK) {
        EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    }
    // Checked on both paths: whether securing or the PING meets the alert, the recorded error has
    // to be this one.
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, "TLS read failed: tlsv13 alert certificate required");
}

// A peer that speaks TLS only: it reads the first TLS record of every
// connection whole, then closes, so that the client sees a clean end of
// stream during the handshake (an unread record would make the close a
// reset instead). Whatever arrives that is not a TLS record is kept: a
// connection that asked for TLS must never carry a byte in the clear.
class HelloThenClose {
public:
    explicit HelloThenClose(std::uint16_t port = 0) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int reuse = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HelloThenClose() {
        stop();
        ::close(listener_);
    }
    HelloThenClose(const HelloThenClose &) = delete;
    HelloThenClose &operator=(const HelloThenClose &) = delete;

    std::uint16_t port() const { return port_; }
    // Stops accepting; what the peer saw is final from here on.
    void stop() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    // After stop(): the TLS records read, and every byte that was not one.
    std::size_t hellos() const { return hellos_; }
    const std::string &plain() const { return plain_; }

private:
    // Bounded: a client that sends nothing is given up after 5 seconds.
    // The bytes read, fewer when the client closed or went quiet.
    static std::size_t read_up_to(int fd, unsigned char *into, std::size_t count, int wait_ms = 5000) {
        std::size_t got = 0;
        while (got < count) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, wait_ms) != 1) break;
            const ssize_t n = ::recv(fd, into + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    void serve() {
        for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(fd)) {
            unsigned char header[5];
            const std::size_t got = read_up_to(fd, header, sizeof header);
            const bool tls_record = got == sizeof header && header[0] == 0x16 && header[1] == 0x03;
            if (tls_record) {
                std::vector<unsigned char> body(static_cast<std::size_t>(header[3] << 8 | header[4]));
                if (read_up_to(fd, body.data(), body.size()) == body.size()) ++hellos_;
                continue;
            }
            plain_.append(reinterpret_cast<const char *>(header), got);
            unsigned char rest[512];
            const std::size_t more = got == 0 ? 0 : read_up_to(fd, rest, sizeof rest, 200);
            plain_.append(reinterpret_cast<const char *>(rest), more);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::size_t hellos_ = 0;
    std::string plain_;
    std::thread thread_;
};

TEST_F(TlsTest, ServerClosingDuringTheHandshakeIsTheEnd) {
    HelloThenClose peer;
    ASSERT_NE(peer.port(), 0);
    const ConfigPtr tls = config("localhost");
    ContextPtr c = connect_to(peer.port());
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_EOF, "Server closed the connection during the TLS handshake");
    c.reset();
    peer.stop();
    EXPECT_EQ(peer.hellos(), 1u) << "the peer never had the client's hello";
}

// Once a connection asked for TLS, no byte goes out without it: not after a
// failed handshake, not after a refused configuration, and not after a
// reconnect, which does the handshake again or fails.
TEST_F(TlsTest, AConnectionThatAskedForTlsNeverCarriesPlainBytes) {
    const ConfigPtr tls = config("localhost");
    const struct Case {
        const char *name;
        const tovraTlsConfig *config;
        int code;
        const char *secured;      // the error of tovraSecureConnection
        const char *reconnected;  // and of tovraReconnect
        std::size_t hellos;
    } cases[] = {
        {"failed handshake", tls.get(), TOVRA_ERR_EOF,
         "Server closed the connection during the TLS handshake",
         "Server closed the connection during the TLS handshake", 2},
        {"refused configuration", nullptr, TOVRA_ERR_OTHER, "Invalid TLS configuration: null",
         "TLS was asked for but could not be set up on this connection", 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        HelloThenClose peer;
        ASSERT_NE(peer.port(), 0);
        ContextPtr c = connect_to(peer.port());
        ASSERT_CONNECTED(c.get());
        EXPECT_EQ(tovraSecureConnection(c.get(), test.config), TOVRA_ERR);
        EXPECT_CTX_ERROR(c.get(), test.code, test.secured);
        EXPECT_EQ(tovraCommand(c.get(), "AUTH %s", "s3cret-password"), nullptr);
        EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
        EXPECT_CTX_ERROR(c.get(), test.code, test.reconnected);
        EXPECT_EQ(tovraCommand(c.get(), "AUTH %s", "s3cret-password"), nullptr);
        EXPECT_EQ(tovraAppendCommand(c.get(), "PING"), TOVRA_OK);
        int done = 0;
        EXPECT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_ERR);
        c.reset();
        peer.stop();
        EXPECT_EQ(peer.plain(), "");
        EXPECT_EQ(peer.hellos(), test.hellos);
    }
}

TEST_F(TlsTest, StalledHandshakeEndsAtTheTimeOut) {
    const ConfigPtr tls = config("localhost");
    // Blocking with a connect time-out, and non-blocking with a command one.
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        // The TCP connection succeeds but no handshake answer follows, so only the time-out can
        // end the wait.
        talmoro::testing::FakeServer silent({talmoro::testing::Script().stay_silent()});
        ASSERT_TRUE(silent.ok()) << silent.error();
        // The 300,000 microseconds are 300 ms. The non-blocking connect takes no time-out, so that
        // context gets the same limit from tovraContextSetTimeout below.
        ContextPtr c(blocking ? tovraConnectWithTimeout("127.0.0.1", silent.port(), timeval{0, 300000})
                              : tovraConnectNonBlock("127.0.0.1", silent.port()));
        ASSERT_CONNECTED(c.get());
        if (!blocking) {
            ASSERT_EQ(tovraContextSetTimeout(c.get(), timeval{0, 300000}), TOVRA_OK);
        }
        // Taken after connecting, so that only the handshake is measured.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_ERR);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, "TLS handshake: " + talmoro::testing::system_text(10060));
        // The bound lies 50 ms under the 300 ms time-out, so a slightly early wake-up does not
        // fail the test. No upper bound is checked.
        EXPECT_GE(waited, 250ms) << "gave up before the time-out";
        // The mode the context had is the mode it keeps.
        EXPECT_EQ(c->flags & TOVRA_BLOCK, blocking ? TOVRA_BLOCK : 0);
    }
}

// W2- and W3-sized batches (1,000 requests each) and a 1 MiB value, every
// reply checked byte for byte.
TEST_F(TlsTest, PipelinesArriveWhole) {
    const auto listener = listen(certs().server);
    const ConfigPtr tls = config("localhost");
    ContextPtr c = connect_to(listener->port());
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_OK) << c->errmsg;
    constexpr int batches = 20;
    constexpr int batch_size = 1000;
    // Pads with dots to a multiple of 16: "value-5" has 7 characters and gets 9 dots,
    // "value-19999" has 11 and gets 5. Every value used here is thus 16 bytes long and still
    // differs by its number.
    const auto value_of = [](int i) {
        std::string value = "value-" + std::to_string(i);
        return value + std::string(16 - value.size() % 16, '.');
    };
    // Batch 0 covers keys 0 to 999 and batch 19 keys 19000 to 19999. All 20,000 are written before
    // the first is read back.
    for (int batch = 0; batch < batches; ++batch) {
        for (int i = batch * batch_size; i < (batch + 1) * batch_size; ++i)
            ASSERT_EQ(tovraAppendCommand(c.get(), "SET key:%d %s", i, value_of(i).c_str()), TOVRA_OK);
        // Appending only queues. Nothing else here sends, so on this blocking context it is
        // tovraGetReply that gets the batch out before it waits for the answers.
        for (int i = 0; i < batch_size; ++i) {
            void *reply = nullptr;
            ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
            // The reply is freed at the end of this statement, after its text has been copied into
            // the string.
            ASSERT_EQ(std::string(owned(reply)->str), "OK");
        }
    }
    for (int batch = 0; batch < batches; ++batch) {
        for (int i = batch * batch_size; i < (batch + 1) * batch_size; ++i)
            ASSERT_EQ(tovraAppendCommand(c.get(), "GET key:%d", i), TOVRA_OK);
        for (int i = batch * batch_size; i < (batch + 1) * batch_size; ++i) {
            void *reply = nullptr;
            ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
            const auto r = owned(reply);
            // Replies come in the order of the requests, so the i-th one must hold the value of
            // key i. A lost or swapped reply shows at once.
            ASSERT_EQ(std::string(r->str, static_cast<std::size_t>(r->len)), value_of(i));
        }
    }
    std::string big(1 << 20, '\0');
    // The cast keeps the low byte. i * 7 alone repeats every 256 bytes; i / 4096 adds one more for
    // each 4 KiB block, so byte 0 is 0 and byte 4096 is 1. The 256 blocks of the value all differ,
    // and a misplaced one is noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    // The data contains zero bytes, so it goes as %b with an explicit length; %s would stop at the
    // first of them.
    const auto stored = owned(tovraCommand(c.get(), "SET big %b", big.data(), big.size()));
    ASSERT_NE(stored, nullptr) << c->errmsg;
    const auto fetched = owned(tovraCommand(c.get(), "GET big"));
    ASSERT_NE(fetched, nullptr) << c->errmsg;
    // Must come before the comparison, which reads big.size() bytes from the reply.
    ASSERT_EQ(fetched->len, static_cast<int>(big.size()));
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both megabyte strings on a
    // failure.
    EXPECT_TRUE(std::string(fetched->str, big.size()) == big);
}

// A poll loop of the usual shape: poll for what the context waits for,
// write while requests are queued, read while replies are owed.
TEST_F(TlsTest, NonBlockingContextIsDrivenByPoll) {
    const auto listener = listen(certs().server);
    const ConfigPtr tls = config("localhost");
    ContextPtr c(tovraConnectNonBlock("127.0.0.1", listener->port()));
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_OK) << c->errmsg;
    ASSERT_EQ(c->flags & TOVRA_BLOCK, 0);

    constexpr int count = 3000;
    const std::string value(300, 'x');
    for (int i = 0; i < count; ++i) {
        // The number at the end makes each value unique, so that a GET answered with another key's
        // value is caught.
        ASSERT_EQ(tovraAppendCommand(c.get(), "SET nb:%d %s%d", i, value.c_str(), i), TOVRA_OK);
        ASSERT_EQ(tovraAppendCommand(c.get(), "GET nb:%d", i), TOVRA_OK);
    }
    int replies = 0;
    int waits = 0;
    // A single poll lasts at most a second, but a stalled connection could go round for ever. This
    // deadline ends it.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (replies < 2 * count) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << replies << " replies";
        int done = 0;
        // Sends what the socket takes now. done stays 0 while requests remain queued, and that
        // decides below whether to poll for writing.
        ASSERT_EQ(tovraBufferWrite(c.get(), &done), TOVRA_OK) << c->errmsg;
        ASSERT_EQ(tovraBufferRead(c.get()), TOVRA_OK) << c->errmsg;
        for (void *reply = nullptr;;) {
            // On this non-blocking context a missing reply is no error: the call succeeds and
            // leaves reply null, which ends the inner loop until more has been read.
            ASSERT_EQ(tovraGetReply(c.get(), &reply), TOVRA_OK) << c->errmsg;
            if (reply == nullptr) break;
            const auto r = owned(reply);
            // SET and GET alternate, so even positions are SET replies and odd ones GET replies.
            // Reply 7 belongs to GET nb:3, as 7 / 2 is 3.
            if (replies % 2 == 1) {
                ASSERT_EQ(std::string(r->str, static_cast<std::size_t>(r->len)),
                          value + std::to_string(replies / 2));
            }
            ++replies;
        }
        // TLS can need to write in order to read, so besides the queue the transport's own wish
        // can add POLLOUT. When it waits for nothing, the loop goes round without polling.
        const int wanted = tovraTransportWaitsFor(c.get());
        const short events = static_cast<short>(POLLIN | (done == 0 ? POLLOUT : 0) |
                                                ((wanted & TOVRA_WAIT_WRITE) != 0 ? POLLOUT : 0));
        if (wanted != 0) {
            ++waits;
            pollfd watched{c->sock, events, 0};
            // Zero, a time-out, is accepted here; only a poll error fails the test.
            ASSERT_GE(::poll(&watched, 1, 1000), 0);
        }
    }
    // Two megabytes each way cannot all go at once: the loop did wait.
    EXPECT_GT(waits, 0);
}

// An asynchronous context is secured before it joins its loop; from then
// on the loop's reads and writes go through TLS like any others.
struct AsyncReplies {
    // Set before the loop runs. collect compares the number of texts with it to know when the last
    // reply is in.
    int expected = 0;
    std::vector<std::string> texts;
};

// Runs once for each reply. It copies the text and does not take ownership of the reply, unlike
// the synchronous tests with owned(). A null reply is stored as "(none)", so it still counts and
// then fails the final comparison.
void collect(tovraAsyncContext *ac, void *reply, void *privdata) {
    auto *replies = static_cast<AsyncReplies *>(privdata);
    const auto *r = static_cast<const tovraReply *>(reply);
    replies->texts.emplace_back(r != nullptr ? std::string(r->str, static_cast<std::size_t>(r->len))
                                             : "(none)");
    // Equality asks for the disconnect once, at the last expected reply, and so gives the loop an
    // end.
    if (static_cast<int>(replies->texts.size()) == replies->expected) tovraAsyncDisconnect(ac);
}

// What securing in the connect callback needs: the configuration in, the
// outcome out.
struct SecuredOnConnect {
    const tovraTlsConfig *tls;
    int status = -1;   // the connect's
    int secured = -1;  // tovraSecureConnection's
};

void secure_on_connect(tovraAsyncContext *ac, int status) {
    auto *secure = static_cast<SecuredOnConnect *>(ac->data);
    secure->status = status;
    if (status == TOVRA_OK) secure->secured = tovraSecureConnection(ac->c, secure->tls);
}

// A handshake that fails in the connect callback (the plain server's port)
// ends the context with the handshake's error: the queued command gets no
// reply and nothing is sent in the clear.
TEST_F(TlsTest, AsynchronousHandshakeFailureEndsTheContext) {
    const ConfigPtr tls = config("localhost");
    tovraPollLoop *loop = tovraPollLoopCreate();
    ASSERT_NE(loop, nullptr);
    tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", server_.port());
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraContextSetTimeout(ac->c, five_seconds), TOVRA_OK);
    SecuredOnConnect secure{tls.get()};
    ac->data = &secure;
    ASSERT_EQ(tovraAsyncSetConnectCallback(ac, secure_on_connect), TOVRA_OK);
    static std::string ended_with;
    ended_with = "(not ended)";
    ASSERT_EQ(tovraAsyncSetDisconnectCallback(ac,
                                              [](tovraAsyncContext *ended, int status) {
                                                  ended_with = status == TOVRA_OK ? "OK" : ended->c->errmsg;
                                              }),
              TOVRA_OK);
    tovraAsyncSetTimeout(ac, five_seconds);
    ASSERT_EQ(tovraPollLoopAttach(loop, ac), TOVRA_OK);
    AsyncReplies replies;
    replies.expected = 1;
    ASSERT_EQ(tovraAsyncCommand(ac, collect, &replies, "SET %s %s", "tls:leaked", "in the clear"), TOVRA_OK);
    EXPECT_EQ(tovraPollLoopRun(loop), TOVRA_OK);
    tovraPollLoopFree(loop);
    EXPECT_EQ(secure.secured, TOVRA_ERR);
    EXPECT_EQ(ended_with, "TLS handshake failed: wrong version number (is the server's port plain TCP?)");
    EXPECT_EQ(replies.texts, std::vector<std::string>{"(none)"});
    ContextPtr check(tovraConnect("127.0.0.1", server_.port()));
    ASSERT_CONNECTED(check.get());
    const auto leaked = owned(tovraCommand(check.get(), "EXISTS tls:leaked"));
    ASSERT_NE(leaked, nullptr);
    EXPECT_EQ(leaked->integer, 0);
}

// Secured right after the connect is started (the handshake waits out the
// connect), or in the connect callback: either way every command, queued
// before or after, goes through TLS.
TEST_F(TlsTest, AsynchronousContextRunsOverTls) {
    const auto listener = listen(certs().server);
    const ConfigPtr tls = config("localhost");
    for (const bool in_callback : {false, true}) {
        SCOPED_TRACE(in_callback ? "secured in the connect callback"
                                 : "secured before the connect completes");
        tovraPollLoop *loop = tovraPollLoopCreate();
        ASSERT_NE(loop, nullptr);
        tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", listener->port());
        ASSERT_NE(ac, nullptr);
        ASSERT_EQ(ac->c->err, 0) << ac->c->errmsg;
        // The set-up time-out bounds the handshake, which also waits out the connect.
        ASSERT_EQ(tovraContextSetTimeout(ac->c, five_seconds), TOVRA_OK);
        SecuredOnConnect secure{tls.get()};
        if (in_callback) {
            ac->data = &secure;
            ASSERT_EQ(tovraAsyncSetConnectCallback(ac, secure_on_connect), TOVRA_OK);
        } else {
            ASSERT_EQ(tovraSecureConnection(ac->c, tls.get()), TOVRA_OK) << ac->c->errmsg;
        }
        tovraAsyncSetTimeout(ac, five_seconds);
        ASSERT_EQ(tovraPollLoopAttach(loop, ac), TOVRA_OK);
        constexpr int count = 500;
        AsyncReplies replies;
        replies.expected = 2 * count;
        const std::string value(200, 'a');
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(tovraAsyncCommand(ac, collect, &replies, "SET async:%d %s%d", i, value.c_str(), i),
                      TOVRA_OK);
            ASSERT_EQ(tovraAsyncCommand(ac, collect, &replies, "GET async:%d", i), TOVRA_OK);
        }
        EXPECT_EQ(tovraPollLoopRun(loop), TOVRA_OK);
        tovraPollLoopFree(loop);
        if (in_callback) {
            EXPECT_EQ(secure.status, TOVRA_OK);
            EXPECT_EQ(secure.secured, TOVRA_OK);
        }
        ASSERT_EQ(replies.texts.size(), static_cast<std::size_t>(2 * count));
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(replies.texts[static_cast<std::size_t>(2 * i)], "OK");
            ASSERT_EQ(replies.texts[static_cast<std::size_t>(2 * i + 1)], value + std::to_string(i));
        }
    }
}

TEST_F(TlsTest, ReconnectRedoesTheHandshake) {
    const auto listener = listen(certs().server);
    ContextPtr c = connect_to(listener->port());
    ASSERT_CONNECTED(c.get());
    {
        // The configuration may go while the context lives on.
        const ConfigPtr tls = config("localhost");
        ASSERT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_OK) << c->errmsg;
    }
    expect_round_trip(c.get(), "tls:before");
    // The second round shows that a context that has been reconnected can be reconnected again and
    // is still secured.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
        // Plain bytes would break the listener's handshake and end the link.
        expect_round_trip(c.get(), "tls:after");
    }
    EXPECT_NE(tovraTransportState(c.get()), nullptr);
}

// TLS in the options: every connection the options make is secured, the
// caller's configuration may go once the connect returned, and no byte of
// the set-up (the password first) ever goes out in the clear.
TEST_F(TlsTest, OptionsSecureEveryConnectionTheyMake) {
    const auto listener = listen(certs().server);
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = listener->port();
    o.connect_timeout = &five_seconds;
    ContextPtr c;
    {
        const ConfigPtr tls = config("localhost");
        o.tls = tls.get();
        c.reset(tovraConnectWithOptions(&o));
        o.tls = nullptr;
    }
    ASSERT_CONNECTED(c.get());
    expect_round_trip(c.get(), "tls:options");
    ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
    expect_round_trip(c.get(), "tls:options-again");
}

TEST_F(TlsTest, OptionsNeverSendTheSetupInTheClear) {
    const ConfigPtr tls = config("localhost");
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.password = "s3cret-password";
    o.connect_timeout = &five_seconds;
    o.tls = tls.get();
    {
        SCOPED_TRACE("a peer that ends the handshake");
        HelloThenClose peer;
        ASSERT_NE(peer.port(), 0);
        o.port = peer.port();
        ContextPtr c(tovraConnectWithOptions(&o));
        EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_EOF, "Server closed the connection during the TLS handshake");
        EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
        EXPECT_EQ(c->err, TOVRA_ERR_EOF);
        c.reset();
        peer.stop();
        EXPECT_EQ(peer.plain(), "");
        EXPECT_EQ(peer.hellos(), 2u);
    }
    {
        SCOPED_TRACE("a first connect that failed before any handshake");
        const std::uint16_t port = talmoro::testing::closed_port();
        o.port = port;
        ContextPtr c(tovraConnectWithOptions(&o));
        EXPECT_EQ(c->err, TOVRA_ERR_IO);
        HelloThenClose peer(port);
        ASSERT_EQ(peer.port(), port);
        EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
        EXPECT_EQ(c->err, TOVRA_ERR_EOF) << c->errmsg;
        c.reset();
        peer.stop();
        EXPECT_EQ(peer.plain(), "");
        EXPECT_EQ(peer.hellos(), 1u);
    }
}

TEST_F(TlsTest, AsynchronousOptionsRunOverTls) {
    const auto listener = listen(certs().server);
    tovraPollLoop *loop = tovraPollLoopCreate();
    ASSERT_NE(loop, nullptr);
    tovraOptions o = TOVRA_OPTIONS_INIT;
    o.port = listener->port();
    o.connect_timeout = &five_seconds;
    o.command_timeout = &five_seconds;
    tovraAsyncContext *ac = nullptr;
    {
        const ConfigPtr tls = config("localhost");
        o.tls = tls.get();
        ac = tovraAsyncConnectWithOptions(&o);
    }
    ASSERT_NE(ac, nullptr);
    ASSERT_EQ(tovraPollLoopAttach(loop, ac), TOVRA_OK);
    AsyncReplies replies;
    replies.expected = 2;
    ASSERT_EQ(tovraAsyncCommand(ac, collect, &replies, "SET %s %s", "tls:async-options", "secured"),
              TOVRA_OK);
    ASSERT_EQ(tovraAsyncCommand(ac, collect, &replies, "GET %s", "tls:async-options"), TOVRA_OK);
    EXPECT_EQ(tovraPollLoopRun(loop), TOVRA_OK);
    tovraPollLoopFree(loop);
    ASSERT_EQ(replies.texts.size(), 2u);
    EXPECT_EQ(replies.texts[1], "secured");
}

TEST_F(TlsTest, WritingToAShutSocketFailsWithoutSignal) {
    const auto listener = listen(certs().server);
    const ConfigPtr tls = config("localhost");
    ContextPtr c = connect_to(listener->port());
    ASSERT_CONNECTED(c.get());
    ASSERT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_OK) << c->errmsg;
    // A write on a socket shut for writing fails with EPIPE, which without
    // care raises SIGPIPE and ends this process.
    ASSERT_EQ(::shutdown(c->sock, SHUT_WR), 0);
    // Only the sending half is shut, so it is the write that fails and not a read. Getting past
    // this call shows that no SIGPIPE ended the process.
    EXPECT_EQ(tovraCommand(c.get(), "PING"), nullptr);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO, "TLS write failed: " + talmoro::testing::system_text(EPIPE));
}

TEST_F(TlsTest, ReconnectToAPlainServerFailsTheHandshake) {
    // A context secured against a listener that then goes away, replaced by
    // a plain server on the same port: the handshake fails, nothing is sent
    // in the clear.
    auto listener = listen(certs().server);
    const std::uint16_t port = listener->port();
    ContextPtr c = connect_to(port);
    ASSERT_CONNECTED(c.get());
    const ConfigPtr tls = config("localhost");
    ASSERT_EQ(tovraSecureConnection(c.get(), tls.get()), TOVRA_OK) << c->errmsg;
    listener->stop();
    listener.reset();
    MemoryServer plain(port);
    if (!plain.ok()) GTEST_SKIP() << "the port was taken in between: " << plain.error();
    EXPECT_EQ(tovraReconnect(c.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_IO,
                     "TLS handshake failed: wrong version number (is the server's port plain TCP?)");
}

TEST_F(TlsTest, ConfigurationFailuresNameTheirReason) {
    const std::string missing = certs().directory + "/missing.pem";
    struct Case {
        const char *name;
        std::string ca_file, cert_file, key_file;
        std::string expected;
    } cases[] = {
        {"certificate without key", certs().ca_file, certs().client.cert, "",
         "A client certificate and its key go together: give both or neither"},
        {"key without certificate", certs().ca_file, "", certs().client.key,
         "A client certificate and its key go together: give both or neither"},
        {"missing authority file", missing, "", "",
         "Can't load the trusted certificates from " + missing + ": " + std::strerror(ENOENT)},
        {"missing client certificate", certs().ca_file, missing, certs().client.key,
         "Can't load the client certificate from " + missing + ": " + std::strerror(ENOENT)},
        {"key of another certificate", certs().ca_file, certs().client.cert, certs().server.key,
         "Can't load the client key from " + certs().server.key + ": key values mismatch"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        char why[128] = "unchanged";
        EXPECT_EQ(tovraTlsConfigCreate(c_str_or_null(test.ca_file), nullptr, c_str_or_null(test.cert_file),
                                       c_str_or_null(test.key_file), "localhost", why, sizeof why),
                  nullptr);
        // Cut, when the path is long, at the room there is.
        EXPECT_EQ(std::string(why), test.expected.substr(0, sizeof why - 1));
    }
    // Without a place for the reason, a failure is still just null.
    EXPECT_EQ(tovraTlsConfigCreate(missing.c_str(), nullptr, nullptr, nullptr, "localhost", nullptr, 0),
              nullptr);
    tovraTlsConfigFree(nullptr);
    tovraTlsConfigInsecureSkipVerification(nullptr);
}

TEST_F(TlsTest, SecuringIsRefusedWhereItCannotWork) {
    const auto listener = listen(certs().server);
    const ConfigPtr tls = config("localhost");
    // There is no context to record an error in, so the return value is all that tells of it.
    EXPECT_EQ(tovraSecureConnection(nullptr, tls.get()), TOVRA_ERR);

    // Each refusal below gets a context of its own, since an error stays on the context that had
    // it.
    ContextPtr c = connect_to(listener->port());
    ASSERT_CONNECTED(c.get());
    EXPECT_EQ(tovraSecureConnection(c.get(), nullptr), TOVRA_ERR);
    EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OTHER, "Invalid TLS configuration: null");

    ContextPtr twice = connect_to(listener->port());
    ASSERT_CONNECTED(twice.get());
    ASSERT_EQ(tovraSecureConnection(twice.get(), tls.get()), TOVRA_OK) << twice->errmsg;
    // The second attempt is refused and also puts the error on the context that was working until
    // then.
    EXPECT_EQ(tovraSecureConnection(twice.get(), tls.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(twice.get(), TOVRA_ERR_OTHER, "The connection has a transport already");

    char why[128] = "";
    // A configuration without a server name can be created. It is refused only when a connection
    // is secured, where the certificate has to be checked against a name.
    const ConfigPtr nameless(
        tovraTlsConfigCreate(certs().ca_file.c_str(), nullptr, nullptr, nullptr, nullptr, why, sizeof why));
    ASSERT_NE(nameless, nullptr) << why;
    ContextPtr unnamed = connect_to(listener->port());
    ASSERT_CONNECTED(unnamed.get());
    EXPECT_EQ(tovraSecureConnection(unnamed.get(), nameless.get()), TOVRA_ERR);
    EXPECT_CTX_ERROR(unnamed.get(), TOVRA_ERR_OTHER, "TLS: no server name to check the certificate against");

    // Nothing is expected to listen on port 1, so the connect fails, yet it returns a context that
    // carries the error instead of null.
    ContextPtr refused(tovraConnect("127.0.0.1", 1));
    ASSERT_NE(refused, nullptr);
    // A copy, because a new error could overwrite the context's own text.
    const std::string before = refused->errmsg;
    EXPECT_EQ(tovraSecureConnection(refused.get(), tls.get()), TOVRA_ERR);
    // Securing a context that has already failed must leave the first error as it was, so the
    // cause is not hidden.
    EXPECT_EQ(text_or_empty(refused->errmsg), before);
}

}  // namespace
