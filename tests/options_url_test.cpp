// Connection URLs in the core: the records valid URLs give, field by field;
// the refusals of malformed ones, which never show the password; running
// out of memory; and tovraConnectUrl, refused and on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <talmoro/talmoro.h>

#include "alloc.h"
#include "alloc_failure.h"
#include "fake_server.h"
#include "options/options.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using talmoro::testing::ContextPtr;
using talmoro::testing::FakeServer;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;

struct OptionsDeleter {
    void operator()(tovraOptions *o) const { tovraOptionsFree(o); }
};
using OptionsPtr = std::unique_ptr<tovraOptions, OptionsDeleter>;

using Text = std::optional<std::string>;
struct Seconds {
    long sec;
    long usec;
};

// Every field of a record, each one shown, so that a mismatch reads as the
// two records side by side.
struct Expected {
    Text host = {};
    int port = 6379;
    Text unix_path = {};
    Text user = {};
    Text password = {};
    int db = 0;
    Text client_name = {};
    int protocol = 0;
    int keepalive = 0;
    std::optional<Seconds> connect_timeout = {};
    std::optional<Seconds> command_timeout = {};
};

std::string show(const Text &text) { return text ? "'" + *text + "'" : "null"; }
std::string show(const char *text) { return text != nullptr ? show(Text(text)) : "null"; }
std::string show(const std::optional<Seconds> &tv) {
    return tv ? std::to_string(tv->sec) + "s " + std::to_string(tv->usec) + "us" : "none";
}
std::string show(const struct timeval *tv) {
    return tv != nullptr ? show(std::optional<Seconds>(
                               Seconds{static_cast<long>(tv->tv_sec), static_cast<long>(tv->tv_usec)}))
                         : "none";
}

std::string describe(const Expected &e) {
    std::ostringstream out;
    out << "host=" << show(e.host) << " port=" << e.port << " unix_path=" << show(e.unix_path)
        << " user=" << show(e.user) << " password=" << show(e.password) << " db=" << e.db
        << " client_name=" << show(e.client_name) << " protocol=" << e.protocol
        << " keepalive=" << e.keepalive << " connect_timeout=" << show(e.connect_timeout)
        << " command_timeout=" << show(e.command_timeout) << " nonblock=0 tls=null";
    return out.str();
}

std::string describe(const tovraOptions &o) {
    std::ostringstream out;
    out << "host=" << show(o.host) << " port=" << o.port << " unix_path=" << show(o.unix_path)
        << " user=" << show(o.user) << " password=" << show(o.password) << " db=" << o.db
        << " client_name=" << show(o.client_name) << " protocol=" << o.protocol
        << " keepalive=" << o.keepalive_seconds << " connect_timeout=" << show(o.connect_timeout)
        << " command_timeout=" << show(o.command_timeout) << " nonblock=" << o.nonblock
        << " tls=" << (o.tls != nullptr ? "set" : "null");
    return out.str();
}

OptionsPtr parse(const std::string &url, std::string *why = nullptr) {
    char err[256] = "unchanged";
    OptionsPtr o(tovraOptionsFromUrl(url.c_str(), err, sizeof err));
    if (why != nullptr) *why = err;
    return o;
}

TEST(OptionsUrlTest, ValidUrlsGiveTheirRecords) {
    struct Case {
        const char *url;
        Expected expected;
    };
    const Case cases[] = {
        {"tovra://localhost", {.host = "localhost"}},
        {"TOVRA://Cache-1.Example.COM:6380/3", {.host = "Cache-1.Example.COM", .port = 6380, .db = 3}},
        {"tovra://127.0.0.1/", {.host = "127.0.0.1"}},
        {"tovra://h:1/2147483647", {.host = "h", .port = 1, .db = 2147483647}},
        {"tovra://h:65535/0", {.host = "h", .port = 65535}},
        {"tovra://:s3cret@h", {.host = "h", .password = "s3cret"}},
        {"tovra://alice:s3cret@h:7000/2",
         {.host = "h", .port = 7000, .user = "alice", .password = "s3cret", .db = 2}},
        // Escapes in both parts, a ':' in the password, '@' in both.
        {"tovra://al%69ce%40corp:p%40ss%3Aw%2Fo%25rd%3F%23@h",
         {.host = "h", .user = "alice@corp", .password = "p@ss:w/o%rd?#"}},
        {"tovra://bob:pw:with:colons@h", {.host = "h", .user = "bob", .password = "pw:with:colons"}},
        {"tovra://a@b:c@d@h", {.host = "h", .user = "a@b", .password = "c@d"}},
        {"tovra://[::1]", {.host = "::1"}},
        {"tovra://:pw@[2001:DB8::7]:6380/1",
         {.host = "2001:DB8::7", .port = 6380, .password = "pw", .db = 1}},
        {"tovra://[::ffff:192.0.2.1]:7000", {.host = "::ffff:192.0.2.1", .port = 7000}},
        {"unix:///tmp/tovra.sock", {.unix_path = "/tmp/tovra.sock"}},
        {"UNIX:///var/run/my%20sock%3Fet?db=4&user=bob&password=p%26w%3D&client_name=w1",
         {.unix_path = "/var/run/my sock?et",
          .user = "bob",
          .password = "p&w=",
          .db = 4,
          .client_name = "w1"}},
        {"unix:///s?password=pw", {.unix_path = "/s", .password = "pw"}},
        {"tovra://h?connect_timeout=0.5&command_timeout=2&client_name=worker-1&protocol=2&keepalive=30&db=7",
         {.host = "h",
          .db = 7,
          .client_name = "worker-1",
          .protocol = 2,
          .keepalive = 30,
          .connect_timeout = Seconds{0, 500000},
          .command_timeout = Seconds{2, 0}}},
        {"tovra://h?command_timeout=0.000001&connect_timeout=1.250",
         {.host = "h", .connect_timeout = Seconds{1, 250000}, .command_timeout = Seconds{0, 1}}},
        {"tovra://h?connect_timeout=0", {.host = "h", .connect_timeout = Seconds{0, 0}}},
        {"tovra://h?connect_timeout=2147483.647", {.host = "h", .connect_timeout = Seconds{2147483, 647000}}},
        {"tovra://h?connect_timeout=007.10", {.host = "h", .connect_timeout = Seconds{7, 100000}}},
        {"tovra://h/?db=2", {.host = "h", .db = 2}},
        {"tovra://h?db=0", {.host = "h"}},
        {"tovra://h?protocol=3", {.host = "h", .protocol = 3}},
        {"tovra://h?protocol=-1", {.host = "h", .protocol = -1}},
        {"tovra://h?keepalive=2147483647", {.host = "h", .keepalive = 2147483647}},
        {"tovra://h?client_name=a%20b%3Dc%26d", {.host = "h", .client_name = "a b=c&d"}},
        {"tovra://h:6379?client_name=a@b:c/d", {.host = "h", .client_name = "a@b:c/d"}},
        {"unix:///s?client_name=x&connect_timeout=3&db=1",
         {.unix_path = "/s", .db = 1, .client_name = "x", .connect_timeout = Seconds{3, 0}}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url);
        // The record owns its strings: the URL's bytes go before it is read.
        std::string url = each.url;
        std::string why;
        const OptionsPtr o = parse(url, &why);
        url.assign(url.size(), 'x');
        ASSERT_NE(o, nullptr) << why;
        EXPECT_EQ(describe(*o), describe(each.expected));
    }
}

// What a URL gives is what tovraConnectWithOptions takes: the record starts
// as TOVRA_OPTIONS_INIT, every field the URL names changed.
TEST(OptionsUrlTest, FieldsTheUrlDoesNotNameKeepTheirDefaults) {
    const OptionsPtr o = parse("tovra://h");
    ASSERT_NE(o, nullptr);
    tovraOptions defaults = TOVRA_OPTIONS_INIT;
    defaults.host = "h";
    EXPECT_EQ(describe(*o), describe(defaults));
}

TEST(OptionsUrlTest, MalformedUrlsAreRefusedWithWhyAndNeverThePassword) {
    struct Case {
        const char *url;
        std::string message;
        // The password as written, and pieces of it that a misreading of the
        // URL could take for another part: none may appear in the message.
        std::vector<std::string> secrets = {};
    };
    const std::string timeouts = "' takes seconds, at most 6 decimals, up to 2147483.647 (0.5, 2, 1.250)";
    const std::string connect_timeout = "Invalid URL: option 'connect_timeout" + timeouts;
    const std::string port = "Invalid URL: the port must be a number from 1 to 65535";
    const std::string path_db = "Invalid URL: the database after '/' must be a number from 0 to 2147483647";
    const std::string option_db = "Invalid URL: option 'db' takes a number from 0 to 2147483647";
    const std::string keepalive = "Invalid URL: option 'keepalive' takes whole seconds, at least 1";
    const std::string protocol = "Invalid URL: option 'protocol' takes a whole number";
    const std::string no_scheme = "Invalid URL: no scheme (tovra://, tovras:// or unix://)";
    const std::string unix_path =
        "Invalid URL: unix:// needs the socket's absolute path (unix:///path/to/socket)";
    const std::string unix_host =
        "Invalid URL: unix:// takes no host, only an absolute path (unix:///path/to/socket)";
    const std::string fragment = "Invalid URL: a fragment ('#') is not allowed (write '#' as %23)";
    const std::string empty_option = "Invalid URL: empty option after '?' or '&'";
    const std::string malformed_name = "Invalid URL: malformed option name (name=value)";
    const std::string not_shown =
        " (not shown, as it may be part of a password: percent-encode the password)";
    const std::string unknown_not_shown = "Invalid URL: unknown option" + not_shown;
    const std::string no_value_not_shown = "Invalid URL: an option without a value" + not_shown;
    const Case cases[] = {
        {"", no_scheme},
        {"localhost:6379", no_scheme},
        {"alice:Sekr1t@h", no_scheme, {"Sekr1t"}},
        {"//h", no_scheme},
        {"http://h", "Invalid URL: unknown scheme 'http' (tovra://, tovras:// or unix://)"},
        {"tovras://:Sekr1t@h",
         "Invalid URL: tovras:// is for the TLS library: parse it with tovraTlsOptionsFromUrl",
         {"Sekr1t"}},
        {"tovra://h#top", fragment},
        {"tovra://:Sekr#1t@h", fragment, {"Sekr#1t", "Sekr", "1t@h"}},
        // The user and the password.
        {"tovra://alice@h", "Invalid URL: the user needs a password: user:password@ or :password@"},
        {"tovra://alice:@h", "Invalid URL: empty password"},
        {"tovra://:@h", "Invalid URL: empty password"},
        {"tovra://alice:Sekr%zz1t@h",
         "Invalid URL: malformed percent escape in the password",
         {"Sekr%zz1t", "Sekr"}},
        {"tovra://alice:Sekr1t%4@h",
         "Invalid URL: malformed percent escape in the password",
         {"Sekr1t%4", "Sekr"}},
        {"tovra://alice:Sekr%00t@h",
         "Invalid URL: percent escape of a zero byte (%00) in the password",
         {"Sekr%00t", "Sekr"}},
        {"tovra://al%g1ce:Sekr1t@h", "Invalid URL: malformed percent escape in the user", {"Sekr1t"}},
        {"tovra://al%00ce:Sekr1t@h",
         "Invalid URL: percent escape of a zero byte (%00) in the user",
         {"Sekr1t"}},
        // A '/' or '?' the password should have escaped ends the host part
        // early: the rest is never shown as a port, a database or an option.
        {"tovra://:Zq9/Xw@h", "Invalid URL: empty host", {"Zq9/Xw", "Zq9", "Xw"}},
        {"tovra://u:Zq9/Xw@h", port, {"Zq9/Xw", "Zq9", "Xw"}},
        {"tovra://u:12/Xw@h", path_db, {"12/Xw", "Xw"}},
        {"tovra://u:12?Xw=1@h", unknown_not_shown, {"12?Xw=1", "Xw"}},
        {"tovra://u:12?Xw@h", malformed_name, {"12?Xw", "Xw"}},
        {"tovra://u:12?Xw&a=1@h", no_value_not_shown, {"12?Xw&a=1", "Xw"}},
        // A '&' the password should have escaped starts another option.
        {"unix:///s?password=Sekr&1t=x", unknown_not_shown, {"Sekr&1t=x", "1t"}},
        {"unix:///s?password=Sekr&1t", no_value_not_shown, {"Sekr&1t", "1t"}},
        {"tovra://:Sekr&1t@h?foo", "Invalid URL: option 'foo' has no value (foo=value)", {"Sekr&1t", "Sekr"}},
        // Names are shown as long as nothing like a password comes before.
        {"unix:///s?foo=1&password=x", "Invalid URL: unknown option 'foo'"},
        {"tovra://h?client_name=a@b&foo=1", unknown_not_shown},
        // The host and the port.
        {"tovra://", "Invalid URL: empty host"},
        {"tovra://:Sekr1t@", "Invalid URL: empty host", {"Sekr1t"}},
        {"tovra://:Sekr1t@:6379", "Invalid URL: empty host", {"Sekr1t"}},
        {"tovra://[::1", "Invalid URL: missing ']' after the IPv6 address"},
        {"tovra://:Sekr1t@[::1/0", "Invalid URL: missing ']' after the IPv6 address", {"Sekr1t"}},
        {"tovra://[]:6379", "Invalid URL: empty host"},
        {"tovra://[1.2.3.4]", "Invalid URL: malformed IPv6 address in brackets"},
        {"tovra://[::g]", "Invalid URL: malformed IPv6 address in brackets"},
        {"tovra://[::1]6379", "Invalid URL: only ':' and a port may follow the IPv6 address's ']'"},
        {"tovra://::1", "Invalid URL: an IPv6 address goes in brackets (tovra://[::1]:6379)"},
        {"tovra://h:1:2", "Invalid URL: an IPv6 address goes in brackets (tovra://[::1]:6379)"},
        {"tovra://ho st", "Invalid URL: malformed host name (letters, digits, '-', '.' and '_')"},
        {"tovra://h%41", "Invalid URL: malformed host name (letters, digits, '-', '.' and '_')"},
        {"tovra://h:", port},
        {"tovra://h:0", port},
        {"tovra://h:65536", port},
        {"tovra://h:99999999999999999999999", port},
        {"tovra://h:12a", port},
        {"tovra://h:-1", port},
        {"tovra://h:+1", port},
        {"tovra://:Sekr1t@h:99999", port, {"Sekr1t"}},
        {"tovra://[::1]:", port},
        // The database in the path.
        {"tovra://h/x", path_db},
        {"tovra://h/-1", path_db},
        {"tovra://h/+1", path_db},
        {"tovra://h/2147483648", path_db},
        {"tovra://h/1/2", path_db},
        {"tovra://:Sekr1t@h/1/", path_db, {"Sekr1t"}},
        // The query's shape.
        {"tovra://h?", empty_option},
        {"tovra://h?db=1&", empty_option},
        {"tovra://h?db=1&&protocol=2", empty_option},
        {"tovra://h?=1", "Invalid URL: an option without a name"},
        {"tovra://h?a-b=1", malformed_name},
        {"tovra://h?foo=1", "Invalid URL: unknown option 'foo'"},
        {"tovra://:Sekr1t@h?foo=Sekr1t", "Invalid URL: unknown option 'foo'", {"Sekr1t"}},
        {"tovra://h?Db=1", "Invalid URL: unknown option 'Db'"},
        {"tovra://h?foo", "Invalid URL: option 'foo' has no value (foo=value)"},
        {"tovra://h?db", "Invalid URL: option 'db' has no value (db=value)"},
        {"tovra://h?db=", "Invalid URL: option 'db' has an empty value"},
        {"tovra://h?client_name=", "Invalid URL: option 'client_name' has an empty value"},
        {"tovra://h?db=1&db=2", "Invalid URL: option 'db' given twice"},
        {"tovra://:Sekr1t@h?client_name=a&client_name=a",
         "Invalid URL: option 'client_name' given twice",
         {"Sekr1t"}},
        {"tovra://h/1?db=2", "Invalid URL: option 'db' given twice (the database is after '/' already)"},
        {"tovra://:Sekr1t@h?client_name=a%0",
         "Invalid URL: malformed percent escape in option 'client_name'",
         {"Sekr1t"}},
        {"tovra://h?client_name=a%00",
         "Invalid URL: percent escape of a zero byte (%00) in option 'client_name'"},
        // Values.
        {"tovra://h?connect_timeout=abc", connect_timeout},
        {"tovra://h?connect_timeout=-1", connect_timeout},
        {"tovra://h?connect_timeout=1.", connect_timeout},
        {"tovra://h?connect_timeout=.5", connect_timeout},
        {"tovra://h?connect_timeout=1.1234567", connect_timeout},
        {"tovra://h?connect_timeout=2147483.648", connect_timeout},
        {"tovra://h?connect_timeout=1e3", connect_timeout},
        {"tovra://h?connect_timeout=1.2.3", connect_timeout},
        {"tovra://:Sekr1t@h?command_timeout=x",
         ("Invalid URL: option 'command_timeout" + timeouts),
         {"Sekr1t"}},
        {"tovra://h?protocol=two", protocol},
        {"tovra://h?protocol=2147483648", protocol},
        {"tovra://h?protocol=-", protocol},
        {"tovra://h?keepalive=0", keepalive},
        {"tovra://h?keepalive=1.5", keepalive},
        {"tovra://h?keepalive=2147483648", keepalive},
        {"tovra://h?db=-1", option_db},
        {"tovra://h?db=x", option_db},
        {"unix:///s?db=2147483648", option_db},
        // Options of other forms.
        {"tovra://h?ca_file=/ca.pem", "Invalid URL: option 'ca_file' needs a tovras:// URL"},
        {"tovra://h?ca_dir=/certs", "Invalid URL: option 'ca_dir' needs a tovras:// URL"},
        {"tovra://h?cert=/c.pem", "Invalid URL: option 'cert' needs a tovras:// URL"},
        {"tovra://h?key=/k.pem", "Invalid URL: option 'key' needs a tovras:// URL"},
        {"tovra://h?server_name=x", "Invalid URL: option 'server_name' needs a tovras:// URL"},
        {"tovra://:Sekr1t@h?insecure=1", "Invalid URL: option 'insecure' needs a tovras:// URL", {"Sekr1t"}},
        {"unix:///s?ca_file=/ca.pem", "Invalid URL: option 'ca_file' needs a tovras:// URL"},
        {"tovra://h?password=Sekr1t",
         "Invalid URL: option 'password' is for unix:// URLs (tovra://user:password@host)",
         {"Sekr1t"}},
        {"tovra://h?user=bob", "Invalid URL: option 'user' is for unix:// URLs (tovra://user:password@host)"},
        // unix://
        {"unix://", unix_path},
        {"unix://?db=1", unix_path},
        {"unix://host/tmp/s", unix_host},
        {"unix://tmp/s", unix_host},
        {"unix:///tmp/s%zz", "Invalid URL: malformed percent escape in the path"},
        {"unix:///tmp/s%00", "Invalid URL: percent escape of a zero byte (%00) in the path"},
        {"unix:///s?user=bob", "Invalid URL: option 'user' needs option 'password' as well"},
        {"unix:///s?password=Sekr%zz1t",
         "Invalid URL: malformed percent escape in option 'password'",
         {"Sekr%zz1t", "Sekr"}},
        {"unix:///s?password=Sekr%001t",
         "Invalid URL: percent escape of a zero byte (%00) in option 'password'",
         {"Sekr%001t", "Sekr"}},
        {"unix:///s?password=", "Invalid URL: option 'password' has an empty value"},
        {"unix:///s?password=Sekr1t&password=Sekr1t",
         "Invalid URL: option 'password' given twice",
         {"Sekr1t"}},
        {"unix:///s?password=Sekr1t&db=x", option_db, {"Sekr1t"}},
        {"unix:///s?password=Sekr1t&foo", no_value_not_shown, {"Sekr1t"}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url);
        std::string why;
        const OptionsPtr o = parse(each.url, &why);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(why, each.message);
        for (const std::string &secret : each.secrets)
            EXPECT_EQ(why.find(secret), std::string::npos) << secret;
    }
}

TEST(OptionsUrlTest, ANullUrlIsRefusedAndTheMessageIsCutToFit) {
    char err[64];
    EXPECT_EQ(tovraOptionsFromUrl(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "Invalid URL: null");

    char small[10];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(tovraOptionsFromUrl("tovra://h?foo=1", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "Invalid U");

    // No room at all, and no buffer: nothing is written.
    char none = '#';
    EXPECT_EQ(tovraOptionsFromUrl("tovra://h?foo=1", &none, 0), nullptr);
    EXPECT_EQ(none, '#');
    EXPECT_EQ(tovraOptionsFromUrl("tovra://h?foo=1", nullptr, 64), nullptr);
    const OptionsPtr o(tovraOptionsFromUrl("tovra://h", nullptr, 0));
    EXPECT_NE(o, nullptr);
    tovraOptionsFree(nullptr);
}

// Sees the record's string block as it is released, so that the test can
// tell what was in it without reading freed memory.
struct ReleaseWatch {
    const char *block = nullptr;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool seen = false;
    bool zeroed = false;

    static bool never_fail(void *, std::size_t) { return false; }
    static void allocated(void *, void *) {}
    static void released(void *state, void *block) {
        auto *self = static_cast<ReleaseWatch *>(state);
        if (block != self->block) return;
        self->seen = true;
        self->zeroed = true;
        for (std::size_t i = 0; i < self->length; ++i)
            if (self->block[self->offset + i] != '\0') self->zeroed = false;
    }
};

TEST(OptionsUrlTest, FreeingOverwritesThePasswordEvenWhenTheCallerRepointedIt) {
    for (const char *url :
         {"tovra://alice:s3cret%21pw@h/1?client_name=n", "unix:///s?client_name=n&password=s3cret!pw"}) {
        SCOPED_TRACE(url);
        tovraOptions *o = tovraOptionsFromUrl(url, nullptr, 0);
        ASSERT_NE(o, nullptr);
        ASSERT_STREQ(o->password, "s3cret!pw");
        ReleaseWatch watch;
        watch.block = talmoro::detail::ownedOptionsOf(o)->strings;
        watch.offset = static_cast<std::size_t>(o->password - watch.block);
        watch.length = std::strlen(o->password);
        // The record's fields are the caller's to change; the block is not.
        char callers_own[] = "keep-me";
        o->password = callers_own;
        const talmoro::detail::AllocationHooks hooks = {ReleaseWatch::never_fail, ReleaseWatch::allocated,
                                                        ReleaseWatch::released, &watch};
        talmoro::detail::allocation_hooks = &hooks;
        tovraOptionsFree(o);
        talmoro::detail::allocation_hooks = nullptr;
        EXPECT_TRUE(watch.seen);
        EXPECT_TRUE(watch.zeroed);
        EXPECT_STREQ(callers_own, "keep-me");
    }
}

TEST(OptionsUrlTest, RunningOutOfMemoryGivesNullAndLeaksNothing) {
    const char *url = "tovra://alice:pw@h:6380/2?client_name=n&connect_timeout=1";
    talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
        char err[64] = "";
        tovraOptions *o = tovraOptionsFromUrl(url, err, sizeof err);
        if (tracker.failure_injected()) {
            EXPECT_EQ(o, nullptr);
            EXPECT_STREQ(err, "Out of memory");
            return;
        }
        ASSERT_NE(o, nullptr) << err;
        EXPECT_STREQ(o->client_name, "n");
        tovraOptionsFree(o);
    });
    // A refusal is found before anything is allocated.
    talmoro::testing::AllocationTracker tracker;
    tracker.fail_at(0);
    EXPECT_EQ(tovraOptionsFromUrl("tovra://alice:pw@h:6380/2?client_name=n&foo=1", nullptr, 0), nullptr);
    EXPECT_EQ(tracker.attempts(), 0);
}

TEST(OptionsUrlTest, ConnectingWithARefusedUrlGivesAContextInError) {
    struct Case {
        const char *url;
        const char *message;
    };
    const Case cases[] = {
        {nullptr, "Invalid URL: null"},
        {"tovra://:Sekr1t@h?foo=1", "Invalid URL: unknown option 'foo'"},
        {"tovras://h", "Invalid URL: tovras:// is for the TLS library: parse it with tovraTlsOptionsFromUrl"},
        {"tovra://alice:Sekr%zz1t@h", "Invalid URL: malformed percent escape in the password"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url != nullptr ? each.url : "null");
        const ContextPtr c(tovraConnectUrl(each.url));
        ASSERT_NE(c, nullptr);
        EXPECT_CTX_ERROR(c.get(), TOVRA_ERR_OTHER, each.message);
        EXPECT_EQ(c->sock, 0);
        EXPECT_EQ(std::string(c->errmsg).find("Sekr"), std::string::npos);
    }
}

TEST(OptionsUrlTest, ConnectingWithAUrlRunsOutOfMemoryCleanly) {
    const std::uint16_t closed = talmoro::testing::closed_port();
    const std::string refused = "tovra://h?foo=1";
    const std::string unreachable = "tovra://:pw@127.0.0.1:" + std::to_string(closed) + "/1?client_name=n";
    for (const std::string &url : {refused, unreachable}) {
        SCOPED_TRACE(url);
        talmoro::testing::for_each_allocation_failure([&](talmoro::testing::AllocationTracker &tracker) {
            tovraContext *c = tovraConnectUrl(url.c_str());
            if (c == nullptr) {
                EXPECT_TRUE(tracker.failure_injected());
                return;
            }
            if (tracker.failure_injected()) {
                EXPECT_EQ(c->err, TOVRA_ERR_OOM);
            } else {
                EXPECT_EQ(c->err, url == refused ? TOVRA_ERR_OTHER : TOVRA_ERR_IO);
            }
            tovraFree(c);
        });
    }
}

// The record's strings reach the wire decoded, and the connection keeps
// what it needs once the record is gone: a reconnect sends the same set-up.
TEST(OptionsUrlTest, ConnectingWithAUrlSetsTheConnectionUpAndAgainOnReconnect) {
    const std::string setup = request_bytes({"AUTH", "alice", "s3cret pass@word"}) +
                              request_bytes({"SELECT", "3"}) +
                              request_bytes({"CLIENT", "SETNAME", "worker-1"});
    const std::string ping = request_bytes({"PING"});
    talmoro::testing::FakeServerOptions quick;
    quick.step_timeout = 2s;
    const Script script = Script().expect(setup).send("+OK\r\n+OK\r\n+OK\r\n").expect(ping).send("+PONG\r\n");
    FakeServer server({script, script}, quick);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string url = "tovra://alice:s3cret%20pass%40word@127.0.0.1:" + std::to_string(server.port()) +
                            "/3?client_name=worker-1&connect_timeout=5";
    const ContextPtr c(tovraConnectUrl(url.c_str()));
    ASSERT_CONNECTED(c.get());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_EQ(tovraReconnect(c.get()), TOVRA_OK) << c->errmsg;
        }
        const talmoro::testing::ReplyPtr reply = talmoro::testing::owned(tovraCommand(c.get(), "PING"));
        ASSERT_NE(reply, nullptr) << c->errmsg;
        EXPECT_EQ(std::string(reply->str, reply->len), "PONG");
    }
    EXPECT_TRUE(server.finished()) << server.report();
}

}  // namespace
