#include "subscriptions.h"

#include <cstring>

#include "alloc.h"

namespace talmoro::detail {

// One block per subscription, the name's bytes right after the record.
struct Subscriptions::Entry {
    Entry *next;
    Subscriber subscriber;
    std::size_t length;
    SubscriptionKind kind;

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

bool Subscriptions::any(SubscriptionKind kind) const noexcept {
    for (const Entry *each = first_; each != nullptr; each = each->next)
        if (each->kind == kind) return true;
    return false;
}

Subscriptions::Entry **Subscriptions::find_link(std::string_view name, SubscriptionKind kind) noexcept {
    for (Entry **link = &first_; *link != nullptr; link = &(*link)->next)
        if ((*link)->kind == kind && (*link)->name() == name) return link;
    return nullptr;
}

const Subscriber *Subscriptions::find(std::string_view name, SubscriptionKind kind) const noexcept {
    Entry **link = const_cast<Subscriptions *>(this)->find_link(name, kind);
    return link == nullptr ? nullptr : &(*link)->subscriber;
}

Subscriptions::Set Subscriptions::set(std::string_view name, SubscriptionKind kind, Subscriber subscriber,
                                      Subscriber &previous) noexcept {
    if (Entry **link = find_link(name, kind); link != nullptr) {
        if ((*link)->subscriber == subscriber) return Set::kept;
        previous = (*link)->subscriber;
        (*link)->subscriber = subscriber;
        return Set::replaced;
    }
    auto *entry = static_cast<Entry *>(allocate(sizeof(Entry) + name.size()));
    if (entry == nullptr) return Set::out_of_memory;
    entry->next = first_;
    entry->subscriber = subscriber;
    entry->length = name.size();
    entry->kind = kind;
    if (!name.empty()) std::memcpy(entry + 1, name.data(), name.size());
    first_ = entry;
    return Set::added;
}

void Subscriptions::unlink(Entry **link, Subscriber &removed) noexcept {
    Entry *entry = *link;
    *link = entry->next;
    // Copied out before the entry's memory goes.
    removed = entry->subscriber;
    release(entry);
}

bool Subscriptions::remove(std::string_view name, SubscriptionKind kind, Subscriber &removed) noexcept {
    Entry **link = find_link(name, kind);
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
