// Reply records and the default object functions the reader builds with.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alloc.h"
#include "copy_bytes.h"
#include "layout.h"
#include "platform/heap.h"
#include "record_pool.h"
#include "reply.h"

namespace talmoro::detail {
namespace {

static_assert(offsetof(tovraReply, type) == 0);
static_assert(offsetof(tovraReply, integer) == align_up(4, alignof(long long)));
static_assert(sizeof(long long) == 8);
static_assert(offsetof(tovraReply, len) == offsetof(tovraReply, integer) + 8);
static_assert(offsetof(tovraReply, str) == align_up(offsetof(tovraReply, len) + 4, pointer_size));
static_assert(offsetof(tovraReply, elements) == offsetof(tovraReply, str) + pointer_size);
static_assert(offsetof(tovraReply, element) == align_up(offsetof(tovraReply, elements) + 4, pointer_size));
static_assert(offsetof(tovraReply, dval) ==
              align_up(offsetof(tovraReply, element) + pointer_size, alignof(double)));
static_assert(sizeof(double) == 8);
static_assert(offsetof(tovraReply, vtype) == offsetof(tovraReply, dval) + 8);
static_assert(sizeof(tovraReply::vtype) == 4);
static_assert(sizeof(tovraReply) ==
              align_up(offsetof(tovraReply, vtype) + 4, std::max(alignof(long long), alignof(double))));

// A pooled block keeps its link past the record (record_pool.h).
static_assert(sizeof(tovraReply) <= pool_link_offset);

// A record with every field zero or null but its type.
[[nodiscard]] constexpr tovraReply emptyRecord(std::int32_t type) noexcept {
    return tovraReply{type, 0, 0, nullptr, 0, nullptr, 0.0, {}};
}

// A text record's fields: zero but for its type and text. The fields from
// `elements` on are adjacent, which the compiler makes one run of stores.
[[gnu::always_inline]] inline void fillTextRecord(tovraReply *reply, std::int32_t type, std::int32_t len,
                                                  char *str) noexcept {
    reply->type = type;
    reply->integer = 0;
    reply->len = len;
    reply->str = str;
    reply->elements = 0;
    reply->element = nullptr;
    reply->dval = 0.0;
    std::memset(reply->vtype, 0, sizeof reply->vtype);
}

// A zero-filled record, in a pooled block: a reply's record is the most
// frequent allocation of all.
[[nodiscard]] tovraReply *createReplyObject(std::int32_t type) noexcept {
    auto *reply = static_cast<tovraReply *>(allocate_record_block());
    if (reply != nullptr) *reply = emptyRecord(type);
    return reply;
}

// The reader never links objects itself: every making operation puts its
// new reply into the array being filled, when there is one. The reader has
// reserved the slot when the default makeArray made that array; a caller's
// makeArray may hand out one made by the default too, so it is checked here
// as well. On failure the reply is released and null comes back, as from a
// failed allocation.
[[nodiscard]] void *linkToParent(const tovraReadTask *task, tovraReply *reply) noexcept {
    if (task->parent == nullptr) return reply;
    auto *parent = static_cast<tovraReply *>(task->parent->obj);
    assert(isAggregate(parent->type));
    const auto idx = static_cast<std::uint32_t>(task->idx);
    if (!reserveSlot(parent, idx, static_cast<std::uint32_t>(task->parent->elements))) {
        freeReplyObject(reply);
        return nullptr;
    }
    parent->element[idx] = reply;
    return reply;
}

// Where a text reply's bytes live: right behind its record, in the same
// block, so that each text reply costs one allocation and one release.
[[nodiscard]] char *textBehind(tovraReply *reply) noexcept { return reinterpret_cast<char *>(reply + 1); }

// A text reply of type Type (0: the task's), its bytes and a NUL behind
// the record; not linked yet. Null when out of memory. The task's type is
// read only once the block is there, which keeps it out of the registers
// that the allocation saves.
template <std::int32_t Type>
[[nodiscard, gnu::always_inline]] inline tovraReply *createTextRecord(const tovraReadTask *task,
                                                                      const char *str,
                                                                      std::int32_t len) noexcept {
    const auto size = static_cast<std::size_t>(len);
    const std::size_t block = sizeof(tovraReply) + size + 1;
    auto *reply =
        static_cast<tovraReply *>(block <= record_block_size ? allocate_record_block() : allocate(block));
    if (reply == nullptr) return nullptr;
    char *text = textBehind(reply);
    copy_bytes(text, str, size);
    text[size] = '\0';
    fillTextRecord(reply, Type != 0 ? Type : task->type, len, text);
    return reply;
}

void *createStringObject(const tovraReadTask *task, const char *str, std::int32_t len) noexcept {
    assert(task->type == TOVRA_REPLY_ERROR || task->type == TOVRA_REPLY_STATUS ||
           task->type == TOVRA_REPLY_STRING);
    tovraReply *reply = createTextRecord<0>(task, str, len);
    if (reply == nullptr) return nullptr;
    return linkToParent(task, reply);
}

// The slots allocated with an array: every ordinary reply fits, and a
// larger count grows them as its elements arrive (growSlots).
constexpr std::uint32_t first_slots = 4096;

// Arrays, maps, sets, pushes and attributes alike.
[[nodiscard]] void *createAggregateOf(std::int32_t type, const tovraReadTask *task,
                                      std::int32_t elements) noexcept {
    tovraReply *reply = createReplyObject(type);
    if (reply == nullptr) return nullptr;
    if (elements > 0) {
        const std::uint32_t slots = std::min(static_cast<std::uint32_t>(elements), first_slots);
        reply->element = static_cast<tovraReply **>(allocate_zeroed(slots, sizeof(tovraReply *)));
        if (reply->element == nullptr) {
            freeReplyObject(reply);
            return nullptr;
        }
        reply->elements = slots;
    }
    return linkToParent(task, reply);
}

void *createArrayObject(const tovraReadTask *task, std::int32_t elements) noexcept {
    return createAggregateOf(TOVRA_REPLY_ARRAY, task, elements);
}

// A caller's makeAttribute may build with it too, hence attributes.
void *createAggregateObject(const tovraReadTask *task, std::int32_t elements) noexcept {
    assert(task->type == TOVRA_REPLY_MAP || task->type == TOVRA_REPLY_SET || task->type == TOVRA_REPLY_PUSH ||
           task->type == TOVRA_REPLY_ATTR);
    return createAggregateOf(task->type, task, elements);
}

void *createIntegerObject(const tovraReadTask *task, long long value) noexcept {
    tovraReply *reply = createReplyObject(TOVRA_REPLY_INTEGER);
    if (reply == nullptr) return nullptr;
    reply->integer = value;
    return linkToParent(task, reply);
}

void *createNilObject(const tovraReadTask *task) noexcept {
    tovraReply *reply = createReplyObject(TOVRA_REPLY_NIL);
    if (reply == nullptr) return nullptr;
    return linkToParent(task, reply);
}

void *createDoubleObject(const tovraReadTask *task, double value, const char *str,
                         std::int32_t len) noexcept {
    tovraReply *reply = createTextRecord<TOVRA_REPLY_DOUBLE>(task, str, len);
    if (reply == nullptr) return nullptr;
    reply->dval = value;
    return linkToParent(task, reply);
}

void *createBoolObject(const tovraReadTask *task, int value) noexcept {
    tovraReply *reply = createReplyObject(TOVRA_REPLY_BOOL);
    if (reply == nullptr) return nullptr;
    reply->integer = value != 0 ? 1 : 0;
    return linkToParent(task, reply);
}

void *createBigNumberObject(const tovraReadTask *task, const char *str, std::int32_t len) noexcept {
    tovraReply *reply = createTextRecord<TOVRA_REPLY_BIGNUM>(task, str, len);
    if (reply == nullptr) return nullptr;
    return linkToParent(task, reply);
}

void *createVerbatimObject(const tovraReadTask *task, const char *format, const char *str,
                           std::int32_t len) noexcept {
    tovraReply *reply = createTextRecord<TOVRA_REPLY_VERB>(task, str, len);
    if (reply == nullptr) return nullptr;
    std::memcpy(reply->vtype, format, 3);
    reply->vtype[3] = '\0';
    return linkToParent(task, reply);
}

}  // namespace

tovraReply *createUnfilledString(std::uint32_t len, std::uint32_t extra) noexcept {
    const std::size_t size = std::size_t{len} + extra;
    if (size < len || size > SIZE_MAX - sizeof(tovraReply)) return nullptr;  // a 32-bit size_t
    auto *reply = static_cast<tovraReply *>(allocate(sizeof(tovraReply) + size));
    if (reply == nullptr) return nullptr;
    fillTextRecord(reply, TOVRA_REPLY_STRING, static_cast<std::int32_t>(len), textBehind(reply));
    return reply;
}

// An array's slots are reserved as its elements arrive: a count the server
// merely claims costs no memory and no time. `elements` counts the slots
// reserved so far, which is the array's count once it is complete.
bool growSlots(tovraReply *array, std::uint32_t idx, std::uint32_t total) noexcept {
    const std::uint32_t wanted = std::max(array->elements * 2, idx + 1);
    const std::uint32_t slots = std::min(wanted, total);
    if (std::size_t{slots} > SIZE_MAX / sizeof(tovraReply *)) return false;  // a 32-bit size_t
    void *grown = reallocate(array->element, std::size_t{slots} * sizeof(tovraReply *));
    if (grown == nullptr) return false;
    array->element = static_cast<tovraReply **>(grown);
    std::fill(array->element + array->elements, array->element + slots, nullptr);
    array->elements = slots;
    return true;
}

namespace {

// A block of its own can never begin inside the record's block, so str
// right behind the record with its bytes and NUL inside that block is the
// record's own text, whatever the allocator places where.
bool isInlineTextOfBlock(const tovraReply *reply, std::size_t usable) noexcept {
    return reply->str == reinterpret_cast<const char *>(reply + 1) && reply->len >= 0 &&
           usable > sizeof(tovraReply) + static_cast<std::size_t>(reply->len);
}

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the C library's query takes no const
std::size_t usableSize(const tovraReply *reply) noexcept {
    return talmoro::platform::usable_size(const_cast<tovraReply *>(reply));
}

}  // namespace

bool isInlineText(const tovraReply *reply) noexcept { return isInlineTextOfBlock(reply, usableSize(reply)); }

// No makeAttribute: attributes are dropped.
const tovraReplyObjectFunctions defaultFunctions = {
    createStringObject,
    createArrayObject,
    createIntegerObject,
    createNilObject,
    freeReplyObject,
    createDoubleObject,
    createBoolObject,
    createAggregateObject,
    createBigNumberObject,
    createVerbatimObject,
    nullptr,
};

}  // namespace talmoro::detail

extern "C" TALMORO_API void freeReplyObject(void *reply) noexcept {
    auto *r = static_cast<tovraReply *>(reply);
    if (r == nullptr) return;
    // Records of every origin come here: a caller's table may make them
    // with blocks of any size, and give str a block of its own. Text
    // replies, the most frequent, are told apart first.
    std::size_t usable = 0;
    if (talmoro::detail::hasText(r->type)) {
        usable = talmoro::detail::usableSize(r);
        if (!talmoro::detail::isInlineTextOfBlock(r, usable)) talmoro::detail::release(r->str);
    } else {
        // Slots of an aggregate abandoned while it was being filled are still null.
        if (talmoro::detail::isAggregate(r->type) && r->element != nullptr) {
            for (std::uint32_t i = 0; i < r->elements; ++i)
                if (r->element[i] != nullptr) freeReplyObject(r->element[i]);
            talmoro::detail::release(r->element);
        }
        usable = talmoro::detail::usableSize(r);
    }
    talmoro::detail::release_record_block(r, usable);
}
