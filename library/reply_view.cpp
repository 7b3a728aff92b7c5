// Replies read in place: the reader's own take for a view, and the walks
// over an aggregate view's elements, which step over the reply's bytes as
// the reader accepted them.
#include <talmoro/talmoro.h>

#include "reply_view.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context.h"
#include "protocol.h"
#include "reader.h"

namespace {

[[nodiscard]] bool is_aggregate_view(const tovraReplyView &view) noexcept {
    return view.type == TOVRA_REPLY_ARRAY || view.type == TOVRA_REPLY_MAP || view.type == TOVRA_REPLY_SET ||
           view.type == TOVRA_REPLY_PUSH;
}

[[nodiscard]] std::string_view text_of(const tovraReplyView &view) noexcept {
    if (view.type != TOVRA_REPLY_STRING && view.type != TOVRA_REPLY_STATUS) return {};
    return {view.str, static_cast<std::size_t>(view.len)};
}

// HELLO's map names the protocol agreed on under "proto", as the record
// path reads it.
void note_protocol(tovraContext *c, const tovraReplyView &map) noexcept {
    tovraReplyViewIterator it;
    tovraReplyViewIterate(&map, &it);
    tovraReplyView key;
    tovraReplyView value;
    while (tovraReplyViewNext(&it, &key) != 0 && tovraReplyViewNext(&it, &value) != 0)
        if (text_of(key) == "proto" && value.type == TOVRA_REPLY_INTEGER &&
            (value.integer == 2 || value.integer == 3))
            talmoro::detail::protocol_of(c).version = static_cast<int>(value.integer);
}

}  // namespace

namespace talmoro::detail {

int routeViewed(tovraContext *c, const tovraReplyView &view, int type) noexcept {
    if (type == TOVRA_REPLY_MAP) note_protocol(c, view);
    if (type != TOVRA_REPLY_PUSH) return 0;
    void *root = nullptr;
    if (rebuildViewed(c->reader, &root) == TOVRA_ERR) {
        __tovraSetError(c, c->reader->err, c->reader->errmsg);
        return TOVRA_ERR;
    }
    if (takePush(c, root, type)) return 1;
    releaseReply(c->reader, root);
    return 0;
}

}  // namespace talmoro::detail

extern "C" {

TALMORO_API int tovraReaderGetReplyView(tovraReader *r, tovraReplyView *view) noexcept {
    return talmoro::detail::takeView(r, view) == TOVRA_ERR ? TOVRA_ERR : TOVRA_OK;
}

TALMORO_API void tovraReplyViewIterate(const tovraReplyView *aggregate, tovraReplyViewIterator *it) noexcept {
    it->next = aggregate->first;
    it->end = aggregate->end;
    it->left = is_aggregate_view(*aggregate) ? aggregate->elements : 0;
    it->skip = 0;
}

TALMORO_API int tovraReplyViewNext(tovraReplyViewIterator *it, tovraReplyView *element) noexcept {
    if (it->left == 0) return 0;
    // The element given before is stepped over only now, and only when it
    // holds elements of its own: a walk that does not go on costs nothing.
    const char *at = it->skip == 0 ? it->next : talmoro::detail::skipItems(it->next, it->end, it->skip);
    (void)talmoro::detail::decodeItem(at, it->end, *element);
    --it->left;
    it->next = element->first;
    it->skip = element->elements;
    return 1;
}

TALMORO_API int tovraReplyViewElement(const tovraReplyView *aggregate, size_t index,
                                      tovraReplyView *element) noexcept {
    if (!is_aggregate_view(*aggregate) || index >= aggregate->elements) return TOVRA_ERR;
    const char *at = talmoro::detail::skipItems(aggregate->first, aggregate->end, index);
    (void)talmoro::detail::decodeItem(at, aggregate->end, *element);
    return TOVRA_OK;
}

}  // extern "C"
