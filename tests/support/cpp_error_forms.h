// One failing call of the C++ interface in its three forms: the throwing
// one, and the non-throwing ones given a std::error_code or a
// talmoro::error_info. The two non-throwing forms must report what the
// exception says: its code, and in the error_info its message and the
// server's text.
//
//   expect_forms_agree(failing("wrong type", [&](auto &...out) { (void)r.as<long long>(out...); }));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include <talmoro/talmoro.hpp>

namespace talmoro::testing {

// A call in each form. Each form runs once, so each must meet the failure
// afresh (a call that needs a fresh connection makes it itself).
struct failing_call {
    std::string name;
    std::function<void()> throwing;
    std::function<void(std::error_code &)> with_code;
    std::function<void(talmoro::error_info &)> with_info;
};

// The three forms of `call`, a generic lambda that passes its arguments
// (none, an error_code or an error_info) on as the trailing output.
template <class Call>
failing_call failing(std::string name, Call call) {
    return {std::move(name), [call] { call(); }, [call](std::error_code &ec) { call(ec); },
            [call](talmoro::error_info &info) { call(info); }};
}

inline void expect_forms_agree(const failing_call &c) {
    SCOPED_TRACE(c.name);
    std::error_code code;
    std::string what;
    std::string server_text;
    try {
        c.throwing();
        ADD_FAILURE() << "no exception";
        return;
    } catch (const talmoro::server_error &e) {
        code = e.code();
        what = e.what();
        server_text = e.text();
    } catch (const talmoro::system_error &e) {
        code = e.code();
        what = e.what();
    }

    // Outputs that hold something else beforehand, so that a form which
    // leaves them alone shows.
    std::error_code ec = std::make_error_code(std::errc::interrupted);
    c.with_code(ec);
    EXPECT_EQ(ec, code);

    talmoro::error_info info{std::make_error_code(std::errc::interrupted), "stale", "stale"};
    c.with_info(info);
    EXPECT_TRUE(info);
    EXPECT_EQ(info.code, code);
    // what() is made of the message and the code's text, so the message
    // alone rebuilds it.
    EXPECT_EQ(talmoro::system_error(static_cast<talmoro::errc>(info.code.value()), info.message).what(), what)
        << "message: " << info.message;
    EXPECT_EQ(info.server_text, server_text);
}

}  // namespace talmoro::testing
