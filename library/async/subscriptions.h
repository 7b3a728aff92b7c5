// The confirmed subscriptions of an asynchronous context: a channel or a
// pattern, and the callback its messages go to.
#pragma once

#include <string_view>

#include <talmoro/async.h>

namespace talmoro::detail {

struct Subscriber {
    tovraAsyncCallback *fn;
    void *privdata;
};

class Subscriptions {
public:
    Subscriptions() noexcept = default;
    ~Subscriptions();
    Subscriptions(const Subscriptions &) = delete;
    Subscriptions &operator=(const Subscriptions &) = delete;

    [[nodiscard]] bool empty() const noexcept { return first_ == nullptr; }
    [[nodiscard]] bool any(bool pattern) const noexcept;
    // The subscriber of a name, or null.
    [[nodiscard]] const Subscriber *find(std::string_view name, bool pattern) const noexcept;
    // Adds or replaces; false when out of memory.
    [[nodiscard]] bool set(std::string_view name, bool pattern, Subscriber subscriber) noexcept;
    // Removes a name; false when it had no subscriber.
    bool remove(std::string_view name, bool pattern, Subscriber &removed) noexcept;
    // Removes any one subscription; false when there is none.
    bool take_any(Subscriber &removed) noexcept;

private:
    struct Entry;
    Entry **find_link(std::string_view name, bool pattern) noexcept;
    void unlink(Entry **link, Subscriber &removed) noexcept;

    Entry *first_ = nullptr;
};

}  // namespace talmoro::detail
