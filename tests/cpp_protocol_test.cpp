// Protocol 3 in the C++ interface: every new reply kind as a typed value and
// through its accessors, mismatches that name the kinds, and against the
// in-memory server hello(), replies read alike under both protocols, and
// pushes handed to the connection's handler (kept, thrown from, moved with
// the connection).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <talmoro/talmoro.hpp>

#include "cpp_error_forms.h"
#include "cpp_test_helpers.h"
#include "memory_server.h"
#include "test_sockets.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using talmoro::errc;
using talmoro::reply_type;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::MemoryServer;
using talmoro::testing::thrown;

namespace {

talmoro::reply parse(std::string_view wire) {
    talmoro::reader reader;
    reader.feed(wire);
    std::optional<talmoro::reply> reply = reader.next();
    if (!reply) throw std::runtime_error("incomplete reply in the test");
    return std::move(*reply);
}

// The samples of TESTRESP3, byte for byte.
const std::string double_wire = ",3.14\r\n";
const std::string bool_wire = "#t\r\n";
const std::string null_wire = "_\r\n";
const std::string big_number_wire = "(3492890328409238509324850943850943825024385\r\n";
const std::string verbatim_wire = "=15\r\ntxt:Some string\r\n";
const std::string blob_error_wire = "!21\r\nSYNTAX invalid syntax\r\n";
const std::string map_wire = "%2\r\n$5\r\nfirst\r\n:1\r\n$6\r\nsecond\r\n:2\r\n";
const std::string set_wire = "~3\r\n$5\r\napple\r\n$6\r\nbanana\r\n$6\r\ncherry\r\n";
const std::string push_wire = ">2\r\n$4\r\ntest\r\n$5\r\nhello\r\n";
const std::string nested_wire =
    "*3\r\n"
    "%1\r\n$4\r\nkeys\r\n~2\r\n$1\r\na\r\n$1\r\nb\r\n"
    "*2\r\n,-1.5\r\n_\r\n"
    "%2\r\n#t\r\n(-12345678901234567890\r\n$4\r\ntext\r\n=9\r\ntxt:inner\r\n";

struct Conversion {
    std::string name;
    std::string wire;
    reply_type type;
    std::function<void(const talmoro::reply &)> check;
};

TEST(CppProtocolValues, EveryNewKindGivesItsValues) {
    const Conversion cases[] = {
        {"double", double_wire, reply_type::double_,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.dval(), 3.14);
             EXPECT_EQ(r.as<double>(), 3.14);
             EXPECT_EQ(r.as<float>(), 3.14F);
             EXPECT_EQ(r.str(), "3.14");  // the server's text
             EXPECT_EQ(r.as<std::string>(), "3.14");
         }},
        {"infinity", ",-inf\r\n", reply_type::double_,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.as<double>(), -std::numeric_limits<double>::infinity());
             EXPECT_EQ(r.as<std::string>(), "-inf");
         }},
        {"not a number", ",nan\r\n", reply_type::double_,
         [](const talmoro::reply &r) { EXPECT_TRUE(std::isnan(r.as<double>())); }},
        {"true", bool_wire, reply_type::boolean,
         [](const talmoro::reply &r) {
             EXPECT_TRUE(r.boolean());
             EXPECT_TRUE(r.as<bool>());
             EXPECT_EQ(r.as<std::optional<bool>>(), true);
         }},
        {"false", "#f\r\n", reply_type::boolean,
         [](const talmoro::reply &r) {
             EXPECT_FALSE(r.boolean());
             EXPECT_FALSE(r.as<bool>());
         }},
        {"null", null_wire, reply_type::nil,
         [](const talmoro::reply &r) { EXPECT_EQ(r.as<std::optional<std::string>>(), std::nullopt); }},
        {"big number", big_number_wire, reply_type::big_number,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.str(), "3492890328409238509324850943850943825024385");
             EXPECT_EQ(r.as<std::string>(), "3492890328409238509324850943850943825024385");
             EXPECT_DOUBLE_EQ(r.as<double>(), 3.492890328409238509324850943850943825024385e42);
         }},
        {"verbatim string", verbatim_wire, reply_type::verbatim,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.as<std::string>(), "Some string");  // the format is no part of the text
             EXPECT_EQ(r.str(), "Some string");
             EXPECT_EQ(r.vtype(), "txt");
         }},
        {"blob error", blob_error_wire, reply_type::error,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.str(), "SYNTAX invalid syntax");
             try {
                 (void)r.as<std::string>();
                 ADD_FAILURE() << "no exception";
             } catch (const talmoro::server_error &e) {
                 EXPECT_EQ(e.text(), "SYNTAX invalid syntax");
             }
         }},
        {"map", map_wire, reply_type::map,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.size(), 4U);  // keys and values, as the C record counts them
             EXPECT_EQ(r.pairs().size(), 2U);
             EXPECT_EQ((r.as<std::map<std::string, long long>>()),
                       (std::map<std::string, long long>{{"first", 1}, {"second", 2}}));
             EXPECT_EQ((r.as<std::unordered_map<std::string, int>>()),
                       (std::unordered_map<std::string, int>{{"first", 1}, {"second", 2}}));
             EXPECT_EQ((r.as<std::vector<std::pair<std::string, int>>>()),
                       (std::vector<std::pair<std::string, int>>{{"first", 1}, {"second", 2}}));
         }},
        {"set", set_wire, reply_type::set,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.size(), 3U);
             EXPECT_EQ(r[2].str(), "cherry");
             EXPECT_EQ(r.as<std::set<std::string>>(), (std::set<std::string>{"apple", "banana", "cherry"}));
             EXPECT_EQ(r.as<std::unordered_set<std::string>>(),
                       (std::unordered_set<std::string>{"apple", "banana", "cherry"}));
             EXPECT_EQ(r.as<std::vector<std::string>>(),
                       (std::vector<std::string>{"apple", "banana", "cherry"}));
         }},
        {"push", push_wire, reply_type::push,
         [](const talmoro::reply &r) {
             EXPECT_EQ(r.as<std::vector<std::string>>(), (std::vector<std::string>{"test", "hello"}));
             EXPECT_EQ((r.as<std::tuple<std::string, std::string>>()),
                       (std::tuple<std::string, std::string>{"test", "hello"}));
         }},
        {"nested", nested_wire, reply_type::array,
         [](const talmoro::reply &r) {
             using keys = std::map<std::string, std::set<std::string>>;
             const auto [first, second, third] = r.as<
                 std::tuple<keys, std::tuple<double, std::optional<std::string>>, talmoro::reply_view>>();
             EXPECT_EQ(first, (keys{{"keys", {"a", "b"}}}));
             EXPECT_EQ(second, (std::tuple<double, std::optional<std::string>>{-1.5, std::nullopt}));
             // Keys of any kind: a boolean, then a string.
             ASSERT_EQ(third.pairs().size(), 2U);
             const auto [flag, number] = third.pairs().begin()[0];
             EXPECT_TRUE(flag.boolean());
             EXPECT_EQ(number.type(), reply_type::big_number);
             EXPECT_EQ(number.str(), "-12345678901234567890");
             const auto [name, text] = third.pairs().begin()[1];
             EXPECT_EQ(name.str(), "text");
             EXPECT_EQ(text.vtype(), "txt");
             EXPECT_EQ(text.as<std::string>(), "inner");
         }},
    };
    for (const Conversion &c : cases) {
        SCOPED_TRACE(c.name);
        const talmoro::reply r = parse(c.wire);
        EXPECT_EQ(r.type(), c.type);
        EXPECT_EQ(static_cast<int>(r.type()), r.native_handle()->type);
        c.check(r);
    }
}

// One predicate per kind, each true for its own kind alone.
TEST(CppProtocolValues, EachKindAnswersToItsOwnPredicateOnly) {
    using predicate = bool (talmoro::reply_view::*)() const noexcept;
    const struct {
        std::string wire;
        predicate own;
    } cases[] = {
        {"$1\r\nx\r\n", &talmoro::reply_view::is_string},
        {"*0\r\n", &talmoro::reply_view::is_array},
        {":1\r\n", &talmoro::reply_view::is_integer},
        {null_wire, &talmoro::reply_view::is_nil},
        {"+OK\r\n", &talmoro::reply_view::is_status},
        {blob_error_wire, &talmoro::reply_view::is_error},
        {double_wire, &talmoro::reply_view::is_double},
        {bool_wire, &talmoro::reply_view::is_bool},
        {map_wire, &talmoro::reply_view::is_map},
        {set_wire, &talmoro::reply_view::is_set},
        {push_wire, &talmoro::reply_view::is_push},
        {big_number_wire, &talmoro::reply_view::is_big_number},
        {verbatim_wire, &talmoro::reply_view::is_verbatim},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        const talmoro::reply r = parse(c.wire);
        for (const auto &other : cases) EXPECT_EQ((r.view().*other.own)(), other.own == c.own) << other.wire;
        EXPECT_EQ(r.is_aggregate(), r.is_array() || r.is_map() || r.is_set() || r.is_push());
    }
    EXPECT_FALSE(talmoro::reply_view().is_map());
    EXPECT_FALSE(talmoro::reply_view().is_aggregate());
}

// A failing conversion or accessor in its three forms, and the start of
// what the exception says.
struct Mismatch {
    talmoro::testing::failing_call call;
    std::string message;
};

template <class Read>
talmoro::testing::failing_call reading(std::string name, std::string wire, Read read) {
    return failing(std::move(name), [wire, read](auto &...out) {
        const talmoro::reply r = parse(wire);
        read(r, out...);
    });
}

template <class T>
talmoro::testing::failing_call converting(std::string name, std::string wire) {
    return reading(std::move(name), std::move(wire),
                   [](const talmoro::reply &r, auto &...out) { (void)r.as<T>(out...); });
}

TEST(CppProtocolValues, MismatchesNameTheNewKinds) {
    const Mismatch cases[] = {
        {converting<std::map<std::string, std::string>>("map of a set", set_wire),
         "expected a map reply or an array reply of field/value pairs, got a set reply of 3 elements"},
        {converting<std::set<std::string>>("set of a map", map_wire),
         "expected a set or array reply, got a map reply of 2 pairs"},
        {converting<std::vector<std::string>>("vector of a map", map_wire),
         "expected an array, set or push reply, got a map reply of 2 pairs"},
        {converting<std::tuple<std::string, std::string, std::string>>("tuple of a set", set_wire),
         "expected an array or push reply of 3 elements, got a set reply of 3 elements"},
        {converting<long long>("integer of a boolean", bool_wire),
         "expected an integer reply, got a boolean reply"},
        {converting<long long>("integer of a big number", big_number_wire),
         "expected an integer reply, got a big number reply"},
        {converting<bool>("boolean of a double", double_wire),
         "expected a boolean reply, an integer reply 0 or 1 or the status OK, got a double reply"},
        {converting<double>("double of a verbatim string", verbatim_wire),
         "expected a double or integer reply or a string reply holding a number, got a verbatim string "
         "reply"},
        {converting<std::string>("string of a map", map_wire),
         "expected a string, status, verbatim string, big number or double reply, got a map reply of 2 "
         "pairs"},
        {converting<std::map<std::string, int>>("a map's value", "%1\r\n+a\r\n#f\r\n"),
         "element 1: expected an integer reply, got a boolean reply"},
        {converting<std::set<int>>("a set's member", "~2\r\n:1\r\n,2.5\r\n"),
         "element 1: expected an integer reply, got a double reply"},
        {reading("dval of an integer", ":1\r\n",
                 [](const talmoro::reply &r, auto &...out) { (void)r.dval(out...); }),
         "expected a double reply, got an integer reply"},
        {reading("boolean of an integer", ":1\r\n",
                 [](const talmoro::reply &r, auto &...out) { (void)r.boolean(out...); }),
         "expected a boolean reply, got an integer reply"},
        {reading("vtype of a string", "$1\r\nx\r\n",
                 [](const talmoro::reply &r, auto &...out) { (void)r.vtype(out...); }),
         "expected a verbatim string reply, got a string reply"},
        {reading("pairs of a set", set_wire,
                 [](const talmoro::reply &r, auto &...out) { (void)r.pairs(out...); }),
         "expected a map reply or an array reply of field/value pairs, got a set reply of 3 elements"},
        {reading("pairs of an odd array", "*1\r\n:1\r\n",
                 [](const talmoro::reply &r, auto &...out) { (void)r.pairs(out...); }),
         "expected a map reply or an array reply of field/value pairs, got an array reply of 1 elements"},
        {reading("element of a double", double_wire,
                 [](const talmoro::reply &r, auto &...out) { (void)r.at(0, out...); }),
         "expected an array, map, set, attribute or push reply, got a double reply"},
    };
    for (const Mismatch &c : cases) {
        SCOPED_TRACE(c.call.name);
        const std::string what = thrown(c.call.throwing, errc::wrong_type);
        EXPECT_EQ(what.rfind(c.message, 0), 0U) << what;
        expect_forms_agree(c.call);
    }
}

// Protocol 2 sends a hash as field, value, ...; protocol 3 as a map. Both
// lie alike in the record, so that one loop and one conversion read both.
TEST(CppProtocolValues, PairsOfAMapAndOfAFlatArrayAreTheSame) {
    static_assert(std::ranges::random_access_range<talmoro::reply_view::pair_range>);
    static_assert(std::ranges::sized_range<talmoro::reply_view::pair_range>);
    const talmoro::reply map = parse(map_wire);
    const talmoro::reply flat = parse("*4\r\n$5\r\nfirst\r\n:1\r\n$6\r\nsecond\r\n:2\r\n");
    for (const talmoro::reply *r : {&map, &flat}) {
        std::vector<std::pair<std::string, long long>> seen;
        for (const auto [key, value] : r->pairs()) seen.emplace_back(key.str(), value.integer());
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, long long>>{{"first", 1}, {"second", 2}}));
        const auto pairs = r->pairs();
        EXPECT_EQ(pairs.end() - pairs.begin(), 2);
        EXPECT_EQ((*(pairs.end() - 1)).first.str(), "second");
        EXPECT_EQ(r->at(3).integer(), 2);  // elements stay keys and values alternating
    }
    const talmoro::reply empty = parse("%0\r\n");
    EXPECT_TRUE(empty.pairs().empty());
}

talmoro::connection connect_to(const MemoryServer &server, int protocol = 0) {
    return talmoro::connection::connect(
        {.port = server.port(), .connect_timeout = 5s, .command_timeout = 5s, .protocol = protocol});
}

class CppProtocol : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    MemoryServer server_;
};

TEST_F(CppProtocol, HelloChoosesTheProtocolAndARefusalKeepsTheOld) {
    talmoro::connection conn = connect_to(server_);
    EXPECT_EQ(conn.protocol(), 2);

    const talmoro::reply three = conn.hello(3, {.client_name = "cpp-hello"});
    EXPECT_TRUE(three.is_map());
    const auto facts = three.as<std::map<std::string, talmoro::reply_view>>();
    EXPECT_EQ(facts.at("proto").integer(), 3);
    EXPECT_EQ(facts.at("server").str(), "tovra-memory");
    EXPECT_EQ(conn.protocol(), 3);
    EXPECT_EQ(conn.command<std::string>("CLIENT", "GETNAME"), "cpp-hello");
    EXPECT_TRUE(conn.command("HGETALL", "no-such-hash").is_map());

    // A version the server does not speak: the server's text, the protocol kept.
    try {
        (void)conn.hello(4);
        ADD_FAILURE() << "no exception";
    } catch (const talmoro::server_error &e) {
        EXPECT_STREQ(e.what(), "HELLO failed: NOPROTO unsupported protocol version: server error reply");
        EXPECT_EQ(e.text(), "NOPROTO unsupported protocol version");
    }
    EXPECT_EQ(conn.protocol(), 3);
    expect_forms_agree(failing("refused version", [&](auto &...out) { (void)conn.hello(4, out...); }));

    // Refused before anything is sent.
    EXPECT_EQ(thrown([&] { (void)conn.hello(2, {.user = "app"}); }, errc::invalid_argument),
              "user given without a password: invalid argument");
    EXPECT_EQ(thrown([&] { (void)conn.hello(2, {.client_name = "a\0b"sv}); }, errc::invalid_argument),
              "client name holds a zero byte: invalid argument");
    EXPECT_EQ(conn.protocol(), 3);

    const talmoro::reply two = conn.hello(2);
    EXPECT_TRUE(two.is_array());
    EXPECT_EQ((two.as<std::map<std::string, talmoro::reply_view>>().at("proto").integer()), 2);
    EXPECT_EQ(conn.protocol(), 2);
    EXPECT_TRUE(conn.command("HGETALL", "no-such-hash").is_array());
}

TEST(CppProtocolHello, AuthenticatesWithThePasswordAndRefusesAWrongOne) {
    const MemoryServer server(0, talmoro::testing::MemoryServerAccess{"s3cret", {{"app", "app-pass"}}});
    ASSERT_TRUE(server.ok()) << server.error();
    talmoro::connection conn = connect_to(server);
    talmoro::error_info info;
    EXPECT_FALSE(conn.hello(3, {.user = "app", .password = "wrong"}, info));
    EXPECT_EQ(info.code, errc::server_error);
    EXPECT_EQ(info.message, "HELLO failed: " + info.server_text);
    EXPECT_TRUE(info.server_text.starts_with("WRONGPASS")) << info.server_text;
    EXPECT_EQ(conn.protocol(), 2);
    EXPECT_TRUE(conn.command("GET", "k").is_error());  // -NOAUTH: not authenticated yet

    EXPECT_TRUE(conn.hello(3, {.user = "app", .password = "app-pass"}, info).is_map()) << info.message;
    EXPECT_FALSE(info);
    EXPECT_EQ(conn.command<std::string>("SET", "k", "v"), "OK");

    talmoro::connection by_default = connect_to(server);
    EXPECT_TRUE(by_default.hello(3, {.password = "s3cret"}).is_map());
    EXPECT_EQ(by_default.command<std::string>("GET", "k"), "v");
}

// The same calls read the same values, whichever protocol the server
// answers in; the replies differ underneath (checked, so that both paths
// run).
TEST_F(CppProtocol, ValuesReadAlikeUnderBothProtocols) {
    for (const int protocol : {2, 3}) {
        SCOPED_TRACE(protocol);
        talmoro::connection conn = connect_to(server_, protocol);
        EXPECT_EQ(conn.protocol(), protocol);
        const std::string hash = "hash" + std::to_string(protocol);
        const std::string set = "set" + std::to_string(protocol);
        conn.command("HSET", hash, "name", "Ada", "born", 1815);
        conn.command("SADD", set, "b", "a", "b", "c");

        const talmoro::reply all = conn.command("HGETALL", hash);
        EXPECT_EQ(all.type(), protocol == 3 ? reply_type::map : reply_type::array);
        EXPECT_EQ((all.as<std::map<std::string, std::string>>()),
                  (std::map<std::string, std::string>{{"born", "1815"}, {"name", "Ada"}}));
        EXPECT_EQ((conn.command<std::unordered_map<std::string, std::string>>("HGETALL", hash)),
                  (std::unordered_map<std::string, std::string>{{"born", "1815"}, {"name", "Ada"}}));

        const talmoro::reply members = conn.command("SMEMBERS", set);
        EXPECT_EQ(members.type(), protocol == 3 ? reply_type::set : reply_type::array);
        EXPECT_EQ(members.as<std::set<std::string>>(), (std::set<std::string>{"a", "b", "c"}));
        EXPECT_EQ(conn.command<std::vector<std::string>>("SMEMBERS", set),
                  (std::vector<std::string>{"b", "a", "c"}));

        const auto config = conn.command<std::map<std::string, std::string>>("CONFIG", "GET", "databases");
        EXPECT_EQ(config, (std::map<std::string, std::string>{{"databases", "16"}}));
        EXPECT_EQ(conn.command<std::optional<std::string>>("GET", "missing"), std::nullopt);
    }
}

TEST_F(CppProtocol, TheSamplesOfProtocol3AsTypedValues) {
    talmoro::connection conn = connect_to(server_, 3);
    EXPECT_EQ(conn.command<double>("TESTRESP3", "double"), 3.14);
    EXPECT_EQ(conn.command<double>("TESTRESP3", "inf"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(conn.command<double>("TESTRESP3", "nan")));
    EXPECT_TRUE(conn.command<bool>("TESTRESP3", "true"));
    EXPECT_FALSE(conn.command<bool>("TESTRESP3", "false"));
    EXPECT_EQ(conn.command<std::optional<bool>>("TESTRESP3", "null"), std::nullopt);
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "bignum"),
              "3492890328409238509324850943850943825024385");
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "verbatim"), "Some string");
    EXPECT_EQ(conn.command("TESTRESP3", "verbatim").vtype(), "txt");
    EXPECT_EQ((conn.command<std::map<std::string, int>>("TESTRESP3", "map")),
              (std::map<std::string, int>{{"first", 1}, {"second", 2}}));
    EXPECT_EQ(conn.command<std::set<std::string>>("TESTRESP3", "set"),
              (std::set<std::string>{"apple", "banana", "cherry"}));
    // An attribute is dropped by the default table: the reply it describes comes.
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "attribute"), "value");
    try {
        (void)conn.command<std::string>("TESTRESP3", "bloberror");
        ADD_FAILURE() << "no exception";
    } catch (const talmoro::server_error &e) {
        EXPECT_EQ(e.text(), "SYNTAX invalid syntax");
    }

    // Under protocol 2 the server refuses them.
    talmoro::connection old = connect_to(server_, 2);
    EXPECT_EQ(old.protocol(), 2);
    EXPECT_TRUE(old.command("TESTRESP3", "double").is_error());
}

// A reconnect speaks protocol 2 until its set-up's HELLO 3, which the
// options' set-up sends again.
TEST_F(CppProtocol, TheOptionsSetUpKeepsProtocol3AcrossAReconnect) {
    talmoro::connection conn = connect_to(server_, 3);
    ASSERT_EQ(conn.protocol(), 3);
    ASSERT_EQ(tovraReconnect(conn.native_handle()), TOVRA_OK) << conn.error_message();
    EXPECT_EQ(conn.protocol(), 3);
    EXPECT_TRUE(conn.command("TESTRESP3", "map").is_map());
}

TEST_F(CppProtocol, PushesGoToTheHandlerAndTheRepliesToTheirCommands) {
    talmoro::connection conn = connect_to(server_, 3);
    std::vector<talmoro::reply> kept;
    conn.on_push([&](talmoro::reply push) { kept.push_back(std::move(push)); });

    // The sample push comes before its command's +OK.
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "push"), "OK");
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_TRUE(kept[0].is_push());
    EXPECT_EQ(kept[0].as<std::vector<std::string>>(), (std::vector<std::string>{"test", "hello"}));

    // A subscription: its confirmation is the command's reply, its
    // messages pushes, handed over while the connection takes a reply.
    const talmoro::reply confirmation = conn.command("SUBSCRIBE", "news");
    EXPECT_TRUE(confirmation.is_push());
    EXPECT_EQ(confirmation[0].str(), "subscribe");
    talmoro::connection publisher = connect_to(server_);
    EXPECT_EQ(publisher.command<int>("PUBLISH", "news", "extra! extra!"), 1);
    EXPECT_EQ(kept.size(), 1U);  // nothing read yet
    EXPECT_EQ(conn.command<std::string>("PING"), "PONG");
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ((kept[1].as<std::tuple<std::string, std::string, std::string>>()),
              (std::tuple<std::string, std::string, std::string>{"message", "news", "extra! extra!"}));

    // Removed: pushes go unseen, replies still come.
    conn.on_push(nullptr);
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "push"), "OK");
    EXPECT_EQ(kept.size(), 2U);
    conn.on_push(
        std::function<void(talmoro::reply)>([&](talmoro::reply push) { kept.push_back(std::move(push)); }));
    conn.on_push(std::function<void(talmoro::reply)>());  // empty: removes it too
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "push"), "OK");
    EXPECT_EQ(kept.size(), 2U);

    // A handler that can only be moved is taken as well.
    auto count = std::make_unique<int>(0);
    int *counted = count.get();
    conn.on_push([count = std::move(count)](talmoro::reply) { ++*count; });
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "push"), "OK");
    EXPECT_EQ(*counted, 1);

    talmoro::connection nothing;
    EXPECT_EQ(thrown([&] { nothing.on_push([](talmoro::reply) {}); }, errc::invalid_argument),
              "no connection: invalid argument");
}

// Client tracking: a change of a key the connection read pushes an
// invalidation. The handler is held apart from the connection, so that
// it follows a move.
TEST_F(CppProtocol, InvalidationsAfterClientTrackingReachTheHandlerOfAMovedConnection) {
    talmoro::connection first = connect_to(server_, 3);
    std::vector<std::vector<std::string>> invalidated;
    first.on_push([&](talmoro::reply push) {
        const auto [kind, keys] = push.as<std::tuple<std::string, std::vector<std::string>>>();
        EXPECT_EQ(kind, "invalidate");
        invalidated.push_back(keys);
    });
    EXPECT_EQ(first.command<std::string>("CLIENT", "TRACKING", "ON"), "OK");
    first.command("SET", "tracked", "1");
    EXPECT_EQ(first.command<std::string>("GET", "tracked"), "1");

    talmoro::connection conn = std::move(first);
    talmoro::connection writer = connect_to(server_);
    writer.command("SET", "tracked", "2");
    EXPECT_EQ(conn.command<std::string>("PING"), "PONG");
    EXPECT_EQ(invalidated, (std::vector<std::vector<std::string>>{{"tracked"}}));
}

// What the handler throws never crosses the C call: the call in which the
// push came completes, the next call rethrows the first exception before
// it sends anything, and the one after works.
TEST_F(CppProtocol, WhatTheHandlerThrowsComesOutOfTheNextCall) {
    talmoro::connection conn = connect_to(server_, 3);
    int calls = 0;
    conn.on_push([&](const talmoro::reply &) {
        ++calls;
        throw std::runtime_error("handler failed " + std::to_string(calls));
    });
    talmoro::pipeline two_pushes(conn);
    two_pushes.add("TESTRESP3", "push");
    two_pushes.add("TESTRESP3", "push");
    EXPECT_EQ((two_pushes.execute<std::string, std::string>()),
              (std::tuple<std::string, std::string>{"OK", "OK"}));
    EXPECT_EQ(calls, 2) << "a kept exception holds later pushes back";

    std::error_code ec;
    try {
        conn.command("INCR", "counter", ec);  // the non-throwing form rethrows it too
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "handler failed 1");
    }
    // INCR was not sent, and the second exception is not kept for later.
    EXPECT_EQ(conn.command<std::optional<long long>>("GET", "counter"), std::nullopt);

    // Rethrown by the next call of any kind: a pipeline's add.
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "push"), "OK");
    talmoro::pipeline p(conn);
    try {
        p.add("INCR", "counter");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "handler failed 3");
    }
    EXPECT_EQ(p.size(), 0U);
    p.add("INCR", "counter");
    EXPECT_EQ(p.execute<long long>(), std::tuple<long long>{1});
}

TEST_F(CppProtocol, TheHandlerMayNotUseItsConnectionButMayReplaceItself) {
    talmoro::connection conn = connect_to(server_, 3);
    std::error_code inside;
    std::vector<std::string> seen;
    conn.on_push([&](talmoro::reply push) {
        (void)conn.command("PING", inside);
        seen.push_back("first:" + push.as<std::vector<std::string>>().at(1));
        // Replaced while it runs: this handler lives on until it returns.
        conn.on_push([&](talmoro::reply later) {
            seen.push_back("second:" + later.as<std::vector<std::string>>().at(1));
        });
        seen.push_back("first still running");
    });
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "push"), "OK");
    EXPECT_EQ(inside, errc::invalid_argument);
    EXPECT_EQ(conn.command<std::string>("TESTRESP3", "push"), "OK");
    EXPECT_EQ(seen, (std::vector<std::string>{"first:hello", "first still running", "second:hello"}));
    EXPECT_EQ(conn.command<std::string>("PING"), "PONG");  // the refusal left the connection usable
}

}  // namespace

namespace {

TEST_F(CppProtocol, TheClientCacheAnswersRepeatedReadsUntilAnInvalidation) {
    talmoro::connection conn = connect_to(server_, 3);
    talmoro::connection writer = connect_to(server_);
    std::vector<talmoro::reply> pushes;
    conn.on_push([&](talmoro::reply push) { pushes.push_back(std::move(push)); });
    writer.command("SET", "cached", "1");
    conn.enable_client_cache(16, 1 << 20);

    EXPECT_EQ(conn.command<std::string>("GET", "cached"), "1");
    EXPECT_EQ(conn.format<std::string>("GET %s", "cached"), "1");
    talmoro::client_cache_stats stats = conn.cache_stats();
    EXPECT_EQ(stats.misses, 1U);
    EXPECT_EQ(stats.hits, 1U);
    EXPECT_EQ(stats.entries, 1U);
    EXPECT_GT(stats.bytes, 0U);

    // Taken in before the lookup once it has reached the socket (the
    // writer's reply coming back says nothing of that): the next read goes
    // to the server.
    writer.command("SET", "cached", "2");
    ASSERT_TRUE(talmoro::testing::wait_socket(static_cast<talmoro::testing::socket_handle>(conn.fd()),
                                              talmoro::testing::poll_in, 5000));
    EXPECT_EQ(conn.command<std::string>("GET", "cached"), "2");
    stats = conn.cache_stats();
    EXPECT_EQ(stats.hits, 1U);
    EXPECT_EQ(stats.misses, 2U);
    EXPECT_EQ(stats.invalidations, 1U);
    ASSERT_EQ(pushes.size(), 1U) << "the invalidation did not reach the handler";
    EXPECT_EQ(pushes[0][0].str(), "invalidate");

    // Pipelines go around the cache.
    talmoro::pipeline p(conn);
    p.add("GET", "cached");
    EXPECT_EQ(p.execute<std::string>(), std::tuple<std::string>{"2"});
    EXPECT_EQ(conn.cache_stats().hits, 1U);
    EXPECT_EQ(conn.command<std::string>("GET", "cached"), "2");
    EXPECT_EQ(conn.cache_stats().hits, 2U);
}

// What the C side would refuse with an error that ends the context is
// refused first, so that the connection goes on.
TEST_F(CppProtocol, ClientCacheRefusalsLeaveTheConnectionUsable) {
    talmoro::connection conn = connect_to(server_, 2);
    EXPECT_EQ(thrown([&] { conn.enable_client_cache(16, 1024); }, errc::invalid_argument),
              "client-side caching needs protocol 3: connect with protocol 3 or call hello(3) first: invalid "
              "argument");
    expect_forms_agree(
        failing("protocol 2", [&](auto &...out) { conn.enable_client_cache(16, 1024, out...); }));
    EXPECT_FALSE(conn.error()) << conn.error_message();

    (void)conn.hello(3);
    expect_forms_agree(
        failing("no entries", [&](auto &...out) { conn.enable_client_cache(0, 1024, out...); }));
    expect_forms_agree(failing("no bytes", [&](auto &...out) { conn.enable_client_cache(16, 0, out...); }));
    EXPECT_FALSE(conn.error()) << conn.error_message();
    EXPECT_EQ(conn.cache_stats().entries, 0U);

    std::error_code ec;
    conn.enable_client_cache(16, 1024, ec);
    EXPECT_FALSE(ec) << conn.error_message();
    conn.command("GET", "anything");
    EXPECT_EQ(conn.cache_stats().misses, 1U);

    talmoro::connection nothing;
    nothing.enable_client_cache(16, 1024, ec);
    EXPECT_EQ(ec, errc::invalid_argument);
    EXPECT_EQ(nothing.cache_stats().misses, 0U);
}

}  // namespace
