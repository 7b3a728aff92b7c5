// The confirmed subscriptions of an asynchronous context: a channel, a
// pattern or a shard channel, and the callback its messages go to.
#pragma once

#include <string_view>

#include <talmoro/async.h>

namespace talmoro::detail {

struct Subscriber {
    tovraAsyncCallback *fn;
    void *privdata;

    [[nodiscard]] bool operator==(const Subscriber &) const noexcept = default;
};

// Each kind names its own subscriptions: channel "a" and shard channel "a"
// are two.
enum class SubscriptionKind : unsigned char { channel, pattern, shard };

class Subscriptions {
public:
    enum class Set { added, kept, replaced, out_of_memory };

    Subscriptions() noexcept = default;
    ~Subscriptions();
    Subscriptions(const Subscriptions &) = delete;
    Subscriptions &operator=(const Subscriptions &) = delete;

    [[nodiscard]] bool empty() const noexcept { return first_ == nullptr; }
    [[nodiscard]] bool any(SubscriptionKind kind) const noexcept;
    // The subscriber of a name, or null.
    [[nodiscard]] const Subscriber *find(std::string_view name, SubscriptionKind kind) const noexcept;
    // Makes `subscriber` the name's: added; kept when it was the name's
    // already; replaced, with the one it replaced in `previous`; or out of
    // memory, nothing changed.
    [[nodiscard]] Set set(std::string_view name, SubscriptionKind kind, Subscriber subscriber,
                          Subscriber &previous) noexcept;
    // Removes a name; false when it had no subscriber.
    bool remove(std::string_view name, SubscriptionKind kind, Subscriber &removed) noexcept;
    // Removes any one subscription; false when there is none.
    bool take_any(Subscriber &removed) noexcept;

private:
    struct Entry;
    Entry **find_link(std::string_view name, SubscriptionKind kind) noexcept;
    void unlink(Entry **link, Subscriber &removed) noexcept;

    Entry *first_ = nullptr;
};

}  // namespace talmoro::detail
