// The event loops the asynchronous tests run their scenarios on: the
// built-in poll loop, and libuv and libevent when their adapters are built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <talmoro/async.h>

#ifdef TALMORO_TEST_LIBUV
#  include <talmoro/adapters/libuv.h>
#endif
#ifdef TALMORO_TEST_LIBEVENT
#  include <talmoro/adapters/libevent.h>
#endif

namespace talmoro::testing {

// Puts the event loops behind one interface, so a scenario is written once and run on each loop
// that was built. A test takes a name from loop_names, turns it into a Loop with make_loop,
// attaches its contexts and calls run, which may be called again after more commands are queued.
// Each implementation owns its native loop from construction to destruction.
class Loop {
public:
    virtual ~Loop() = default;
    virtual bool attach(tovraAsyncContext *ac) = 0;
    // Until no attached context has work left.
    virtual void run() = 0;
};

class PollLoop final : public Loop {
public:
    PollLoop() : loop_(tovraPollLoopCreate()) {}
    ~PollLoop() override { tovraPollLoopFree(loop_); }
    bool attach(tovraAsyncContext *ac) override { return tovraPollLoopAttach(loop_, ac) == TOVRA_OK; }
    void run() override { tovraPollLoopRun(loop_); }

private:
    tovraPollLoop *loop_;
};

#ifdef TALMORO_TEST_LIBUV
class UvLoop final : public Loop {
public:
    UvLoop() { uv_loop_init(&loop_); }
    ~UvLoop() override {
        uv_run(&loop_, UV_RUN_DEFAULT);  // lets released handles close
        // uv_loop_close refuses with UV_EBUSY while a handle is still open, so the run above has
        // to come first.
        uv_loop_close(&loop_);
    }
    bool attach(tovraAsyncContext *ac) override { return tovraLibuvAttach(ac, &loop_) == TOVRA_OK; }
    void run() override { uv_run(&loop_, UV_RUN_DEFAULT); }

private:
    // Held by value, and its address goes to libuv and the adapter, so the object must stay where
    // it was built.
    uv_loop_t loop_{};
};
#endif

#ifdef TALMORO_TEST_LIBEVENT
class EventLoop final : public Loop {
public:
    EventLoop() : base_(event_base_new()) {}
    ~EventLoop() override { event_base_free(base_); }
    bool attach(tovraAsyncContext *ac) override { return tovraLibeventAttach(ac, base_) == TOVRA_OK; }
    // Returns once no event is pending in the base.
    void run() override { event_base_dispatch(base_); }

private:
    event_base *base_;
};
#endif

// A context connecting to 127.0.0.1:port, attached to the loop and bounded
// by connect and reply time-outs, so that every test ends by itself; null
// when it can't be made or attached. `on_connect` may be null.
inline tovraAsyncContext *open_bounded(Loop &loop, int port, void *data, tovraAsyncStatusCallback *on_connect,
                                       tovraAsyncStatusCallback *on_disconnect) {
    tovraAsyncContext *ac = tovraAsyncConnect("127.0.0.1", port);
    if (ac == nullptr) return nullptr;
    ac->data = data;
    if (on_connect != nullptr) tovraAsyncSetConnectCallback(ac, on_connect);
    tovraAsyncSetDisconnectCallback(ac, on_disconnect);
    constexpr timeval bound{5, 0};
    tovraAsyncSetConnectTimeout(ac, bound);
    tovraAsyncSetTimeout(ac, bound);
    if (!loop.attach(ac)) {
        tovraAsyncFree(ac);
        return nullptr;
    }
    return ac;
}

// Each name added here needs its branch in make_loop.
inline std::vector<std::string> loop_names() {
    std::vector<std::string> names{"poll"};
#ifdef TALMORO_TEST_LIBUV
    names.emplace_back("libuv");
#endif
#ifdef TALMORO_TEST_LIBEVENT
    names.emplace_back("libevent");
#endif
    return names;
}

inline std::unique_ptr<Loop> make_loop([[maybe_unused]] const std::string &name) {
#ifdef TALMORO_TEST_LIBUV
    if (name == "libuv") return std::make_unique<UvLoop>();
#endif
#ifdef TALMORO_TEST_LIBEVENT
    if (name == "libevent") return std::make_unique<EventLoop>();
#endif
    // Also the answer to a name without a branch, so a misspelt name would run the poll loop under
    // another loop's label.
    return std::make_unique<PollLoop>();
}

}  // namespace talmoro::testing
