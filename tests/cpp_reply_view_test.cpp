// talmoro::wire_view against talmoro::reply_view on the same bytes (every
// accessor and conversion, values and messages alike), its walks, and the
// view forms of pipeline::execute_each and connection::command against the
// in-memory server and the scripted fake one.
#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <talmoro/talmoro.hpp>

#include "cpp_error_forms.h"
#include "cpp_test_helpers.h"
#include "fake_server.h"
#include "memory_server.h"
#include "test_helpers.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using talmoro::errc;
using talmoro::wire_view;
using talmoro::testing::expect_forms_agree;
using talmoro::testing::failing;
using talmoro::testing::FakeServer;
using talmoro::testing::request_bytes;
using talmoro::testing::Script;

namespace {

static_assert(std::forward_iterator<wire_view::iterator>);
static_assert(std::ranges::forward_range<wire_view>);

// The same bytes in a record and in a view: both live as long as this.
class Both {
public:
    explicit Both(std::string_view wire) {
        talmoro::reader records;
        records.feed(wire);
        record_ = std::move(records.next().value());
        feed_ = tovraReaderCreate();
        EXPECT_EQ(tovraReaderFeed(feed_, wire.data(), static_cast<std::uint32_t>(wire.size())), TOVRA_OK);
        tovraReplyView view;
        EXPECT_EQ(tovraReaderGetReplyView(feed_, &view), TOVRA_OK) << feed_->errmsg;
        view_ = wire_view(view);
    }
    ~Both() { tovraReaderFree(feed_); }
    Both(const Both &) = delete;
    Both &operator=(const Both &) = delete;

    talmoro::reply_view record() const { return record_.view(); }
    wire_view view() const { return view_; }

private:
    talmoro::reply record_;
    tovraReader *feed_ = nullptr;
    wire_view view_;
};

// What a call gives: its value printed, or the failure's code and message.
template <class Call>
std::string outcome(Call call) {
    try {
        return "value " + call();
    } catch (const talmoro::server_error &e) {
        return "server error " + e.text() + " / " + e.what();
    } catch (const talmoro::system_error &e) {
        return "error " + std::to_string(e.code().value()) + " " + e.what();
    }
}

std::string shown(std::string_view text) { return "\"" + std::string(text) + "\""; }
template <class T>
std::string shown(const T &value) requires std::is_arithmetic_v<T> {
    return std::to_string(value);
}
template <class T>
std::string shown(const std::optional<T> &value) {
    return value ? "some " + shown(*value) : "nullopt";
}
template <class A, class B>
std::string shown(const std::pair<A, B> &pair);
template <class T>
std::string shown(const std::vector<T> &values) {
    std::string out = "[";
    for (const T &value : values) out += shown(value) + ",";
    return out + "]";
}
template <class A, class B>
std::string shown(const std::pair<A, B> &pair) {
    return "(" + shown(pair.first) + " " + shown(pair.second) + ")";
}

// Every accessor and the conversions, on a node of either kind.
template <class Node>
std::vector<std::string> everything(const Node &node) {
    std::vector<std::string> out;
    out.push_back(outcome([&] { return std::to_string(static_cast<int>(node.type())); }));
    out.push_back(outcome([&] { return shown(node.str()); }));
    out.push_back(outcome([&] { return shown(node.integer()); }));
    out.push_back(outcome([&] { return shown(node.dval()); }));
    out.push_back(outcome([&] { return shown(node.boolean()); }));
    out.push_back(outcome([&] { return shown(node.vtype()); }));
    out.push_back(outcome([&] { return shown(node.size()); }));
    out.push_back(outcome([&] { return std::string(node.at(1).is_integer() ? "int" : "other"); }));
    out.push_back(outcome([&] { return shown(node.at(7).size()); }));
    out.push_back(outcome([&] { return node.template as<std::string>(); }));
    out.push_back(outcome([&] { return shown(node.template as<std::string_view>()); }));
    out.push_back(outcome([&] { return shown(node.template as<long long>()); }));
    out.push_back(outcome([&] { return shown(node.template as<std::uint8_t>()); }));
    out.push_back(outcome([&] { return shown(node.template as<double>()); }));
    out.push_back(outcome([&] { return shown(node.template as<bool>()); }));
    out.push_back(outcome([&] { return shown(node.template as<std::optional<std::string>>()); }));
    out.push_back(outcome([&] { return shown(node.template as<std::vector<long long>>()); }));
    out.push_back(
        outcome([&] { return shown(node.template as<std::vector<std::optional<std::string>>>()); }));
    out.push_back(
        outcome([&] { return shown(node.template as<std::vector<std::pair<std::string, long long>>>()); }));
    return out;
}

struct Case {
    const char *name;
    std::string wire;
};

const Case cases[] = {
    {"status", "+OK\r\n"},
    {"error", "-ERR no such key\r\n"},
    {"integer", ":300\r\n"},
    {"small integer", ":7\r\n"},
    {"bulk", "$5\r\nhello\r\n"},
    {"numeric bulk", "$4\r\n2.50\r\n"},
    {"nil", "$-1\r\n"},
    {"integers", "*3\r\n:1\r\n:2\r\n:3\r\n"},
    {"mixed array", "*3\r\n$1\r\na\r\n:2\r\n$-1\r\n"},
    {"nested", "*2\r\n*1\r\n:1\r\n:5\r\n"},
    {"field value pairs", "*4\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n:2\r\n"},
    {"map", "%2\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n:2\r\n"},
    {"set", "~2\r\n$1\r\nx\r\n$-1\r\n"},
    {"double", ",1.5e2\r\n"},
    {"boolean", "#t\r\n"},
    {"big number", "(123456789012345678901234567890\r\n"},
    {"verbatim", "=8\r\ntxt:some\r\n"},
    {"blob error", "!7\r\nERR bad\r\n"},
    {"element out of range", "*8\r\n:0\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n:6\r\n+last\r\n"},
};

class WireViewAnswersAsReplyView : public ::testing::TestWithParam<Case> {};

TEST_P(WireViewAnswersAsReplyView, EveryAccessorAndConversion) {
    const Both both(GetParam().wire);
    EXPECT_EQ(everything(both.view()), everything(both.record()));
    // The elements one level down, walked.
    if (both.record().is_aggregate()) {
        std::vector<std::vector<std::string>> records;
        for (const talmoro::reply_view element : both.record()) records.push_back(everything(element));
        std::vector<std::vector<std::string>> views;
        for (const wire_view element : both.view()) views.push_back(everything(element));
        EXPECT_EQ(views, records);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, WireViewAnswersAsReplyView, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             std::string name;
                             for (const char *p = param.param.name; *p != '\0'; ++p)
                                 name += *p == ' ' ? '_' : *p;
                             return name;
                         });

TEST(WireView, ErrorFormsAgreeWithTheThrowingOnes) {
    const Both both("*2\r\n$3\r\nabc\r\n-ERR x\r\n");
    const wire_view v = both.view();
    expect_forms_agree(failing("str of an array", [&](auto &...out) { (void)v.str(out...); }));
    expect_forms_agree(failing("integer of an array", [&](auto &...out) { (void)v.integer(out...); }));
    expect_forms_agree(failing("size of a string", [&](auto &...out) { (void)v[0].size(out...); }));
    expect_forms_agree(failing("index past the end", [&](auto &...out) { (void)v.at(2, out...); }));
    expect_forms_agree(
        failing("wrong element", [&](auto &...out) { (void)v.as<std::vector<long long>>(out...); }));
    expect_forms_agree(failing("error reply", [&](auto &...out) { (void)v[1].as<std::string>(out...); }));
    std::error_code ec;
    EXPECT_EQ(v.as<std::vector<std::string>>(ec), std::vector<std::string>{}) << "a value on failure";
    EXPECT_EQ(ec, errc::server_error);
}

TEST(WireView, NoReplyRefusesEverything) {
    const wire_view none;
    EXPECT_FALSE(none);
    EXPECT_EQ(talmoro::testing::thrown([&] { (void)none.type(); }, errc::wrong_type),
              "no reply: unexpected reply type");
    EXPECT_EQ(everything(none), everything(talmoro::reply_view()));
}

// ---- Connections ---------------------------------------------------------

class WireViewServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << "no in-memory server";
        conn_ = talmoro::connection::connect("127.0.0.1", server_.port(), {.command_timeout = 10s});
    }

    talmoro::testing::MemoryServer server_;
    talmoro::connection conn_;
};

TEST_F(WireViewServer, PipelineHandsEachReplyInOrder) {
    constexpr int count = 3000;
    talmoro::pipeline p(conn_);
    for (int i = 0; i < count; ++i)
        p.add("SET", "key:" + std::to_string(i), "value-" + std::to_string(i * 13));
    int oks = 0;
    p.execute_each([&](wire_view v) { oks += v.is_status() && v.str() == "OK"; });
    EXPECT_EQ(oks, count);
    for (int i = 0; i < count; ++i) p.add("GET", "key:" + std::to_string(i));
    p.add("RPUSH", "list", "a", "b", "c");
    p.add("LRANGE", "list", 0, -1);
    p.add("GET", "missing");
    std::vector<std::string> got;
    p.execute_each([&](wire_view v) {
        if (v.is_array())
            for (const wire_view element : v) got.push_back("elem " + element.as<std::string>());
        else
            got.push_back(v.is_nil()       ? "nil"
                          : v.is_integer() ? std::to_string(v.integer())
                                           : v.as<std::string>());
    });
    ASSERT_EQ(got.size(), count + 5u);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i)], "value-" + std::to_string(i * 13));
    EXPECT_EQ(std::vector<std::string>(got.begin() + count, got.end()),
              (std::vector<std::string>{"3", "elem a", "elem b", "elem c", "nil"}));
    EXPECT_EQ(p.size(), 0u);
}

TEST_F(WireViewServer, ACallableTakingEitherGetsRecords) {
    talmoro::pipeline p(conn_);
    p.add("PING");
    bool record = false;
    p.execute_each([&](auto r) { record = std::same_as<decltype(r), talmoro::reply>; });
    EXPECT_TRUE(record);
}

TEST_F(WireViewServer, ThrowingConsumerLeavesTheConnectionInStep) {
    talmoro::pipeline p(conn_);
    for (int i = 0; i < 5; ++i) p.add("ECHO", i);
    int seen = 0;
    EXPECT_THROW(p.execute_each([&](wire_view v) {
        ++seen;
        if (v.str() == "1") throw std::runtime_error("enough");
    }),
                 std::runtime_error);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(conn_.command<std::string>("ECHO", "next"), "next");
}

TEST_F(WireViewServer, CommandHandsTheReplyAndGivesWhatTheCallableReturns) {
    EXPECT_EQ(conn_.command([](wire_view v) { return v.integer(); }, "INCR", "hits"), 1);
    EXPECT_EQ(conn_.command([](wire_view v) { return v.integer(); }, "INCRBY", "hits", 41), 42);
    std::string text;
    conn_.command([&](wire_view v) { text = v.as<std::string>(); }, "GET", "hits");
    EXPECT_EQ(text, "42");
    // A server error is a reply like any other here.
    EXPECT_EQ(conn_.command([](wire_view v) { return std::string(v.is_error() ? "error" : "other"); }, "INCR",
                            "hits", "extra"),
              "error");
    EXPECT_EQ(conn_.command<long long>("INCR", "hits"), 43) << "the connection is in step";
}

TEST_F(WireViewServer, CommandFormsFailAsCommandDoes) {
    bool called = false;
    const auto consume = [&](wire_view) {
        called = true;
        return 5;
    };
    talmoro::pipeline p(conn_);
    p.add("PING");
    expect_forms_agree(
        failing("pending pipeline", [&](auto &...out) { (void)conn_.command(consume, "PING", out...); }));
    std::error_code ec;
    EXPECT_EQ(conn_.command(consume, "PING", ec), 0) << "a value-initialised result";
    EXPECT_EQ(ec, errc::pipeline_pending);
    EXPECT_FALSE(called);
    p.discard();
    expect_forms_agree(failing("null text", [&](auto &...out) {
        (void)conn_.command(consume, "GET", static_cast<const char *>(nullptr), out...);
    }));
    EXPECT_FALSE(called);
    EXPECT_EQ(conn_.command(consume, "PING"), 5);
}

TEST(WireViewConnection, LostConnectionNamesTheCommand) {
    FakeServer server(
        {Script()
             .expect(request_bytes({"GET", "a"}) + request_bytes({"GET", "b"}) + request_bytes({"GET", "c"}))
             .send("$1\r\nA\r\n$1\r\nB\r\n")
             .close()});
    ASSERT_TRUE(server.ok()) << server.error();
    auto conn = talmoro::connection::connect("127.0.0.1", server.port(), {.command_timeout = 5s});
    talmoro::pipeline p(conn);
    for (const char *key : {"a", "b", "c"}) p.add("GET", key);
    std::vector<std::string> got;
    talmoro::error_info info;
    p.execute_each([&](wire_view v) { got.push_back(v.as<std::string>()); }, info);
    EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(info.code, errc::eof);
    EXPECT_EQ(info.message, "command 2 of 3: Server closed the connection");
    EXPECT_TRUE(server.finished()) << server.report();
}

TEST(WireViewConnection, PushesStillReachTheHandler) {
    FakeServer server({Script()
                           .expect(request_bytes({"GET", "k"}))
                           .send(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n$1\r\nv\r\n")});
    ASSERT_TRUE(server.ok()) << server.error();
    auto conn = talmoro::connection::connect("127.0.0.1", server.port(), {.command_timeout = 5s});
    std::vector<std::string> pushes;
    conn.on_push([&](talmoro::reply push) { pushes.push_back(push.at(2).as<std::string>()); });
    EXPECT_EQ(conn.command([](wire_view v) { return v.as<std::string>(); }, "GET", "k"), "v");
    EXPECT_EQ(pushes, std::vector<std::string>{"hi"});
}

}  // namespace
