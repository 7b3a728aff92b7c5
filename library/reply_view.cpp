// Reply views on a context: the routing of the maps and pushes taken as
// views (the reader takes views and walks them, in reader.cpp).
#include <talmoro/talmoro.h>

#include "reply_view.h"

#include <cstddef>
#include <string_view>

#include "context.h"
#include "protocol.h"
#include "reader.h"

namespace {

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
