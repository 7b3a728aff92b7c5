// Client-side caching: a bounded table of replies to read-only single-key
// commands, keyed by the command's request bytes, least recently used out
// first, kept true by the server's invalidation pushes (CLIENT TRACKING ON).
//
// Two hash tables of chains share the entries: one by request, for the
// lookup, and one by key, for the invalidations, which name keys (a key's
// entries are all its cached commands). Both are written here by hand on
// the allocation seam: the core links with the C library alone.
#include "cache/client_cache.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "context.h"
#include "layout.h"
#include "mox_internal.h"
#include "platform/winsock.h"
#include "record_pool.h"
#include "reply.h"

static_assert(offsetof(tovraClientCacheStats, hits) == 0);
static_assert(offsetof(tovraClientCacheStats, misses) == 8);
static_assert(offsetof(tovraClientCacheStats, invalidations) == 16);
static_assert(offsetof(tovraClientCacheStats, entries) == 24);
static_assert(offsetof(tovraClientCacheStats, bytes) ==
              talmoro::detail::align_up(24 + sizeof(size_t), alignof(size_t)));

namespace talmoro::detail {

// One cached reply. The request's bytes follow the record in its block.
struct CacheEntry {
    CacheEntry *newer;  // the least recently used list, newest first
    CacheEntry *older;
    CacheEntry *next_by_request;  // chains of the two tables
    CacheEntry *next_by_key;
    tovraReply *reply;  // the cache's own copy; null until stored
    std::size_t bytes;  // what the entry counts against the byte limit
    std::uint64_t request_hash;
    std::uint64_t key_hash;
    std::uint32_t request_length;
    std::uint32_t key_offset;  // the key's bytes within the request's
    std::uint32_t key_length;

    [[nodiscard]] std::string_view request() const noexcept {
        return {reinterpret_cast<const char *>(this + 1), request_length};
    }
    // Views made by hand: substr may throw, which needs the C++ runtime.
    [[nodiscard]] std::string_view key() const noexcept {
        return {reinterpret_cast<const char *>(this + 1) + key_offset, key_length};
    }
};

struct ClientCache {
    CacheEntry **by_request;  // bucket_mask + 1 chains each
    CacheEntry **by_key;
    std::size_t bucket_mask;
    CacheEntry *newest;
    CacheEntry *oldest;
    std::size_t entries;
    std::size_t bytes;
    std::size_t max_entries;
    std::size_t max_bytes;
    std::uint64_t hits;
    std::uint64_t misses;
    std::uint64_t invalidations;
    // The entry of the command whose reply is awaited, not in the tables
    // yet, and whether an invalidation of its key came before the reply.
    CacheEntry *in_flight;
    bool in_flight_invalidated;
    // A MULTI went out through the command family, and no EXEC or DISCARD
    // yet: replies are QUEUED, and a hit would leave the transaction.
    bool in_transaction;
};

}  // namespace talmoro::detail

namespace {

using talmoro::detail::CacheEntry;
using talmoro::detail::ClientCache;
namespace ws = talmoro::winsock;

constexpr std::size_t first_buckets = 16;

[[nodiscard]] bool is_blocking(const tovraContext *c) noexcept { return (c->flags & TOVRA_BLOCK) != 0; }

// Requests are short: eight bytes a step, mixed by multiplication.
[[nodiscard]] std::uint64_t hash_bytes(std::string_view bytes) noexcept {
    constexpr std::uint64_t mix1 = 0xbf58476d1ce4e5b9ULL;
    constexpr std::uint64_t mix2 = 0x94d049bb133111ebULL;
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ bytes.size();
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * mix1;
        h ^= h >> 31;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, left);
    h = (h ^ tail) * mix2;
    return h ^ (h >> 29);
}

// ---- Reply trees ---------------------------------------------------------

// The bytes a tree of default records takes: records, texts, element slots.
[[nodiscard]] std::size_t tree_bytes(const tovraReply *r) noexcept {
    std::size_t bytes = sizeof(tovraReply);
    if (talmoro::detail::hasText(r->type)) bytes += static_cast<std::size_t>(r->len) + 1;
    if (talmoro::detail::isAggregate(r->type)) {
        bytes += std::size_t{r->elements} * sizeof(tovraReply *);
        for (std::uint32_t i = 0; i < r->elements; ++i) bytes += tree_bytes(r->element[i]);
    }
    return bytes;
}

// A copy laid out as the default table lays its records out, so that
// freeReplyObject releases it like any reply: a text right behind its
// record, small records in pooled blocks. Null when out of memory, nothing
// left allocated.
[[nodiscard]] tovraReply *copy_tree(const tovraReply *from) noexcept {
    const bool text = talmoro::detail::hasText(from->type);
    const std::size_t block = sizeof(tovraReply) + (text ? static_cast<std::size_t>(from->len) + 1 : 0);
    auto *to = static_cast<tovraReply *>(block <= talmoro::detail::record_block_size
                                             ? talmoro::detail::allocate_record_block()
                                             : talmoro::detail::allocate(block));
    if (to == nullptr) return nullptr;
    *to = *from;
    to->str = nullptr;
    to->elements = 0;
    to->element = nullptr;
    if (text) {
        to->str = reinterpret_cast<char *>(to + 1);
        std::memcpy(to->str, from->str, static_cast<std::size_t>(from->len));
        to->str[from->len] = '\0';
        return to;
    }
    if (!talmoro::detail::isAggregate(from->type) || from->elements == 0) return to;
    // Slots start null, so that a copy abandoned half-way releases cleanly.
    to->element =
        static_cast<tovraReply **>(talmoro::detail::allocate_zeroed(from->elements, sizeof(tovraReply *)));
    if (to->element == nullptr) {
        freeReplyObject(to);
        return nullptr;
    }
    to->elements = from->elements;
    for (std::uint32_t i = 0; i < from->elements; ++i) {
        to->element[i] = copy_tree(from->element[i]);
        if (to->element[i] == nullptr) {
            freeReplyObject(to);
            return nullptr;
        }
    }
    return to;
}

// ---- The tables ----------------------------------------------------------

[[nodiscard]] std::size_t bucket_of(const ClientCache &cache, std::uint64_t hash) noexcept {
    return static_cast<std::size_t>(hash) & cache.bucket_mask;
}

void link_newest(ClientCache &cache, CacheEntry *e) noexcept {
    e->newer = nullptr;
    e->older = cache.newest;
    if (cache.newest != nullptr)
        cache.newest->newer = e;
    else
        cache.oldest = e;
    cache.newest = e;
}

void unlink_from_list(ClientCache &cache, CacheEntry *e) noexcept {
    (e->newer != nullptr ? e->newer->older : cache.newest) = e->older;
    (e->older != nullptr ? e->older->newer : cache.oldest) = e->newer;
}

void unlink_from_chain(CacheEntry **link, CacheEntry *e, CacheEntry *CacheEntry::*next) noexcept {
    while (*link != e) link = &((*link)->*next);
    *link = e->*next;
}

// Releases an entry that is in no table.
void release_entry(CacheEntry *e) noexcept {
    freeReplyObject(e->reply);
    talmoro::detail::release(e);
}

void remove_entry(ClientCache &cache, CacheEntry *e) noexcept {
    unlink_from_chain(&cache.by_request[bucket_of(cache, e->request_hash)], e, &CacheEntry::next_by_request);
    unlink_from_chain(&cache.by_key[bucket_of(cache, e->key_hash)], e, &CacheEntry::next_by_key);
    unlink_from_list(cache, e);
    --cache.entries;
    cache.bytes -= e->bytes;
    release_entry(e);
}

// The least recently used go until an entry of `bytes` fits both limits;
// each one's successor is read before it goes.
void make_room(ClientCache &cache, std::size_t bytes) noexcept {
    CacheEntry *next = nullptr;
    for (CacheEntry *oldest = cache.oldest;
         oldest != nullptr && (cache.entries >= cache.max_entries || cache.bytes + bytes > cache.max_bytes);
         oldest = next) {
        next = oldest->newer;
        remove_entry(cache, oldest);
    }
}

void drop_all(ClientCache &cache) noexcept {
    for (CacheEntry *e = cache.newest; e != nullptr;) {
        CacheEntry *older = e->older;
        release_entry(e);
        e = older;
    }
    const std::size_t buckets = cache.bucket_mask + 1;
    std::fill(cache.by_request, cache.by_request + buckets, nullptr);
    std::fill(cache.by_key, cache.by_key + buckets, nullptr);
    cache.newest = cache.oldest = nullptr;
    cache.entries = 0;
    cache.bytes = 0;
}

// Every cached command of the key goes, and an awaited reply of it is not
// to be kept.
void drop_key(ClientCache &cache, std::string_view key) noexcept {
    const std::uint64_t hash = hash_bytes(key);
    for (CacheEntry *e = cache.by_key[bucket_of(cache, hash)]; e != nullptr;) {
        CacheEntry *next = e->next_by_key;
        if (e->key_hash == hash && e->key() == key) remove_entry(cache, e);
        e = next;
    }
    const CacheEntry *awaited = cache.in_flight;
    if (awaited != nullptr && awaited->key_hash == hash && awaited->key() == key)
        cache.in_flight_invalidated = true;
}

[[nodiscard]] CacheEntry *find(const ClientCache &cache, std::string_view request,
                               std::uint64_t hash) noexcept {
    for (CacheEntry *e = cache.by_request[bucket_of(cache, hash)]; e != nullptr; e = e->next_by_request)
        if (e->request_hash == hash && e->request() == request) return e;
    return nullptr;
}

// The entry at the head of its chains in both tables.
void chain_entry(ClientCache &cache, CacheEntry *e) noexcept {
    CacheEntry *&request_chain = cache.by_request[bucket_of(cache, e->request_hash)];
    e->next_by_request = request_chain;
    request_chain = e;
    CacheEntry *&key_chain = cache.by_key[bucket_of(cache, e->key_hash)];
    e->next_by_key = key_chain;
    key_chain = e;
}

// Twice the chains once the entries outnumber them; when that can't be
// had, the chains just grow longer.
void grow_tables(ClientCache &cache) noexcept {
    const std::size_t buckets = (cache.bucket_mask + 1) * 2;
    auto **by_request =
        static_cast<CacheEntry **>(talmoro::detail::allocate_zeroed(buckets, sizeof(CacheEntry *)));
    auto **by_key =
        static_cast<CacheEntry **>(talmoro::detail::allocate_zeroed(buckets, sizeof(CacheEntry *)));
    if (by_request == nullptr || by_key == nullptr) {
        talmoro::detail::release(by_request);
        talmoro::detail::release(by_key);
        return;
    }
    talmoro::detail::release(cache.by_request);
    talmoro::detail::release(cache.by_key);
    cache.by_request = by_request;
    cache.by_key = by_key;
    cache.bucket_mask = buckets - 1;
    for (CacheEntry *e = cache.newest; e != nullptr; e = e->older) {
        chain_entry(cache, e);
    }
}

// An entry for the request, its reply still to come; null when out of
// memory (the command then just goes uncached).
[[nodiscard]] CacheEntry *make_entry(std::string_view request, std::uint64_t hash, std::size_t key_offset,
                                     std::size_t key_length) noexcept {
    auto *e = static_cast<CacheEntry *>(talmoro::detail::allocate(sizeof(CacheEntry) + request.size()));
    if (e == nullptr) return nullptr;
    *e = CacheEntry{};
    std::memcpy(e + 1, request.data(), request.size());
    e->request_hash = hash;
    e->request_length = static_cast<std::uint32_t>(request.size());
    e->key_offset = static_cast<std::uint32_t>(key_offset);
    e->key_length = static_cast<std::uint32_t>(key_length);
    e->key_hash = hash_bytes(e->key());
    return e;
}

// Keeps a copy of `reply` in the entry and the entry in the tables, the
// least recently used going until both limits hold; an entry larger than
// the byte limit alone is not kept. Takes the entry either way.
void store(ClientCache &cache, CacheEntry *e, const tovraReply *reply) noexcept {
    e->bytes = sizeof(CacheEntry) + e->request_length + tree_bytes(reply);
    if (e->bytes > cache.max_bytes) {
        release_entry(e);
        return;
    }
    e->reply = copy_tree(reply);
    if (e->reply == nullptr) {
        release_entry(e);
        return;
    }
    make_room(cache, e->bytes);
    if (cache.entries >= cache.bucket_mask + 1) grow_tables(cache);
    chain_entry(cache, e);
    link_newest(cache, e);
    ++cache.entries;
    cache.bytes += e->bytes;
}

[[nodiscard]] ClientCache *create_cache(std::size_t max_entries, std::size_t max_bytes) noexcept {
    auto *cache = static_cast<ClientCache *>(talmoro::detail::allocate_zeroed(1, sizeof(ClientCache)));
    if (cache == nullptr) return nullptr;
    cache->by_request =
        static_cast<CacheEntry **>(talmoro::detail::allocate_zeroed(first_buckets, sizeof(CacheEntry *)));
    cache->by_key =
        static_cast<CacheEntry **>(talmoro::detail::allocate_zeroed(first_buckets, sizeof(CacheEntry *)));
    if (cache->by_request == nullptr || cache->by_key == nullptr) {
        talmoro::detail::release(cache->by_request);
        talmoro::detail::release(cache->by_key);
        talmoro::detail::release(cache);
        return nullptr;
    }
    cache->bucket_mask = first_buckets - 1;
    cache->max_entries = max_entries;
    cache->max_bytes = max_bytes;
    return cache;
}

void destroy_cache(ClientCache *cache) noexcept {
    drop_all(*cache);
    talmoro::detail::release(cache->by_request);
    talmoro::detail::release(cache->by_key);
    talmoro::detail::release(cache);
}

// ---- Requests ------------------------------------------------------------

// The start of a multi-bulk request as the formatter writes it: the count
// and the first two arguments (those there are).
struct Request {
    long long argc = 0;
    std::string_view name;
    std::string_view second;
    std::size_t second_offset = 0;
};

[[nodiscard]] bool read_count(std::string_view bytes, std::size_t &pos, char marker,
                              long long &count) noexcept {
    if (pos >= bytes.size() || bytes[pos] != marker) return false;
    const char *first = bytes.data() + pos + 1;
    const char *last = bytes.data() + bytes.size();
    const auto [end, ec] = std::from_chars(first, last, count);
    if (ec != std::errc() || count < 0 || last - end < 2 || end[0] != '\r' || end[1] != '\n') return false;
    pos = static_cast<std::size_t>(end + 2 - bytes.data());
    return true;
}

[[nodiscard]] bool read_request(std::string_view bytes, Request &out) noexcept {
    std::size_t pos = 0;
    if (!read_count(bytes, pos, '*', out.argc) || out.argc == 0) return false;
    for (long long i = 0; i < std::min(out.argc, 2LL); ++i) {
        long long length = 0;
        if (!read_count(bytes, pos, '$', length)) return false;
        if (static_cast<unsigned long long>(length) + 2 > bytes.size() - pos) return false;
        const std::string_view arg(bytes.data() + pos, static_cast<std::size_t>(length));
        if (i == 0) {
            out.name = arg;
        } else {
            out.second = arg;
            out.second_offset = pos;
        }
        pos += static_cast<std::size_t>(length) + 2;
    }
    return true;
}

[[nodiscard]] bool same_name(std::string_view given, std::string_view upper) noexcept {
    if (given.size() != upper.size()) return false;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char ch = given[i];
        if ((ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch) != upper[i]) return false;
    }
    return true;
}

// What a command means to the cache.
enum class Kind {
    cacheable,          // a read of its one key, which the server tracks
    other,              // nothing the cache needs to know
    opens_transaction,  // MULTI
    ends_transaction,   // EXEC, DISCARD
    changes_database,   // SELECT: the same request reads other data
    changes_tracking,   // HELLO, RESET, CLIENT TRACKING: the invalidations may stop
};

// Reads whose key is their second argument, with the argument counts that
// make them single-key: the commands the server tracks the keys of.
struct CacheableCommand {
    std::string_view name;
    long long least_argc;
    long long most_argc;
};
constexpr CacheableCommand cacheable_commands[] = {
    {"GET", 2, 2},      {"STRLEN", 2, 2}, {"EXISTS", 2, 2},    {"LLEN", 2, 2},   {"HGETALL", 2, 2},
    {"SMEMBERS", 2, 2}, {"HGET", 3, 3},   {"SISMEMBER", 3, 3}, {"LRANGE", 4, 4}, {"HMGET", 3, LLONG_MAX},
};

[[nodiscard]] Kind kind_of(const Request &request) noexcept {
    for (const CacheableCommand &command : cacheable_commands)
        if (same_name(request.name, command.name))
            return request.argc >= command.least_argc && request.argc <= command.most_argc ? Kind::cacheable
                                                                                           : Kind::other;
    if (same_name(request.name, "MULTI")) return Kind::opens_transaction;
    if (same_name(request.name, "EXEC") || same_name(request.name, "DISCARD")) return Kind::ends_transaction;
    if (same_name(request.name, "SELECT")) return Kind::changes_database;
    if (same_name(request.name, "HELLO") || same_name(request.name, "RESET") ||
        (same_name(request.name, "CLIENT") && same_name(request.second, "TRACKING")))
        return Kind::changes_tracking;
    return Kind::other;
}

// ---- The command family's way ------------------------------------------

// The family's wait, as without a cache.
[[nodiscard]] void *wait_for_reply(tovraContext *c) noexcept {
    void *reply = nullptr;
    return tovraGetReply(c, &reply) == TOVRA_OK ? reply : nullptr;
}

// Whether the socket holds bytes (or an end) that a receive would take at
// once. Unknown when the poll itself fails.
enum class Readable { no, yes, unknown };

[[nodiscard]] Readable socket_readable(const tovraContext *c) noexcept {
    ws::WSAPOLLFD entry{};
    entry.fd = ws::system_handle(c->sock);
    entry.events = ws::POLLIN;
    const int ready = ws::WSAPoll(&entry, 1, 0);
    if (ready < 0 || (entry.revents & ws::POLLNVAL) != 0) return Readable::unknown;
    return ready > 0 && (entry.revents & (ws::POLLIN | ws::POLLHUP | ws::POLLERR)) != 0 ? Readable::yes
                                                                                        : Readable::no;
}

// No reply or push stands half-read in the reader, nor any byte unparsed.
[[nodiscard]] bool reader_idle(const tovraReader *r) noexcept {
    return r->pos == r->len && (r->depth == -1 || (r->depth == 0 && r->stack[0].type == -1));
}

enum class Waiting {
    clean,          // nothing waits: a lookup can be trusted
    earlier_reply,  // an earlier command's reply came first: it is the family's result
    unsettled,      // something is still arriving: ask the server
    failed,         // the context failed, the error recorded
};

// Takes in, without waiting, the pushes that have reached the socket, so
// that an invalidation already there is honoured before the lookup. A
// server that keeps sending is not followed for ever.
[[nodiscard]] Waiting take_waiting_pushes(tovraContext *c, void *&earlier) noexcept {
    constexpr int most_receives = 8;
    for (int receives = 0;; ++receives) {
        if (tovraGetReplyFromReader(c, &earlier) != TOVRA_OK) return Waiting::failed;
        if (earlier != nullptr) return Waiting::earlier_reply;
        if (!reader_idle(c->reader)) return Waiting::unsettled;
        if (receives == most_receives) return Waiting::unsettled;
        switch (socket_readable(c)) {
            case Readable::no: return Waiting::clean;
            case Readable::unknown: return Waiting::unsettled;
            case Readable::yes: break;
        }
        if (tovraBufferRead(c) != TOVRA_OK) return Waiting::failed;
    }
}

// The request appended last, never sent: the output buffer ends before it.
void take_back_request(tovraContext *c, std::size_t queued) noexcept {
    moxheader *header = talmoro::detail::mox_header(c->outbuf);
    header->avail += header->len - static_cast<std::uint32_t>(queued);
    header->len = static_cast<std::uint32_t>(queued);
    c->outbuf[queued] = '\0';
}

// A reply the server gives to no other request of the same bytes: never
// an error, nor a status line (a QUEUED of a transaction opened elsewhere).
[[nodiscard]] bool worth_keeping(const tovraReply *reply) noexcept {
    return reply->type != TOVRA_REPLY_ERROR && reply->type != TOVRA_REPLY_STATUS;
}

// A command the cache does not answer, sent and waited for as without it;
// then what it tells the cache of the connection.
[[nodiscard]] void *pass_through(tovraContext *c, ClientCache &cache, Kind kind) noexcept {
    void *reply = wait_for_reply(c);
    if (c->err != 0) {
        drop_all(cache);
        return reply;
    }
    switch (kind) {
        case Kind::opens_transaction: cache.in_transaction = true; break;
        case Kind::ends_transaction: cache.in_transaction = false; break;
        case Kind::changes_database: drop_all(cache); break;
        case Kind::changes_tracking: talmoro::detail::releaseClientCache(c); break;
        case Kind::cacheable:
        case Kind::other: break;
    }
    return reply;
}

}  // namespace

namespace talmoro::detail {

void *takeCachedCommand(tovraContext *c, ClientCache &cache, std::size_t queued) noexcept {
    if (!is_blocking(c)) return nullptr;
    const std::string_view request(c->outbuf + queued, mox_len(c->outbuf) - queued);
    Request parsed;
    const Kind kind = read_request(request, parsed) ? kind_of(parsed) : Kind::other;
    if (c->err != 0) {
        drop_all(cache);
        return wait_for_reply(c);
    }
    // Only a command whose reply is the next to come can be answered here;
    // after earlier requests, or in a transaction, it goes its usual way.
    if (kind != Kind::cacheable || queued != 0 || cache.in_transaction || c->reader->ops != &defaultFunctions)
        return pass_through(c, cache, kind);
    void *earlier = nullptr;
    switch (take_waiting_pushes(c, earlier)) {
        case Waiting::failed: drop_all(cache); return nullptr;
        case Waiting::earlier_reply: return earlier;
        case Waiting::unsettled: ++cache.misses; return pass_through(c, cache, kind);
        case Waiting::clean: break;
    }
    const std::uint64_t hash = hash_bytes(request);
    if (CacheEntry *e = find(cache, request, hash); e != nullptr) {
        if (tovraReply *copy = copy_tree(e->reply); copy != nullptr) {
            take_back_request(c, queued);
            unlink_from_list(cache, e);
            link_newest(cache, e);
            ++cache.hits;
            return copy;
        }
        // Out of memory for the copy: the server answers instead, and its
        // reply takes the entry's place.
        remove_entry(cache, e);
    }
    ++cache.misses;
    cache.in_flight = make_entry(request, hash, parsed.second_offset, parsed.second.size());
    cache.in_flight_invalidated = false;
    void *reply = wait_for_reply(c);
    CacheEntry *awaited = cache.in_flight;
    cache.in_flight = nullptr;
    if (reply == nullptr) {
        if (awaited != nullptr) release_entry(awaited);
        if (c->err != 0) drop_all(cache);
        return nullptr;
    }
    if (awaited != nullptr) {
        // An invalidation between the request and its reply may concern
        // this very reply: it is not kept.
        if (!cache.in_flight_invalidated && worth_keeping(static_cast<tovraReply *>(reply)))
            store(cache, awaited, static_cast<tovraReply *>(reply));
        else
            release_entry(awaited);
    }
    return reply;
}

void notePush(ClientCache &cache, const void *push, bool default_objects) noexcept {
    if (!default_objects) {
        drop_all(cache);
        cache.in_flight_invalidated = true;
        return;
    }
    const auto *p = static_cast<const tovraReply *>(push);
    constexpr std::string_view invalidate = "invalidate";
    if (p->type != TOVRA_REPLY_PUSH || p->elements != 2) return;
    const tovraReply *kind = p->element[0];
    if (!hasText(kind->type) ||
        std::string_view(kind->str, static_cast<std::size_t>(kind->len)) != invalidate)
        return;
    const tovraReply *keys = p->element[1];
    // A null for the keys: the server flushed everything.
    if (keys->type == TOVRA_REPLY_NIL) {
        ++cache.invalidations;
        drop_all(cache);
        cache.in_flight_invalidated = true;
        return;
    }
    if (keys->type != TOVRA_REPLY_ARRAY && keys->type != TOVRA_REPLY_SET) return;
    for (std::uint32_t i = 0; i < keys->elements; ++i) {
        const tovraReply *key = keys->element[i];
        if (!hasText(key->type)) continue;
        ++cache.invalidations;
        drop_key(cache, {key->str, static_cast<std::size_t>(key->len)});
    }
}

void releaseClientCache(tovraContext *c) noexcept {
    ClientCache *&cache = client_cache_of(c);
    if (cache == nullptr) return;
    destroy_cache(cache);
    cache = nullptr;
}

}  // namespace talmoro::detail

TALMORO_API int tovraEnableClientCache(tovraContext *c, size_t max_entries, size_t max_bytes) noexcept {
    if (c == nullptr) return TOVRA_ERR;
    if (c->err != 0) return TOVRA_ERR;
    const char *refusal = nullptr;
    if (!is_blocking(c))
        refusal = "Client-side caching needs a blocking context";
    else if (talmoro::detail::protocol_of(c).version != 3)
        refusal = "Client-side caching needs protocol 3";
    else if (c->reader->ops != &talmoro::detail::defaultFunctions)
        refusal = "Client-side caching needs the default reply objects";
    else if (max_entries == 0 || max_bytes == 0)
        refusal = "Client-side cache limits must be at least 1";
    if (refusal != nullptr) {
        __tovraSetError(c, TOVRA_ERR_OTHER, refusal);
        return TOVRA_ERR;
    }
    // Another call starts afresh, with its own limits.
    talmoro::detail::releaseClientCache(c);
    ClientCache *cache = create_cache(max_entries, max_bytes);
    if (cache == nullptr) {
        __tovraSetError(c, TOVRA_ERR_OOM, "Out of memory");
        return TOVRA_ERR;
    }
    const char *tracking[] = {"CLIENT", "TRACKING", "ON"};
    auto *reply = static_cast<tovraReply *>(tovraCommandArgv(c, 3, tracking, nullptr));
    if (reply == nullptr || reply->type == TOVRA_REPLY_ERROR) {
        if (reply != nullptr) __tovraSetError(c, TOVRA_ERR_OTHER, reply->str);
        freeReplyObject(reply);
        destroy_cache(cache);
        return TOVRA_ERR;
    }
    freeReplyObject(reply);
    talmoro::detail::client_cache_of(c) = cache;
    return TOVRA_OK;
}

TALMORO_API int tovraGetClientCacheStats(tovraContext *c, tovraClientCacheStats *stats) noexcept {
    if (c == nullptr || stats == nullptr) return TOVRA_ERR;
    *stats = tovraClientCacheStats{};
    ClientCache *cache = talmoro::detail::client_cache_of(c);
    if (cache == nullptr) return TOVRA_OK;
    // Entries of a context in error are never answered again.
    if (c->err != 0) drop_all(*cache);
    stats->hits = cache->hits;
    stats->misses = cache->misses;
    stats->invalidations = cache->invalidations;
    stats->entries = cache->entries;
    stats->bytes = cache->bytes;
    return TOVRA_OK;
}
