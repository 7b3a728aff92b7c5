// Connection URLs in the core: tovra:// and unix://, parsed into records
// that own their strings.
#include <talmoro/talmoro.h>

#include "alloc.h"
#include "context.h"
#include "options/options.h"
#include "options/url_parser.h"

namespace {

void *allocate(std::size_t size) { return talmoro::detail::allocate(size); }
void release(void *block) { talmoro::detail::release(block); }

constexpr talmoro::detail::url::Heap core_heap = {allocate, release};

[[nodiscard]] tovraOptions *parse(const char *url, char *err, size_t errlen,
                                  talmoro::detail::url::Outcome *outcome) noexcept {
    talmoro::detail::url::Message message{err, errlen};
    talmoro::detail::OwnedOptions *record =
        talmoro::detail::url::parse(url, core_heap, nullptr, message, outcome);
    return record != nullptr ? &record->options : nullptr;
}

}  // namespace

TALMORO_API tovraOptions *tovraOptionsFromUrl(const char *url, char *err, size_t errlen) noexcept {
    talmoro::detail::url::Outcome outcome{};
    return parse(url, err, errlen, &outcome);
}

TALMORO_API void tovraOptionsFree(tovraOptions *o) noexcept {
    if (o == nullptr) return;
    talmoro::detail::OwnedOptions *record = talmoro::detail::ownedOptionsOf(o);
    if (record->owned_tls != nullptr)
        talmoro::detail::tlsHooksOf(record->owned_tls).release(record->owned_tls);
    talmoro::detail::url::destroy(record, release);
}

TALMORO_API tovraContext *tovraConnectUrl(const char *url) noexcept {
    char why[sizeof(tovraContext::errmsg)];
    talmoro::detail::url::Outcome outcome{};
    tovraOptions *o = parse(url, why, sizeof why, &outcome);
    if (o == nullptr) {
        if (outcome == talmoro::detail::url::Outcome::out_of_memory) return nullptr;
        tovraContext *c = talmoro::detail::tovraContextInit();
        if (c != nullptr) __tovraSetError(c, TOVRA_ERR_OTHER, why);
        return c;
    }
    tovraContext *c = tovraConnectWithOptions(o);
    tovraOptionsFree(o);
    return c;
}
