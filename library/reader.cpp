// The streaming reply parser: bytes fed in slices of any size, reply trees
// out, resumable at any byte without re-parsing a completed item; or
// replies checked without a table and handed out as views of its buffer,
// walked over the bytes it accepted.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "alloc.h"
#include "layout.h"
#include "mox_internal.h"
#include "reader.h"
#include "reply.h"

namespace talmoro::detail {
namespace {

static_assert(offsetof(tovraReadTask, type) == 0);
static_assert(offsetof(tovraReadTask, elements) == 4);
static_assert(offsetof(tovraReadTask, idx) == 8);
static_assert(offsetof(tovraReadTask, obj) == align_up(12, pointer_size));
static_assert(offsetof(tovraReadTask, parent) == offsetof(tovraReadTask, obj) + pointer_size);
static_assert(offsetof(tovraReadTask, userdata) == offsetof(tovraReadTask, parent) + pointer_size);
static_assert(sizeof(tovraReadTask) == offsetof(tovraReadTask, userdata) + pointer_size);

static_assert(offsetof(tovraReader, err) == 0);
static_assert(offsetof(tovraReader, errmsg) == 4);
static_assert(sizeof(tovraReader::errmsg) == 128);
static_assert(offsetof(tovraReader, buf) == align_up(4 + 128, pointer_size));
static_assert(offsetof(tovraReader, pos) == offsetof(tovraReader, buf) + pointer_size);
static_assert(offsetof(tovraReader, len) == offsetof(tovraReader, pos) + 4);
static_assert(offsetof(tovraReader, maxspare) == offsetof(tovraReader, len) + 4);
static_assert(offsetof(tovraReader, stack) ==
              align_up(offsetof(tovraReader, maxspare) + 4, alignof(tovraReadTask)));
static_assert(sizeof(tovraReader::stack) == 9 * sizeof(tovraReadTask));
static_assert(offsetof(tovraReader, depth) == offsetof(tovraReader, stack) + sizeof(tovraReader::stack));
static_assert(offsetof(tovraReader, reply) == align_up(offsetof(tovraReader, depth) + 4, pointer_size));
static_assert(offsetof(tovraReader, ops) == offsetof(tovraReader, reply) + pointer_size);
static_assert(offsetof(tovraReader, userdata) == offsetof(tovraReader, ops) + pointer_size);
static_assert(sizeof(tovraReader) == offsetof(tovraReader, userdata) + pointer_size);

static_assert(offsetof(tovraReplyView, type) == 0);
static_assert(offsetof(tovraReplyView, len) == 4);
static_assert(offsetof(tovraReplyView, str) == align_up(8, pointer_size));
static_assert(offsetof(tovraReplyView, integer) ==
              align_up(offsetof(tovraReplyView, str) + pointer_size, alignof(long long)));
static_assert(offsetof(tovraReplyView, dval) == offsetof(tovraReplyView, integer) + 8);
static_assert(offsetof(tovraReplyView, elements) == offsetof(tovraReplyView, dval) + 8);
static_assert(offsetof(tovraReplyView, vtype) == offsetof(tovraReplyView, elements) + 4);
static_assert(offsetof(tovraReplyView, first) == align_up(offsetof(tovraReplyView, vtype) + 4, pointer_size));
static_assert(offsetof(tovraReplyView, end) == offsetof(tovraReplyView, first) + pointer_size);
static_assert(sizeof(tovraReplyView) ==
              align_up(offsetof(tovraReplyView, end) + pointer_size, alignof(tovraReplyView)));

static_assert(offsetof(tovraReplyViewIterator, next) == 0);
static_assert(offsetof(tovraReplyViewIterator, end) == pointer_size);
static_assert(offsetof(tovraReplyViewIterator, left) == 2 * pointer_size);
static_assert(offsetof(tovraReplyViewIterator, skip) == 2 * pointer_size + 4);
static_assert(sizeof(tovraReplyViewIterator) == align_up(2 * pointer_size + 8, pointer_size));

constexpr std::int32_t deepest_frame = TOVRA_READER_MAX_DEPTH;
constexpr std::uint32_t discard_threshold = 1024;
constexpr std::uint32_t default_maxspare = 16384;
// Lengths and counts travel in signed 32-bit fields.
constexpr long long largest_count = 0x7fffffff;

constexpr char out_of_memory[] = "Out of memory";
constexpr char too_deep[] = "No support for nested multi bulk replies with depth > 7";
constexpr char bulk_too_long[] = "Protocol error, bulk string length exceeds 2147483647";
constexpr char too_many_elements[] = "Protocol error, multi bulk count exceeds 2147483647";
constexpr char streamed_reply[] = "Protocol error: streamed replies are not supported";
constexpr char not_supported[] = "Protocol error: reply type not supported by the reply functions";
constexpr char bad_null[] = "Protocol error: bad null";
constexpr char bad_boolean[] = "Protocol error: bad boolean";
constexpr char bad_double[] = "Protocol error: bad double";
constexpr char bad_big_number[] = "Protocol error: bad big number";
constexpr char bad_verbatim[] = "Protocol error: bad verbatim string";
constexpr char bad_blob_error[] = "Protocol error: bad blob error length";
constexpr char bad_count[] = "Protocol error: bad element count";

// When there is no table, or no slot for an item, the item's type code
// stands in for its object. Whether a result is such a token is known from
// the slot, never from its value: a table may hand out small numbers too.
[[nodiscard]] void *token(std::int32_t type) noexcept {
    // The value is never dereferenced: a token is compared, handed over, or dropped.
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(type));  // NOLINT(performance-no-int-to-ptr)
}

// What an item became: an object of the table, or a token.
struct Made {
    void *obj;
    bool is_object;
};

// What the reader keeps beyond its public record, in the same block: the
// record is only ever made by tovraReaderCreate.
struct ReaderState {
    tovraReader reader;
    // Bytes at the start of the window already searched for the CR LF of
    // an incomplete line, so that a long line arriving in slices is
    // searched once, not again from its start with every slice.
    std::uint32_t line_searched;
    // Whether the latest root (in progress, or the last one handed over)
    // is an object of the table rather than a token.
    bool root_is_object;
    // The reply in progress is read for a view: checked, nothing made.
    bool viewing;
    // Per element frame: the reader reserves each element's slot in the
    // frame's aggregate before any making operation runs (readerReservesSlots).
    bool reserves_slots[TOVRA_READER_MAX_DEPTH + 1];
    // Per frame: its items lie inside a dropped attribute and are not made.
    // Never set for the root's frame.
    bool dropping[TOVRA_READER_MAX_DEPTH + 1];
    // Per frame: the form of the item being read (Kind), which tells a blob
    // error from an error line when the item resumes.
    std::int8_t kinds[TOVRA_READER_MAX_DEPTH + 1];
    // The type of the root tovraReaderGetReply handed out last; 0 before any.
    std::int8_t last_root_type;
    // Where the reply in progress began in the buffer (set once a reply
    // leaves the simple path), or where the last view's reply began: the
    // bytes from there on are kept until the reply is taken, so that a take
    // of the other kind can read it again from its first byte.
    std::uint32_t reply_start;
    // Where the root item of the last view begins, past the attributes
    // before it.
    std::uint32_t view_item;
    // The least `pos` at which discardConsumed may move the buffer with the
    // `len` it has: a take compares one number (see noteLength).
    std::uint32_t discard_at;
};
static_assert(offsetof(ReaderState, reader) == 0);

[[nodiscard]] ReaderState &state_of(tovraReader *r) noexcept { return *reinterpret_cast<ReaderState *>(r); }
[[nodiscard]] const ReaderState &state_of(const tovraReader *r) noexcept {
    return *reinterpret_cast<const ReaderState *>(r);
}

// Hands an object of the table to its release slot; false without one.
bool releaseObject(const tovraReader *r, void *obj) noexcept {
    if (r->ops == nullptr || r->ops->releaseObject == nullptr) return false;
    r->ops->releaseObject(obj);
    return true;
}

void setError(tovraReader *r, int code, const char *message) noexcept {
    if (releaseReply(r, r->reply)) r->reply = nullptr;
    if (r->buf != nullptr) {
        moxfree(r->buf);
        r->buf = nullptr;
        r->len = 0;
        r->pos = 0;
    }
    r->err = code;
    r->depth = -1;
    const std::size_t length = std::min(std::strlen(message), sizeof r->errmsg - 1);
    std::memcpy(r->errmsg, message, length);
    r->errmsg[length] = '\0';
}

void setErrorOOM(tovraReader *r) noexcept { setError(r, TOVRA_ERR_OOM, out_of_memory); }

// The byte in double quotes, escaped so that the message stays one line.
void renderTypeByte(unsigned char byte, char (&out)[8]) noexcept {
    char escaped = 0;
    switch (byte) {
        case '\n': escaped = 'n'; break;
        case '\r': escaped = 'r'; break;
        case '\t': escaped = 't'; break;
        case '\a': escaped = 'a'; break;
        case '\b': escaped = 'b'; break;
        case '"': escaped = '"'; break;
        case '\\': escaped = '\\'; break;
        default: break;
    }
    if (escaped != 0)
        std::snprintf(out, sizeof out, "\"\\%c\"", escaped);
    else if (byte >= 0x20 && byte <= 0x7e)
        std::snprintf(out, sizeof out, "\"%c\"", byte);
    else
        std::snprintf(out, sizeof out, "\"\\x%02x\"", byte);
}

void setTypeByteError(tovraReader *r, unsigned char byte) noexcept {
    char rendered[8];
    renderTypeByte(byte, rendered);
    char message[128];
    std::snprintf(message, sizeof message, "Protocol error, got %s as reply type byte", rendered);
    setError(r, TOVRA_ERR_PROTOCOL, message);
}

// The form of item that a type byte starts: its reply type, but for the
// blob error (an error reply read like a bulk string) and the pieces of
// streamed replies.
constexpr std::int8_t kind_blob_error = 15;
constexpr std::int8_t kind_unknown = -1;
constexpr std::int8_t kind_streamed = -2;

constexpr auto reply_kinds = [] {
    std::array<std::int8_t, 256> kinds{};
    kinds.fill(kind_unknown);
    kinds['-'] = TOVRA_REPLY_ERROR;
    kinds['+'] = TOVRA_REPLY_STATUS;
    kinds[':'] = TOVRA_REPLY_INTEGER;
    kinds['$'] = TOVRA_REPLY_STRING;
    kinds['*'] = TOVRA_REPLY_ARRAY;
    kinds['_'] = TOVRA_REPLY_NIL;
    kinds['#'] = TOVRA_REPLY_BOOL;
    kinds[','] = TOVRA_REPLY_DOUBLE;
    kinds['('] = TOVRA_REPLY_BIGNUM;
    kinds['='] = TOVRA_REPLY_VERB;
    kinds['!'] = kind_blob_error;
    kinds['%'] = TOVRA_REPLY_MAP;
    kinds['~'] = TOVRA_REPLY_SET;
    kinds['|'] = TOVRA_REPLY_ATTR;
    kinds['>'] = TOVRA_REPLY_PUSH;
    kinds[';'] = kind_streamed;  // a streamed string's chunk
    kinds['.'] = kind_streamed;  // a streamed aggregate's end
    return kinds;
}();

// The kind of the type byte: for the first protocol's bytes, the reply type.
[[nodiscard]] std::int32_t kindOfByte(char byte) noexcept {
    return reply_kinds[static_cast<unsigned char>(byte)];
}

[[nodiscard]] constexpr std::int32_t typeOfKind(std::int32_t kind) noexcept {
    return kind == kind_blob_error ? TOVRA_REPLY_ERROR : kind;
}

// Status, error and integer items are one line each.
[[nodiscard]] constexpr bool is_line_type(std::int32_t type) noexcept {
    return type == TOVRA_REPLY_STATUS || type == TOVRA_REPLY_ERROR || type == TOVRA_REPLY_INTEGER;
}

constexpr std::size_t no_line = static_cast<std::size_t>(-1);

// seekNewline from offset `from` on: memchr for each CR, then a look at the
// byte after it.
[[nodiscard]] std::size_t seekNewlineFrom(const char *window, std::size_t length, std::size_t from) noexcept {
    const char *const last = window + length - 1;  // a CR here has no LF after it
    for (const char *p = window + from; p < last;) {
        const auto *cr = static_cast<const char *>(std::memchr(p, '\r', static_cast<std::size_t>(last - p)));
        if (cr == nullptr) return no_line;
        if (cr[1] == '\n') return static_cast<std::size_t>(cr - window);
        p = cr + 1;
    }
    return no_line;
}

// The first eight bytes as one word, with the top bit of each byte that may
// be a CR set: only bytes above the first CR can be flagged falsely, so the
// lowest flag is the first CR. Little-endian only.
[[nodiscard, gnu::always_inline]] inline std::uint64_t carriageReturnFlags(const char *window) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    std::uint64_t word;
    std::memcpy(&word, window, sizeof word);
    const std::uint64_t x = word ^ (ones * '\r');
    return (x - ones) & ~x & (ones * 0x80);
}

// Offset of the CR of the first CR LF pair lying wholly in the window. Most
// lines are a few bytes long and cost less than a call of memchr, so the
// first eight bytes are looked at as one word.
[[nodiscard]] inline std::size_t seekNewline(const char *window, std::size_t length) noexcept {
    if (length < 2) return no_line;
    if constexpr (std::endian::native == std::endian::little) {
        if (length > 8) {
            const std::uint64_t flags = carriageReturnFlags(window);
            if (flags == 0) return seekNewlineFrom(window, length, 8);
            const std::size_t cr = static_cast<std::size_t>(std::countr_zero(flags)) / 8;
            return window[cr + 1] == '\n' ? cr : seekNewlineFrom(window, length, cr + 1);
        }
    }
    return seekNewlineFrom(window, length, 0);
}

// seekNewline without a call, for lines of at most seven bytes before their
// CR LF (or whose first CR is followed by its LF): no_line for any other,
// whose caller then goes the general way.
[[nodiscard, gnu::always_inline]] inline std::size_t seekShortNewline(const char *window,
                                                                      std::size_t length) noexcept {
    if (length < 2) return no_line;
    if constexpr (std::endian::native == std::endian::little) {
        if (length > 8) {
            const std::uint64_t flags = carriageReturnFlags(window);
            if (flags == 0) return no_line;
            const std::size_t cr = static_cast<std::size_t>(std::countr_zero(flags)) / 8;
            return window[cr + 1] == '\n' ? cr : no_line;
        }
    }
    for (std::size_t i = 0; i + 1 < length && i < 8; ++i)
        if (window[i] == '\r') return window[i + 1] == '\n' ? i : no_line;
    return no_line;
}

// Malformed numbers are no protocol error: they read as -1, or 0 when the
// line holds at most a sign. The number ends at the first CR, which a line
// found by seekNewline always has; overflow wraps.
[[nodiscard]] inline long long readLongLong(const char *p) noexcept {
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p == '\r') return 0;
    std::uint64_t value = 0;
    for (;; ++p) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        if (digit > 9) {
            if (*p == '\r') break;
            return -1;
        }
        value = value * 10 + digit;
    }
    return static_cast<long long>(negative ? 0 - value : value);
}

// The unconsumed bytes.
[[nodiscard]] std::string_view window(const tovraReader *r) noexcept {
    return {r->buf + r->pos, r->len - r->pos};
}

// The line at the start of the window, without its CR LF; false when the
// line is not complete yet.
[[nodiscard]] inline bool findLine(tovraReader *r, std::string_view &line) noexcept {
    const std::string_view bytes = window(r);
    std::uint32_t &searched = state_of(r).line_searched;
    const std::size_t cr = searched == 0 ? seekNewline(bytes.data(), bytes.size())
                                         : seekNewlineFrom(bytes.data(), bytes.size(), searched);
    if (cr == no_line) {
        // A CR at the very end may still meet its LF.
        searched = bytes.size() < 2 ? 0 : static_cast<std::uint32_t>(bytes.size() - 1);
        return false;
    }
    searched = 0;
    line = std::string_view(bytes.data(), cr);  // substr would pull in the C++ runtime
    return true;
}

void setUpFrame(tovraReadTask &task, std::int32_t idx, tovraReadTask *parent, void *userdata) noexcept {
    task.type = -1;
    task.elements = -1;
    task.idx = idx;
    task.obj = nullptr;
    task.parent = parent;
    task.userdata = userdata;
}

// An element frame without a parent belongs to an aggregate that has no
// object to link into (a token): its objects would be reachable from
// nowhere.
[[nodiscard]] bool is_detached(const tovraReader *r, const tovraReadTask &task) noexcept {
    return &task != &r->stack[0] && task.parent == nullptr;
}

// The frame of an aggregate's element moved on to the next element.
void stepToNextElement(tovraReadTask &task) noexcept {
    ++task.idx;
    task.type = -1;
    task.elements = -1;
}

// The attribute read at frame r->depth is complete. One that the table made
// is a root of its own, handed over like any other; a dropped one leaves
// its frame, index included, to the item it describes.
void finishAttribute(tovraReader *r) noexcept {
    if (r->depth == 0 && state_of(r).root_is_object) {
        r->depth = -1;
        return;
    }
    tovraReadTask &task = r->stack[r->depth];
    task.type = -1;
    task.elements = -1;
    task.obj = nullptr;
    if (r->depth == 0) r->reply = nullptr;
}

// Steps to the next element, reserving its slot where the reader does;
// false when that is out of memory. A completed aggregate is in turn the
// completed item of the frame above it, up to the root.
[[nodiscard]] bool moveToNextTask(tovraReader *r) noexcept {
    while (r->depth > 0) {
        tovraReadTask *cur = &r->stack[r->depth];
        const tovraReadTask *prv = &r->stack[r->depth - 1];
        assert(isAggregate(prv->type));
        if (cur->idx == prv->elements - 1) {
            --r->depth;
            // An attribute is no element of the aggregate around it.
            if (prv->type == TOVRA_REPLY_ATTR) {
                finishAttribute(r);
                return true;
            }
            continue;
        }
        assert(cur->idx < prv->elements);
        stepToNextElement(*cur);
        return !state_of(r).reserves_slots[r->depth] ||
               reserveSlot(static_cast<tovraReply *>(prv->obj), static_cast<std::uint32_t>(cur->idx),
                           static_cast<std::uint32_t>(prv->elements));
    }
    r->depth = -1;
    return true;
}

enum class Progress { item_done, need_more, failed };

[[nodiscard]] Progress failWith(tovraReader *r, const char *message) noexcept {
    setError(r, TOVRA_ERR_PROTOCOL, message);
    return Progress::failed;
}

// A slot of the caller's that makes items: not null, not the default's.
template <class Slot>
[[nodiscard]] bool is_own(Slot slot, Slot default_slot) noexcept {
    return slot != nullptr && slot != default_slot;
}

// The default makeArray and makeAggregate reserve an aggregate's slots as
// its elements arrive, and the default making operations reserve the one
// they fill; a caller's own operation stores at element[idx] as it is, so
// the reader reserves the slot first whenever one of them may run.
[[nodiscard]] bool readerReservesSlots(const tovraReplyObjectFunctions *ops, std::int32_t type) noexcept {
    const tovraReplyObjectFunctions &defaults = defaultFunctions;
    if (type == TOVRA_REPLY_ARRAY ? ops->makeArray != defaults.makeArray
                                  : type == TOVRA_REPLY_ATTR || ops->makeAggregate != defaults.makeAggregate)
        return false;
    return ops->makeString != defaults.makeString || ops->makeInteger != defaults.makeInteger ||
           ops->makeNil != defaults.makeNil || is_own(ops->makeArray, defaults.makeArray) ||
           is_own(ops->makeDouble, defaults.makeDouble) || is_own(ops->makeBool, defaults.makeBool) ||
           is_own(ops->makeAggregate, defaults.makeAggregate) ||
           is_own(ops->makeBigNumber, defaults.makeBigNumber) ||
           is_own(ops->makeVerbatim, defaults.makeVerbatim);
}

// Takes what was made for the frame's item; a null object means out of memory.
[[nodiscard]] Progress finishItem(tovraReader *r, tovraReadTask &task, Made made,
                                  std::int32_t elements) noexcept {
    if (made.obj == nullptr) {
        setErrorOOM(r);
        return Progress::failed;
    }
    ReaderState &state = state_of(r);
    if (r->depth == 0) {
        r->reply = made.obj;
        state.root_is_object = made.is_object;
    } else if (made.is_object && is_detached(r, task)) {
        releaseObject(r, made.obj);
        made = {nullptr, false};
    }
    if (elements > 0) {
        task.elements = elements;
        task.obj = made.obj;
        tovraReadTask *parent = made.is_object ? &task : nullptr;
        ++r->depth;
        // An aggregate object exists only where the table made one.
        state.reserves_slots[r->depth] = made.is_object && readerReservesSlots(r->ops, task.type);
        // A dropped attribute is a token, and nothing under it is made.
        state.dropping[r->depth] =
            state.dropping[r->depth - 1] || (task.type == TOVRA_REPLY_ATTR && !made.is_object);
        setUpFrame(r->stack[r->depth], 0, parent, r->userdata);
    } else if (!moveToNextTask(r)) {
        setErrorOOM(r);
        return Progress::failed;
    }
    return Progress::item_done;
}

// The table that makes the items of the frame being read: none inside a
// dropped attribute.
[[nodiscard]] const tovraReplyObjectFunctions *tableOf(const tovraReader *r) noexcept {
    return state_of(r).dropping[r->depth] ? nullptr : r->ops;
}

using MakeString = void *(*)(const tovraReadTask *, const char *, std::int32_t);

[[nodiscard]] Made makeString(const tovraReplyObjectFunctions *ops, const tovraReadTask &task,
                              std::string_view bytes) noexcept {
    const MakeString slot = ops != nullptr ? ops->makeString : nullptr;
    if (slot == nullptr) return {token(task.type), false};
    return {slot(&task, bytes.data(), static_cast<std::int32_t>(bytes.size())), true};
}

[[nodiscard]] Made makeInteger(const tovraReplyObjectFunctions *ops, const tovraReadTask &task,
                               long long value) noexcept {
    if (ops == nullptr || ops->makeInteger == nullptr) return {token(TOVRA_REPLY_INTEGER), false};
    return {ops->makeInteger(&task, value), true};
}

[[nodiscard]] Made makeNil(const tovraReplyObjectFunctions *ops, const tovraReadTask &task) noexcept {
    if (ops == nullptr || ops->makeNil == nullptr) return {token(TOVRA_REPLY_NIL), false};
    return {ops->makeNil(&task), true};
}

// The nil form of a bulk string or an aggregate: once made, its frame holds
// a nil, so that a root's frame tells its reply's type.
[[nodiscard]] Made makeNilOf(const tovraReplyObjectFunctions *ops, tovraReadTask &task) noexcept {
    const Made made = makeNil(ops, task);
    task.type = TOVRA_REPLY_NIL;
    return made;
}

[[nodiscard]] Made makeArray(const tovraReplyObjectFunctions *ops, const tovraReadTask &task,
                             std::int32_t elements) noexcept {
    if (ops == nullptr || ops->makeArray == nullptr) return {token(TOVRA_REPLY_ARRAY), false};
    return {ops->makeArray(&task, elements), true};
}

// A reply of the newer protocol: a table that lacks its slot can't stand a
// token in for it, since the slot was not there when the table was written.
// False when the reader failed.
template <class Slot, class... Args>
[[nodiscard]] bool makeNewer(tovraReader *r, const tovraReplyObjectFunctions *ops,
                             Slot tovraReplyObjectFunctions::*slot, const tovraReadTask &task, Made &made,
                             Args... args) noexcept {
    if (ops == nullptr) {
        made = {token(task.type), false};
        return true;
    }
    const Slot make = ops->*slot;
    if (make == nullptr) {
        setError(r, TOVRA_ERR_PROTOCOL, not_supported);
        return false;
    }
    made = {make(&task, args...), true};
    return true;
}

// Status, error and integer items: one line.
[[nodiscard]] Progress parseLineItem(tovraReader *r, tovraReadTask &task) noexcept {
    std::string_view line;
    if (!findLine(r, line)) return Progress::need_more;
    r->pos += static_cast<std::uint32_t>(line.size() + 2);
    const tovraReplyObjectFunctions *ops = tableOf(r);
    const Made made = task.type == TOVRA_REPLY_INTEGER ? makeInteger(ops, task, readLongLong(line.data()))
                                                       : makeString(ops, task, line);
    return finishItem(r, task, made, 0);
}

[[nodiscard]] bool is_streamed(std::string_view line) noexcept { return line.size() == 1 && line[0] == '?'; }

// A bulk string is consumed only once its payload has arrived in full, so
// an incomplete one reads its length line again on the next call.
[[nodiscard]] Progress parseBulkItem(tovraReader *r, tovraReadTask &task) noexcept {
    std::string_view line;
    if (!findLine(r, line)) return Progress::need_more;
    const long long length = readLongLong(line.data());
    if (length > largest_count) return failWith(r, bulk_too_long);
    const std::size_t header = line.size() + 2;
    if (length < 0) {
        if (is_streamed(line)) return failWith(r, streamed_reply);
        const Made made = makeNilOf(tableOf(r), task);
        r->pos += static_cast<std::uint32_t>(header);
        return finishItem(r, task, made, 0);
    }
    const std::size_t payload = static_cast<std::size_t>(length);
    const std::string_view bytes = window(r);
    // The header lies in the window; their sum could wrap a 32-bit size_t.
    if (bytes.size() - header < payload + 2) return Progress::need_more;
    const Made made = makeString(tableOf(r), task, {bytes.data() + header, payload});
    r->pos += static_cast<std::uint32_t>(header + payload + 2);
    return finishItem(r, task, made, 0);
}

[[nodiscard]] Progress parseArrayItem(tovraReader *r, tovraReadTask &task) noexcept {
    if (r->depth == deepest_frame) return failWith(r, too_deep);
    std::string_view line;
    if (!findLine(r, line)) return Progress::need_more;
    r->pos += static_cast<std::uint32_t>(line.size() + 2);
    const long long count = readLongLong(line.data());
    if (count > largest_count) return failWith(r, too_many_elements);
    const tovraReplyObjectFunctions *ops = tableOf(r);
    if (count == -1) {
        if (is_streamed(line)) return failWith(r, streamed_reply);
        return finishItem(r, task, makeNilOf(ops, task), 0);
    }
    const auto elements = static_cast<std::int32_t>(count > 0 ? count : 0);
    return finishItem(r, task, makeArray(ops, task, elements), elements);
}

// ---- The items of the newer protocol ---------------------------------------
// Read strictly, unlike the first protocol's numbers: a malformed item is a
// protocol error.

enum class Count { ok, streamed, malformed, too_large };

// A length or an element count: digits, or -1; "?" starts a streamed reply.
[[nodiscard]] Count readCount(std::string_view line, long long &value) noexcept {
    if (is_streamed(line)) return Count::streamed;
    if (line.size() == 2 && line[0] == '-' && line[1] == '1') {
        value = -1;
        return Count::ok;
    }
    if (line.empty()) return Count::malformed;
    long long number = 0;
    bool too_large = false;
    for (const char c : line) {
        if (c < '0' || c > '9') return Count::malformed;
        if (!too_large) {
            number = number * 10 + (c - '0');
            too_large = number > largest_count;
        }
    }
    if (too_large) return Count::too_large;
    value = number;
    return Count::ok;
}

[[nodiscard]] bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A big number: an optional minus, then digits.
[[nodiscard]] bool isBigNumber(std::string_view line) noexcept {
    std::size_t i = line.size() > 0 && line[0] == '-' ? 1 : 0;
    if (i == line.size()) return false;
    for (; i < line.size(); ++i)
        if (!is_digit(line[i])) return false;
    return true;
}

// Significant digits kept of a double's text: past them the digits only
// decide which way to round, which a single nonzero digit in their place
// decides alike (a double's halfway cases have fewer digits than this).
constexpr std::size_t double_digits = 800;

// A double's text: an optional sign, then "inf", "nan", or decimal digits
// with an optional point and exponent. Converted by strtod from digits and
// an exponent alone, so that the program's locale (its decimal point) does
// not come into it.
[[nodiscard]] bool readDouble(std::string_view line, double &value) noexcept {
    std::size_t i = 0;
    const std::size_t n = line.size();
    bool negative = false;
    if (i < n && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
    const std::string_view rest(line.data() + i, n - i);
    if (rest == "inf") {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (rest == "nan") {
        value =
            negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // The number is digits[0, kept) times ten to the power of exponent.
    char text[1 + double_digits + 1 + 1 + 24];
    std::size_t kept = 1;  // text[0] holds the sign
    long long exponent = 0;
    bool any_digit = false;
    bool dropped_nonzero = false;
    const auto take = [&](char digit, bool fraction) {
        any_digit = true;
        if (kept == 1 && digit == '0') {
            if (fraction) --exponent;  // a leading zero
        } else if (kept <= double_digits) {
            text[kept++] = digit;
            if (fraction) --exponent;
        } else {
            if (!fraction) ++exponent;
            dropped_nonzero = dropped_nonzero || digit != '0';
        }
    };
    for (; i < n && is_digit(line[i]); ++i) take(line[i], false);
    if (i < n && line[i] == '.')
        for (++i; i < n && is_digit(line[i]); ++i) take(line[i], true);
    if (!any_digit) return false;
    if (i < n && (line[i] == 'e' || line[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < n && (line[i] == '-' || line[i] == '+')) negative_exponent = line[i++] == '-';
        if (i == n) return false;
        long long written = 0;
        for (; i < n && is_digit(line[i]); ++i) written = std::min(written * 10 + (line[i] - '0'), 1000000LL);
        exponent += negative_exponent ? -written : written;
    }
    if (i != n) return false;
    if (kept == 1) {
        value = negative ? -0.0 : 0.0;
        return true;
    }
    if (dropped_nonzero) {
        text[kept++] = '1';
        --exponent;
    }
    // Far past the range of a double either way.
    exponent = std::clamp(exponent, -100000LL, 100000LL);
    text[0] = negative ? '-' : '+';
    std::snprintf(text + kept, sizeof text - kept, "e%lld", exponent);
    value = std::strtod(text, nullptr);
    return true;
}

// Null, boolean, double and big number items: one line.
[[nodiscard, gnu::noinline]] Progress parseNewerLineItem(tovraReader *r, tovraReadTask &task) noexcept {
    std::string_view line;
    if (!findLine(r, line)) return Progress::need_more;
    const tovraReplyObjectFunctions *ops = tableOf(r);
    const auto size = static_cast<std::int32_t>(line.size());
    Made made{};
    switch (task.type) {
        case TOVRA_REPLY_NIL:
            if (!line.empty()) return failWith(r, bad_null);
            made = makeNil(ops, task);
            break;
        case TOVRA_REPLY_BOOL:
            if (line != "t" && line != "f") return failWith(r, bad_boolean);
            if (!makeNewer(r, ops, &tovraReplyObjectFunctions::makeBool, task, made, line[0] == 't' ? 1 : 0))
                return Progress::failed;
            break;
        case TOVRA_REPLY_DOUBLE: {
            double value = 0;
            if (!readDouble(line, value)) return failWith(r, bad_double);
            if (!makeNewer(r, ops, &tovraReplyObjectFunctions::makeDouble, task, made, value, line.data(),
                           size))
                return Progress::failed;
            break;
        }
        default:
            assert(task.type == TOVRA_REPLY_BIGNUM);
            if (!isBigNumber(line)) return failWith(r, bad_big_number);
            if (!makeNewer(r, ops, &tovraReplyObjectFunctions::makeBigNumber, task, made, line.data(), size))
                return Progress::failed;
            break;
    }
    r->pos += static_cast<std::uint32_t>(line.size() + 2);
    return finishItem(r, task, made, 0);
}

// Verbatim strings and blob errors: a length line and a payload, consumed
// once the payload is complete, as for a bulk string.
[[nodiscard, gnu::noinline]] Progress parseNewerBulkItem(tovraReader *r, tovraReadTask &task) noexcept {
    std::string_view line;
    if (!findLine(r, line)) return Progress::need_more;
    const bool verbatim = task.type == TOVRA_REPLY_VERB;
    const char *const malformed = verbatim ? bad_verbatim : bad_blob_error;
    long long length = 0;
    switch (readCount(line, length)) {
        case Count::streamed: return failWith(r, streamed_reply);
        case Count::too_large: return failWith(r, bulk_too_long);
        case Count::malformed: return failWith(r, malformed);
        case Count::ok: break;
    }
    // A verbatim string starts with its format and a colon.
    if (length < (verbatim ? 4 : 0)) return failWith(r, malformed);
    const std::size_t header = line.size() + 2;
    const auto payload = static_cast<std::size_t>(length);
    const std::string_view bytes = window(r);
    if (bytes.size() - header < payload + 2) return Progress::need_more;
    const char *const text = bytes.data() + header;
    const tovraReplyObjectFunctions *ops = tableOf(r);
    Made made{};
    if (verbatim) {
        if (text[3] != ':') return failWith(r, malformed);
        const char format[4] = {text[0], text[1], text[2], '\0'};
        if (!makeNewer(r, ops, &tovraReplyObjectFunctions::makeVerbatim, task, made,
                       static_cast<const char *>(format), text + 4, static_cast<std::int32_t>(payload - 4)))
            return Progress::failed;
    } else {
        made = makeString(ops, task, {text, payload});
    }
    r->pos += static_cast<std::uint32_t>(header + payload + 2);
    return finishItem(r, task, made, 0);
}

// Maps, sets, attributes and pushes.
[[nodiscard, gnu::noinline]] Progress parseNewerAggregate(tovraReader *r, tovraReadTask &task) noexcept {
    if (r->depth == deepest_frame) return failWith(r, too_deep);
    std::string_view line;
    if (!findLine(r, line)) return Progress::need_more;
    long long count = 0;
    switch (readCount(line, count)) {
        case Count::streamed: return failWith(r, streamed_reply);
        case Count::too_large: return failWith(r, too_many_elements);
        case Count::malformed: return failWith(r, bad_count);
        case Count::ok: break;
    }
    const bool attribute = task.type == TOVRA_REPLY_ATTR;
    const bool paired = attribute || task.type == TOVRA_REPLY_MAP;
    // A nil map, set or push reads like a nil array; a nil attribute means nothing.
    if (count == -1 && attribute) return failWith(r, bad_count);
    if (paired && count > largest_count / 2) return failWith(r, too_many_elements);
    r->pos += static_cast<std::uint32_t>(line.size() + 2);
    const tovraReplyObjectFunctions *ops = tableOf(r);
    if (count == -1) return finishItem(r, task, makeNilOf(ops, task), 0);
    const auto elements = static_cast<std::int32_t>(paired ? count * 2 : count);
    Made made{};
    if (!attribute) {
        if (!makeNewer(r, ops, &tovraReplyObjectFunctions::makeAggregate, task, made, elements))
            return Progress::failed;
        return finishItem(r, task, made, elements);
    }
    // Only a root attribute goes to a table, and only to one that asks for it.
    if (ops == nullptr || ops->makeAttribute == nullptr || r->depth > 0)
        made = {token(TOVRA_REPLY_ATTR), false};
    else
        made = {ops->makeAttribute(&task, elements), true};
    if (elements > 0) return finishItem(r, task, made, elements);
    if (made.obj == nullptr) {
        setErrorOOM(r);
        return Progress::failed;
    }
    if (r->depth == 0) {
        r->reply = made.obj;
        state_of(r).root_is_object = made.is_object;
    }
    finishAttribute(r);
    return Progress::item_done;
}

[[nodiscard]] Progress parseItem(tovraReader *r) noexcept {
    tovraReadTask &task = r->stack[r->depth];
    std::int8_t &kind = state_of(r).kinds[r->depth];
    if (task.type == -1) {
        if (r->pos == r->len) return Progress::need_more;
        const char byte = r->buf[r->pos];
        const std::int32_t kind_of_byte = kindOfByte(byte);
        if (kind_of_byte < 0) {
            if (kind_of_byte == kind_streamed) return failWith(r, streamed_reply);
            setTypeByteError(r, static_cast<unsigned char>(byte));
            return Progress::failed;
        }
        ++r->pos;
        task.type = typeOfKind(kind_of_byte);
        kind = static_cast<std::int8_t>(kind_of_byte);
    }
    switch (kind) {
        case TOVRA_REPLY_STRING: return parseBulkItem(r, task);
        case TOVRA_REPLY_ARRAY: return parseArrayItem(r, task);
        case TOVRA_REPLY_STATUS:
        case TOVRA_REPLY_ERROR:
        case TOVRA_REPLY_INTEGER: return parseLineItem(r, task);
        case TOVRA_REPLY_NIL:
        case TOVRA_REPLY_BOOL:
        case TOVRA_REPLY_DOUBLE:
        case TOVRA_REPLY_BIGNUM: return parseNewerLineItem(r, task);
        case TOVRA_REPLY_VERB:
        case kind_blob_error: return parseNewerBulkItem(r, task);
        default: return parseNewerAggregate(r, task);
    }
}

enum class Simple { taken, not_simple, failed };

// A line of an optional sign and digits alone, as most header lines are:
// its CR (the first CR LF pair of `text`) and its number, in one pass over
// the digits, the same as seekNewline and readLongLong together give.
// False for any other line, and for one not complete: ask those two then.
[[nodiscard, gnu::always_inline]] inline bool scanNumberLine(const char *text, std::size_t available,
                                                             std::size_t &cr, long long &number) noexcept {
    if (available < 2) return false;
    const char *p = text;
    const char *const last = text + available - 1;  // a CR here has no LF after it
    const bool negative = *p == '-';
    p += static_cast<int>(negative || *p == '+');
    std::uint64_t value = 0;
    for (; p < last; ++p) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        if (digit > 9) break;
        value = value * 10 + digit;
    }
    if (p >= last || *p != '\r' || p[1] != '\n') return false;
    cr = static_cast<std::size_t>(p - text);
    number = static_cast<long long>(negative ? 0 - value : value);
    return true;
}

// A whole status, error, integer or bulk string item at the start of the
// window: its type, its line (past the type byte, up to the CR), its
// number (an integer's value, a bulk string's length: negative for nil,
// the payload following the line's CR LF) and the bytes it takes.
struct SimpleItem {
    std::int32_t type;
    const char *line;
    std::size_t cr;
    long long number;
    std::size_t consumed;
};

// False when the item at the start of the window is of another kind, not
// complete or malformed: the general parse then takes it over from the
// type byte, as if this had not run.
// With `short_lines`, lines of more than seven bytes are not simple either
// (see seekShortNewline): the scan then makes no call.
template <bool short_lines = false>
[[nodiscard, gnu::always_inline]] inline bool scanSimpleItem(const tovraReader *r,
                                                             SimpleItem &item) noexcept {
    assert(state_of(r).line_searched == 0);
    if (r->pos == r->len) return false;
    // The first protocol's kinds are their types.
    const std::int32_t type = kindOfByte(r->buf[r->pos]);
    if (!is_line_type(type) && type != TOVRA_REPLY_STRING) return false;
    const char *const start = r->buf + r->pos + 1;
    const std::size_t available = r->len - r->pos - 1;
    std::size_t cr = 0;
    long long number = 0;
    const bool text_line = type == TOVRA_REPLY_STATUS || type == TOVRA_REPLY_ERROR;
    if (text_line || !scanNumberLine(start, available, cr, number)) {
        cr = short_lines ? seekShortNewline(start, available) : seekNewline(start, available);
        if (cr == no_line) return false;
        if (!text_line) number = readLongLong(start);
    }
    std::size_t consumed = 1 + cr + 2;  // the type byte and the line
    if (type == TOVRA_REPLY_STRING) {
        // One test for the common case: a length from 0 to the largest.
        if (static_cast<unsigned long long>(number) > largest_count) {
            // Too long, or a streamed string ("$?"): the general parse refuses it.
            if (number > 0 || (cr == 1 && *start == '?')) return false;
        } else {
            const auto payload = static_cast<std::size_t>(number);
            if (available - (cr + 2) < payload + 2) return false;
            consumed += payload + 2;
        }
    }
    item = {type, start, cr, number, consumed};
    return true;
}

// A simple item (scanSimpleItem) made for `task` without the general steps
// of the frame stack. not_simple as for scanSimpleItem; failed when out of
// memory.
// Inlined into both of its callers, the hottest paths of the reader.
[[nodiscard, gnu::always_inline]] inline Simple takeSimpleItem(tovraReader *r, tovraReadTask &task,
                                                               Made &made) noexcept {
    SimpleItem item;
    if (!scanSimpleItem(r, item)) return Simple::not_simple;
    const std::int32_t type = item.type;
    task.type = type;
    if (type == TOVRA_REPLY_INTEGER)
        made = makeInteger(r->ops, task, item.number);
    else if (type != TOVRA_REPLY_STRING)
        made = makeString(r->ops, task, {item.line, item.cr});
    else if (item.number < 0)
        made = makeNilOf(r->ops, task);
    else
        made = makeString(r->ops, task, {item.line + item.cr + 2, static_cast<std::size_t>(item.number)});
    r->pos += static_cast<std::uint32_t>(item.consumed);
    if (made.obj != nullptr) return Simple::taken;
    setErrorOOM(r);
    return Simple::failed;
}

// The commonest replies, a simple item at the top level. False when the
// general parse must take the reply over.
[[nodiscard]] bool takeSimpleReply(tovraReader *r) noexcept {
    Made made{};
    const Simple result = takeSimpleItem(r, r->stack[0], made);
    if (result == Simple::not_simple) return false;
    if (result == Simple::taken) {
        r->reply = made.obj;
        state_of(r).root_is_object = made.is_object;
        r->depth = -1;
    }
    return true;
}

// Without a table nothing is made: the simple elements whole in the buffer
// are stepped over, and the frame learns only where they end.
void stepOverSimpleElements(tovraReader *r, tovraReadTask &task) noexcept {
    const std::int32_t last = r->stack[r->depth - 1].elements - 1;
    for (std::int32_t idx = task.idx;; ++idx) {
        SimpleItem item;
        if (!scanSimpleItem(r, item)) {
            task.idx = idx;
            return;
        }
        r->pos += static_cast<std::uint32_t>(item.consumed);
        if (idx == last) {
            task.idx = idx;
            task.type = item.type;
            // Nothing is reserved without a table: this cannot fail.
            (void)moveToNextTask(r);
            return;
        }
    }
}

// The commonest aggregate, a list of simple items made by the default table
// (or checked without one):
// its elements are taken one after another while they are whole in the
// buffer. False when out of memory; the general parse goes on from where
// this stops, at an element of another kind or incomplete, or past the
// array.
[[nodiscard]] bool takeSimpleElements(tovraReader *r) noexcept {
    const std::int32_t depth = r->depth;
    tovraReadTask &task = r->stack[depth];
    // Inside a dropped attribute the default table's frames have no
    // parent, and nothing is made there; without a table nothing is made
    // anywhere.
    if (r->ops == &defaultFunctions) {
        if (task.parent == nullptr) return true;
    } else if (r->ops == nullptr) {
        stepOverSimpleElements(r, task);
        return true;
    } else {
        return true;
    }
    const std::int32_t last = r->stack[depth - 1].elements - 1;
    while (r->depth == depth && task.type == -1) {
        Made made{};
        const Simple result = takeSimpleItem(r, task, made);
        if (result == Simple::not_simple) return true;
        if (result == Simple::failed) return false;
        if (task.idx < last) {
            // The default table reserves its own slots.
            stepToNextElement(task);
        } else if (!moveToNextTask(r)) {
            setErrorOOM(r);
            return false;
        }
    }
    return true;
}

// Parses until the reply is complete, more bytes are needed, or an error is
// recorded. Kept out of line so that the common path stays small.
[[gnu::noinline]] void parse(tovraReader *r) noexcept {
    while (r->depth >= 0) {
        if (r->depth > 0 && r->stack[r->depth].type == -1) {
            if (!takeSimpleElements(r)) return;
            if (r->depth < 0) return;
        }
        if (parseItem(r) != Progress::item_done) return;
    }
}

// The buffer's length changed: below which `pos` discardConsumed leaves it
// alone. Its test (a consumed part of at least discard_threshold, and a
// rest of at most discard_threshold or an eighth of the consumed part)
// holds at no lower `pos`; reply_start lies below `pos`, which makes it no
// likelier. A value too low only costs discardConsumed its full test.
void noteLength(tovraReader *r) noexcept {
    const std::uint64_t len = r->len;
    const std::uint64_t short_rest = len > discard_threshold ? len - discard_threshold : 0;
    const std::uint64_t eighth_rest = len * 8 / 9;
    state_of(r).discard_at = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(discard_threshold, std::min(short_rest, eighth_rest)));
}

// Moves the unconsumed bytes to the front once enough have piled up, so
// that a stream of small replies does not move the buffer for each one:
// only when what is moved is short, or short beside what is cut off, so
// that each byte received is moved an eighth of a time at most on average
// (a receive's worth of replies is taken before its tail moves). A reply
// in progress keeps its bytes from its first on (see reply_start).
[[gnu::noinline]] void moveConsumed(tovraReader *r) noexcept {
    ReaderState &state = state_of(r);
    if (r->pos < discard_threshold) return;
    std::uint32_t cut = r->pos;
    if (r->depth >= 0) [[unlikely]] {
        cut = state.reply_start;
        if (cut < discard_threshold) return;
    }
    const std::uint32_t kept = r->len - cut;
    if (kept > discard_threshold && kept > cut / 8) return;
    r->buf = moxrange(r->buf, static_cast<std::int32_t>(cut), -1);
    r->pos -= cut;
    r->len = mox_len(r->buf);
    noteLength(r);
    if (r->depth >= 0) state.reply_start = 0;
}

// Every take ends (or, for a view, starts) with this one comparison.
[[gnu::always_inline]] inline void discardConsumed(tovraReader *r) noexcept {
    if (r->pos >= state_of(r).discard_at) [[unlikely]]
        moveConsumed(r);
}

// Gives back the memory of a large reply once the buffer is empty.
[[nodiscard]] bool replaceEmptiedBuffer(tovraReader *r) noexcept {
    if (r->len != 0 || r->maxspare == 0 || mox_avail(r->buf) <= r->maxspare) return true;
    mox fresh = moxempty();
    if (fresh == nullptr) return false;
    moxfree(r->buf);
    r->buf = fresh;
    r->pos = 0;
    return true;
}

// A reply in progress is dropped, to be read again from its first byte by
// a take of the other kind: the bytes from there on are still in the buffer.
void restartReply(tovraReader *r) noexcept {
    ReaderState &state = state_of(r);
    releaseReply(r, r->reply);
    r->reply = nullptr;
    r->pos = state.reply_start;
    r->depth = -1;
    state.line_searched = 0;
    state.viewing = false;
}

[[nodiscard]] bool isViewAggregate(const tovraReplyView &view) noexcept {
    return view.type == TOVRA_REPLY_ARRAY || view.type == TOVRA_REPLY_MAP || view.type == TOVRA_REPLY_SET ||
           view.type == TOVRA_REPLY_PUSH;
}

void clearView(tovraReplyView &view) noexcept {
    view.len = 0;
    view.str = nullptr;
    view.integer = 0;
    view.dval = 0;
    view.elements = 0;
    std::memset(view.vtype, 0, sizeof view.vtype);
}

// A simple item at the top level as a view, without the frame stack.
// False when the general parse must take the reply over.
template <bool short_lines = false>
[[nodiscard, gnu::always_inline]] inline bool takeSimpleView(tovraReader *r, tovraReplyView &view) noexcept {
    SimpleItem item;
    if (!scanSimpleItem<short_lines>(r, item)) return false;
    std::int32_t type = item.type;
    const char *str = nullptr;
    std::int32_t len = 0;
    long long integer = 0;
    if (type == TOVRA_REPLY_INTEGER) {
        integer = item.number;
    } else if (type != TOVRA_REPLY_STRING) {
        str = item.line;
        len = static_cast<std::int32_t>(item.cr);
    } else if (item.number < 0) {
        type = TOVRA_REPLY_NIL;
    } else {
        str = item.line + item.cr + 2;
        len = static_cast<std::int32_t>(item.number);
    }
    view.type = type;
    view.len = len;
    view.str = str;
    view.integer = integer;
    view.dval = 0;
    view.elements = 0;
    std::memset(view.vtype, 0, sizeof view.vtype);
    r->pos += static_cast<std::uint32_t>(item.consumed);
    view.first = r->buf + r->pos;
    view.end = view.first;
    // No frame was set up: the reader stands between replies, as it stood.
    state_of(r).last_root_type = static_cast<std::int8_t>(type);
    return true;
}

// The line after the type byte at `at`, which the reader accepted with its
// CR LF before `end`.
struct AcceptedLine {
    const char *text;
    std::size_t size;
    [[nodiscard]] const char *after() const noexcept { return text + size + 2; }
};

[[nodiscard]] inline AcceptedLine acceptedLine(const char *at, const char *end) noexcept {
    const char *const text = at + 1;
    return {text, seekNewline(text, static_cast<std::size_t>(end - text))};
}

[[nodiscard]] const char *skipItems(const char *at, const char *end, std::uint64_t count) noexcept;

// The item at `at` among the bytes of a reply the reader accepted, which
// end at `end`, into `view`: the attributes before it skipped, its fields
// filled, view.first past its line (an aggregate's first element) or past
// the whole item. Returns where the item itself begins.
[[gnu::noinline]] const char *decodeAny(const char *at, const char *end, tovraReplyView &view) noexcept {
    for (;;) {
        const std::int32_t kind = kindOfByte(*at);
        const AcceptedLine line = acceptedLine(at, end);
        clearView(view);
        view.end = end;
        view.first = line.after();
        view.type = typeOfKind(kind);
        switch (kind) {
            case TOVRA_REPLY_STATUS:
            case TOVRA_REPLY_ERROR:
            case TOVRA_REPLY_BIGNUM:
                view.str = line.text;
                view.len = static_cast<std::int32_t>(line.size);
                return at;
            case TOVRA_REPLY_INTEGER: view.integer = readLongLong(line.text); return at;
            case TOVRA_REPLY_NIL: return at;
            case TOVRA_REPLY_BOOL: view.integer = line.text[0] == 't' ? 1 : 0; return at;
            case TOVRA_REPLY_DOUBLE:
                view.str = line.text;
                view.len = static_cast<std::int32_t>(line.size);
                (void)readDouble({line.text, line.size}, view.dval);
                return at;
            case TOVRA_REPLY_STRING:
            case TOVRA_REPLY_VERB:
            case kind_blob_error: {
                const long long length = readLongLong(line.text);
                if (length < 0) {
                    view.type = TOVRA_REPLY_NIL;
                    return at;
                }
                const char *text = line.after();
                view.first = text + length + 2;
                std::int32_t size = static_cast<std::int32_t>(length);
                if (kind == TOVRA_REPLY_VERB) {
                    std::memcpy(view.vtype, text, 3);
                    text += 4;
                    size -= 4;
                }
                view.str = text;
                view.len = size;
                return at;
            }
            case TOVRA_REPLY_ATTR:
                // Dropped, as the default table drops it: the item after it takes its place.
                at = skipItems(line.after(), end, 2 * static_cast<std::uint64_t>(readLongLong(line.text)));
                continue;
            default: {
                // Arrays (a negative count other than -1 is an empty one), maps, sets, pushes.
                const long long count = readLongLong(line.text);
                if (count == -1) {
                    view.type = TOVRA_REPLY_NIL;
                } else if (count > 0) {
                    view.elements = static_cast<std::uint32_t>(kind == TOVRA_REPLY_MAP ? 2 * count : count);
                }
                return at;
            }
        }
    }
}

// Past `count` items from `at` on, with everything nested in them.
const char *skipItems(const char *at, const char *end, std::uint64_t count) noexcept {
    while (count > 0) {
        const std::int32_t kind = kindOfByte(*at);
        const AcceptedLine line = acceptedLine(at, end);
        at = line.after();
        switch (kind) {
            case TOVRA_REPLY_STRING:
            case TOVRA_REPLY_VERB:
            case kind_blob_error: {
                const long long length = readLongLong(line.text);
                if (length >= 0) at += length + 2;
                --count;
                break;
            }
            case TOVRA_REPLY_ARRAY:
            case TOVRA_REPLY_MAP:
            case TOVRA_REPLY_SET:
            case TOVRA_REPLY_PUSH:
            case TOVRA_REPLY_ATTR: {
                const long long elements = readLongLong(line.text);
                // An attribute is no item of its own: it comes before one.
                if (kind != TOVRA_REPLY_ATTR) --count;
                if (elements > 0)
                    count += static_cast<std::uint64_t>(elements) *
                             (kind == TOVRA_REPLY_MAP || kind == TOVRA_REPLY_ATTR ? 2 : 1);
                break;
            }
            default: --count; break;
        }
    }
    return at;
}

// The digits of a line the reader accepted, up to its CR LF: its CR and
// their value. False when the line does not start with a digit or holds
// anything else (decodeAny reads it then). The line's CR ends the digits
// before the bytes do.
[[nodiscard, gnu::always_inline]] inline bool readAcceptedDigits(const char *text, std::size_t &cr,
                                                                 long long &number) noexcept {
    const char *p = text;
    auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (digit > 9) return false;
    std::uint64_t value = 0;
    do {
        value = value * 10 + digit;
        digit = static_cast<unsigned>(static_cast<unsigned char>(*++p) - '0');
    } while (digit <= 9);
    if (*p != '\r' || p[1] != '\n') return false;
    cr = static_cast<std::size_t>(p - text);
    number = static_cast<long long>(value);
    return true;
}

// decodeAny, with the commonest elements (bulk strings and integers whose
// lines are digits alone) read inline.
[[nodiscard, gnu::always_inline]] inline const char *decodeItem(const char *at, const char *end,
                                                                tovraReplyView &view) noexcept {
    const std::int32_t kind = kindOfByte(*at);
    std::size_t cr = 0;
    long long number = 0;
    if ((kind != TOVRA_REPLY_STRING && kind != TOVRA_REPLY_INTEGER) ||
        !readAcceptedDigits(at + 1, cr, number))
        return decodeAny(at, end, view);
    const char *const after = at + 1 + cr + 2;
    std::int32_t type = TOVRA_REPLY_INTEGER;
    const char *str = nullptr;
    std::int32_t len = 0;
    long long integer = 0;
    const char *first = after;
    if (kind == TOVRA_REPLY_INTEGER) {
        integer = number;
    } else if (number < 0) {
        // Digits past the range of the type wrap, as readLongLong's do: nil.
        type = TOVRA_REPLY_NIL;
    } else {
        type = TOVRA_REPLY_STRING;
        str = after;
        len = static_cast<std::int32_t>(number);
        first = after + number + 2;
    }
    view.type = type;
    view.len = len;
    view.str = str;
    view.integer = integer;
    view.dval = 0;
    view.elements = 0;
    std::memset(view.vtype, 0, sizeof view.vtype);
    view.first = first;
    view.end = end;
    return at;
}

// A view of a reply in progress, or of one that is not a simple item.
[[gnu::noinline]] int takeGeneralView(tovraReader *r, tovraReplyView *view) noexcept {
    ReaderState &state = state_of(r);
    if (r->depth != -1 && !state.viewing) restartReply(r);
    if (r->depth == -1) {
        // The bytes of the view handed out last go now.
        discardConsumed(r);
        if (r->pos == r->len) return 0;
        if (takeSimpleView(r, *view)) return view->type;
        setUpFrame(r->stack[0], -1, nullptr, r->userdata);
        r->depth = 0;
        state.reply_start = r->pos;
        state.root_is_object = false;
        r->reply = nullptr;
        state.viewing = true;
    }
    // Checked as without a table: nothing is made, every error is the same.
    const tovraReplyObjectFunctions *const ops = r->ops;
    r->ops = nullptr;
    parse(r);
    r->ops = ops;
    if (r->err != 0) return TOVRA_ERR;
    if (r->depth != -1) return 0;
    state.viewing = false;
    r->reply = nullptr;
    const char *const end = r->buf + r->pos;
    const char *const item = decodeItem(r->buf + state.reply_start, end, *view);
    state.view_item = static_cast<std::uint32_t>(item - r->buf);
    state.last_root_type = static_cast<std::int8_t>(view->type);
    return view->type;
}

}  // namespace

int lastRootType(const tovraReader *r) noexcept { return state_of(r).last_root_type; }

bool releaseReply(const tovraReader *r, void *root) noexcept {
    return root != nullptr && state_of(r).root_is_object && releaseObject(r, root);
}

char *receiveRoom(tovraReader *r, std::uint32_t size) noexcept {
    // An empty buffer due for replacement is replaced by a feed.
    if (r->err != 0 || mox_avail(r->buf) < size) return nullptr;
    if (r->len == 0 && r->maxspare != 0 && mox_avail(r->buf) > r->maxspare) return nullptr;
    if (size > mox_max_length - r->len) return nullptr;
    return r->buf + r->len;
}

void commitReceived(tovraReader *r, std::uint32_t count) noexcept {
    mox_extend(r->buf, count);
    r->len = mox_len(r->buf);
    noteLength(r);
}

char *largeViewRoom(tovraReader *r, std::uint32_t least, std::uint32_t &size) noexcept {
    if (r->err != 0 || r->depth != 0 || !state_of(r).viewing || r->stack[0].type != TOVRA_REPLY_STRING)
        return nullptr;
    std::string_view line;
    if (!findLine(r, line)) return nullptr;
    const long long length = readLongLong(line.data());
    if (length < 0 || length > largest_count) return nullptr;
    const std::size_t held = r->len - r->pos - (line.size() + 2);
    const std::size_t total = static_cast<std::size_t>(length) + 2;  // with its CR LF
    if (held >= total || total - held <= least) return nullptr;
    const std::size_t missing = total - held;
    // Out of memory here leaves the buffer as it was: the usual reads then meet it.
    mox grown = moxMakeRoomFor(r->buf, missing);
    if (grown == nullptr) return nullptr;
    r->buf = grown;
    size = static_cast<std::uint32_t>(missing);
    return r->buf + r->len;
}

bool beginDirectBulk(tovraReader *r, std::uint32_t least, DirectBulk &bulk) noexcept {
    if (r->err != 0 || r->depth != 0 || r->stack[0].type != TOVRA_REPLY_STRING) return false;
    if (r->ops == nullptr || r->ops->makeString != defaultFunctions.makeString) return false;
    std::string_view line;
    if (!findLine(r, line)) return false;
    const long long length = readLongLong(line.data());
    if (length < 0 || length > largest_count) return false;
    const std::size_t header = line.size() + 2;
    const std::size_t held = r->len - r->pos - header;
    const std::size_t total = static_cast<std::size_t>(length) + 2;  // with its CR LF
    if (held >= total || total - held <= least) return false;
    tovraReply *reply = createUnfilledString(static_cast<std::uint32_t>(length), 2);
    if (reply == nullptr) return false;
    std::memcpy(reply->str, r->buf + r->pos + header, held);
    const auto copied = static_cast<std::uint32_t>(held);
    bulk = {reply, copied, copied, static_cast<std::uint32_t>(total - held)};
    return true;
}

void advanceDirectBulk(DirectBulk &bulk, std::uint32_t count) noexcept {
    bulk.filled += count;
    bulk.missing -= count;
}

void finishDirectBulk(tovraReader *r, DirectBulk &bulk, void **reply) noexcept {
    // The CR LF is skipped unread, as the general parse skips it.
    bulk.reply->str[bulk.reply->len] = '\0';
    r->buf = moxrange(r->buf, 1, 0);  // start past the end: cut to nothing
    r->pos = 0;
    r->len = 0;
    r->depth = -1;
    ReaderState &state = state_of(r);
    state.line_searched = 0;
    state.root_is_object = true;
    state.last_root_type = TOVRA_REPLY_STRING;
    *reply = bulk.reply;
}

void abandonDirectBulk(tovraReader *r, DirectBulk &bulk) noexcept {
    // Out of memory here is recorded in the reader, beside the context's
    // failure that brought us here.
    (void)tovraReaderFeed(r, bulk.reply->str + bulk.copied, bulk.filled - bulk.copied);
    freeReplyObject(bulk.reply);
    bulk.reply = nullptr;
}

}  // namespace talmoro::detail

using namespace talmoro::detail;

extern "C" {

TALMORO_API tovraReader *tovraReaderCreate(void) noexcept {
    auto *r = static_cast<tovraReader *>(allocate_zeroed(1, sizeof(ReaderState)));
    if (r == nullptr) return nullptr;
    r->buf = moxempty();
    if (r->buf == nullptr) {
        release(r);
        return nullptr;
    }
    r->ops = &defaultFunctions;
    r->maxspare = default_maxspare;
    r->depth = -1;
    return r;
}

TALMORO_API void tovraReaderFree(tovraReader *r) noexcept {
    if (r == nullptr) return;
    releaseReply(r, r->reply);
    moxfree(r->buf);
    release(r);
}

TALMORO_API int tovraReaderFeed(tovraReader *r, const char *buf, uint32_t len) noexcept {
    if (r->err != 0) return TOVRA_ERR;
    if (len == 0 || buf == nullptr) return TOVRA_OK;
    if (!replaceEmptiedBuffer(r)) {
        setErrorOOM(r);
        return TOVRA_ERR;
    }
    // moxcatlen also refuses a length past what the 32-bit counts hold.
    mox grown = moxcatlen(r->buf, buf, len);
    if (grown == nullptr) {
        setErrorOOM(r);
        return TOVRA_ERR;
    }
    r->buf = grown;
    r->len = mox_len(grown);
    noteLength(r);
    return TOVRA_OK;
}

TALMORO_API int tovraReaderGetReply(tovraReader *r, void **reply) noexcept {
    return talmoro::detail::takeReply(r, reply) == TOVRA_ERR ? TOVRA_ERR : TOVRA_OK;
}

TALMORO_API int tovraReaderGetReplyView(tovraReader *r, tovraReplyView *view) noexcept {
    return talmoro::detail::takeView(r, view) == TOVRA_ERR ? TOVRA_ERR : TOVRA_OK;
}

TALMORO_API void tovraReplyViewIterate(const tovraReplyView *aggregate, tovraReplyViewIterator *it) noexcept {
    it->next = aggregate->first;
    it->end = aggregate->end;
    it->left = isViewAggregate(*aggregate) ? aggregate->elements : 0;
    it->skip = 0;
}

TALMORO_API int tovraReplyViewNext(tovraReplyViewIterator *it, tovraReplyView *element) noexcept {
    if (it->left == 0) return 0;
    // The element given before is stepped over only now, and only when it
    // holds elements of its own: a walk that stops early costs nothing more.
    const char *at = it->skip == 0 ? it->next : skipItems(it->next, it->end, it->skip);
    (void)decodeItem(at, it->end, *element);
    --it->left;
    it->next = element->first;
    it->skip = element->elements;
    return 1;
}

TALMORO_API int tovraReplyViewElement(const tovraReplyView *aggregate, size_t index,
                                      tovraReplyView *element) noexcept {
    if (!isViewAggregate(*aggregate) || index >= aggregate->elements) return TOVRA_ERR;
    (void)decodeItem(skipItems(aggregate->first, aggregate->end, index), aggregate->end, *element);
    return TOVRA_OK;
}

}  // extern "C"

namespace talmoro::detail {

int takeReply(tovraReader *r, void **reply) noexcept {
    if (reply != nullptr) *reply = nullptr;
    if (r->err != 0) return TOVRA_ERR;
    if (r->len == 0) return 0;
    // A reply that a take for a view began is read again from its start.
    if (r->depth != -1 && state_of(r).viewing) [[unlikely]]
        restartReply(r);
    if (r->depth != -1) {
        parse(r);
    } else {
        setUpFrame(r->stack[0], -1, nullptr, r->userdata);
        r->depth = 0;
        if (!takeSimpleReply(r)) {
            state_of(r).reply_start = r->pos;
            parse(r);
        }
    }
    if (r->err != 0) return TOVRA_ERR;
    discardConsumed(r);
    if (r->depth == -1) {
        // A reply nobody takes would be lost memory: release it instead.
        const int type = r->stack[0].type;
        void *root = r->reply;
        r->reply = nullptr;
        if (reply == nullptr) {
            releaseReply(r, root);
            return 0;
        }
        *reply = root;
        state_of(r).last_root_type = static_cast<std::int8_t>(type);
        return type;
    }
    return 0;
}

int takeView(tovraReader *r, tovraReplyView *view) noexcept {
    view->type = 0;
    if (r->err != 0) return TOVRA_ERR;
    // No call but the last: the common take needs no registers saved.
    if (r->depth == -1 && r->pos < state_of(r).discard_at && takeSimpleView<true>(r, *view)) [[likely]]
        return view->type;
    return takeGeneralView(r, view);
}

int rebuildViewed(tovraReader *r, void **root) noexcept {
    *root = nullptr;
    ReaderState &state = state_of(r);
    const std::uint32_t end = r->pos;
    // The root item alone: its attributes were dropped, as the default table drops them.
    r->pos = state.view_item;
    setUpFrame(r->stack[0], -1, nullptr, r->userdata);
    r->depth = 0;
    state.reply_start = r->pos;
    // Pushes are aggregates: the general parse, which leaves the simple
    // path inlined in takeReply alone.
    parse(r);
    if (r->err != 0) return TOVRA_ERR;
    assert(r->depth == -1 && r->pos == end);
    r->pos = end;
    *root = r->reply;
    r->reply = nullptr;
    return r->stack[0].type;
}

}  // namespace talmoro::detail
