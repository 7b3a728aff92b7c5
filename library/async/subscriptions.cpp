/*
 * Holds subscriptions in an unsorted linked list, newest first, keyed by name and pattern flag
 * together. Lookup, replacement and removal by name share one linear walk, which yields the link
 * that points at the entry, so unlinking needs no second search. The list owns its entries and
 * frees each as it is unlinked.
 */
#include "subscriptions.h"

#include <cstring>

#include "alloc.h"

namespace talmoro::detail {

// One block per subscription, the name's bytes right after the record.
struct Subscriptions::Entry {
    Entry *next;
    Subscriber subscriber;
    std::size_t length;
    bool pattern;

    [[nodiscard]] std::string_view name() const noexcept {
        return {reinterpret_cast<const char *>(this + 1), length};
    }
};

// Callbacks are dropped without being called, and their privdata is left alone.
Subscriptions::~Subscriptions() {
    Subscriber ignored{};
    while (take_any(ignored)) {
    }
}

bool Subscriptions::any(bool pattern) const noexcept {
    for (const Entry *each = first_; each != nullptr; each = each->next)
        if (each->pattern == pattern) return true;
    return false;
}

// The link is first_ for the newest entry, otherwise the next field of the entry before it.
Subscriptions::Entry **Subscriptions::find_link(std::string_view name, bool pattern) noexcept {
    for (Entry **link = &first_; *link != nullptr; link = &(*link)->next)
        if ((*link)->pattern == pattern && (*link)->name() == name) return link;
    return nullptr;
}

// The pointer leads into the entry itself, so it is good only until that entry is removed.
const Subscriber *Subscriptions::find(std::string_view name, bool pattern) const noexcept {
    Entry **link = const_cast<Subscriptions *>(this)->find_link(name, pattern);
    return link == nullptr ? nullptr : &(*link)->subscriber;
}

bool Subscriptions::set(std::string_view name, bool pattern, Subscriber subscriber) noexcept {
    if (Entry **link = find_link(name, pattern); link != nullptr) {
        (*link)->subscriber = subscriber;
        return true;
    }
    auto *entry = static_cast<Entry *>(allocate(sizeof(Entry) + name.size()));
    if (entry == nullptr) return false;
    entry->next = first_;
    entry->subscriber = subscriber;
    entry->length = name.size();
    entry->pattern = pattern;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!name.empty()) std::memcpy(entry + 1, name.data(), name.size());
    first_ = entry;
    return true;
}

void Subscriptions::unlink(Entry **link, Subscriber &removed) noexcept {
    Entry *entry = *link;
    *link = entry->next;
    // Copied out before the entry's memory goes.
    removed = entry->subscriber;
    release(entry);
}

bool Subscriptions::remove(std::string_view name, bool pattern, Subscriber &removed) noexcept {
    Entry **link = find_link(name, pattern);
    if (link == nullptr) return false;
    unlink(link, removed);
    return true;
}

bool Subscriptions::take_any(Subscriber &removed) noexcept {
    if (first_ == nullptr) return false;
    unlink(&first_, removed);
    return true;
}

}  // namespace talmoro::detail
