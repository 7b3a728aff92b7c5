// What the tests of the C++ interface share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <talmoro/talmoro.hpp>

namespace talmoro::testing {

// The message of what run() throws, checked to be a talmoro::system_error
// of the given code.
template <class Run>
std::string thrown(Run run, talmoro::errc code) {
    try {
        run();
    } catch (const talmoro::system_error &e) {
        EXPECT_EQ(e.code(), code) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

}  // namespace talmoro::testing
