// talmoro::tls_options_from_url (<talmoro/cpp/tls_url.hpp>): the options of
// a tovras:// URL own its TLS configuration, which lives as long as their
// last copy; a connection made with them is secured and set up, and keeps
// what it needs for reconnects once the options are gone. Needs the TLS
// library.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <talmoro/cpp/tls_url.hpp>
#include <talmoro/talmoro.hpp>

#include "cpp_error_forms.h"
#include "cpp_test_helpers.h"
#include "memory_server.h"
#include "memory_server_tls.h"
#include "tls_certificates.h"

using talmoro::connect_options;
using talmoro::errc;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::MemoryServer;
using talmoro::testing::MemoryServerAccess;
using talmoro::testing::thrown;
using talmoro::testing::TlsCertificates;
using talmoro::testing::TlsListener;

namespace {

// Every byte but letters and digits escaped, as a URL's query value.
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

TEST(CppTlsUrl, TheOptionsOwnTheConfigurationAndTheConnectionOutlivesThem) {
    const TlsCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    const MemoryServer server(0, MemoryServerAccess{"s3cret-password", {}});
    ASSERT_TRUE(server.ok()) << server.error();
    const TlsListener tls(server.port(), {certs.server.cert, certs.server.key, "", 0});
    ASSERT_TRUE(tls.ok()) << tls.error();
    const std::string url = "tovras://:s3cret-password@127.0.0.1:" + std::to_string(tls.port()) +
                            "?ca_file=" + encoded(certs.ca_file) +
                            "&client_name=secure&connect_timeout=5&command_timeout=5";

    std::optional<connect_options> parsed = talmoro::tls_options_from_url(url);
    ASSERT_NE(parsed->tls, nullptr);
    EXPECT_EQ(parsed->tls_owner.get(), parsed->tls);
    EXPECT_EQ(parsed->host, "127.0.0.1");
    EXPECT_EQ(parsed->password, "s3cret-password");
    // A copy shares the configuration, which outlives the original.
    connect_options copy = *parsed;
    parsed.reset();
    talmoro::connection conn = talmoro::connection::connect(copy);
    // The last owner goes; the connection keeps its own hold.
    copy = {};
    EXPECT_EQ(conn.command<std::optional<std::string>>("CLIENT", "GETNAME"), "secure");
    ASSERT_EQ(tovraReconnect(conn.native_handle()), TOVRA_OK) << conn.error_message();
    EXPECT_EQ(conn.command<std::optional<std::string>>("CLIENT", "GETNAME"), "secure");

    // A plain URL gives plain options.
    const connect_options plain = talmoro::tls_options_from_url("tovra://:pw@cache.example/2");
    EXPECT_EQ(plain.tls, nullptr);
    EXPECT_EQ(plain.tls_owner, nullptr);
    EXPECT_EQ(plain.db, 2);
}

TEST(CppTlsUrl, RefusedUrlsAndConfigurationsSayWhy) {
    struct Case {
        std::string url;
        errc code;
        std::string message;  // what the message starts with
    };
    const Case cases[] = {
        {"tovras://:hidden-pw@h?insecure=yes", errc::invalid_argument,
         "Invalid URL: option 'insecure' takes 1, true, 0 or false"},
        {"tovras://:hidden-pw@h?ca_file=%2Fnonexistent%2Fca.pem", errc::other,
         "Can't load the trusted certificates from /nonexistent/ca.pem"},
        {std::string("tovras://h\0", 11), errc::invalid_argument, "URL holds a zero byte"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.url);
        const std::string what = thrown([&] { (void)talmoro::tls_options_from_url(each.url); }, each.code);
        EXPECT_EQ(what.rfind(each.message, 0), 0u) << what;
        EXPECT_EQ(what.find("hidden-pw"), std::string::npos) << what;
        expect_forms_agree(
            failing(each.url, [&](auto &...out) { (void)talmoro::tls_options_from_url(each.url, out...); }));
    }
}

}  // namespace
