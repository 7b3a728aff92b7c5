// The pool's per-thread failure texts, in one thread slot of the process
// whose value is the thread's record, given back when the thread ends.
#include "pool/failures.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/printf.h"
#include "platform/threads.h"

namespace talmoro::detail {

namespace {

struct FailureText {
    bool used;
    const tovraPool *pool;
    char text[128];
};

struct ThreadFailures {
    FailureText texts[kept_pool_failures];
    int next;  // the entry that gives way next
};

constinit platform::ThreadSlot failures_slot;

constexpr const char *out_of_memory = "Out of memory";

// The value of a thread whose record could not be allocated: its texts all
// read "Out of memory" until a record can be made.
constinit char unkept_marker = 0;
void *const unkept = &unkept_marker;

// The record comes from the heap directly, not through the allocation
// seam: a test counting the library's blocks counts those of its objects,
// not a thread's first failure.
void TALMORO_THREAD_END_CALL give_back(void *record) noexcept {
    if (record != unkept) std::free(record);
}

// The calling thread's slot value: its record, `unkept`, or null.
[[nodiscard]] void *thread_value() noexcept {
    return failures_slot.make(give_back) ? failures_slot.get() : nullptr;
}

// The calling thread's record, made when it has none; null when none can be.
[[nodiscard]] ThreadFailures *made_record() noexcept {
    void *value = thread_value();
    if (value != nullptr && value != unkept) return static_cast<ThreadFailures *>(value);
    auto *record = static_cast<ThreadFailures *>(std::calloc(1, sizeof(ThreadFailures)));
    if (record != nullptr && failures_slot.set(record)) return record;
    std::free(record);
    (void)failures_slot.set(unkept);
    return nullptr;
}

[[nodiscard]] FailureText *find(ThreadFailures &record, const tovraPool *pool) noexcept {
    for (FailureText &entry : record.texts)
        if (entry.used && entry.pool == pool) return &entry;
    return nullptr;
}

// The thread that ends the process (or unloads the library) gives its
// record back here: its end calls nothing of the library any more.
[[gnu::destructor]] void close_failures() noexcept {
    if (void *value = failures_slot.get(); value != nullptr && failures_slot.set(nullptr)) give_back(value);
    failures_slot.release();
}

}  // namespace

void recordPoolFailure(const tovraPool *pool, const char *format, ...) noexcept {
    ThreadFailures *record = made_record();
    if (record == nullptr) return;
    FailureText *entry = find(*record, pool);
    if (entry == nullptr) {
        entry = &record->texts[record->next];
        record->next = (record->next + 1) % kept_pool_failures;
        entry->used = true;
        entry->pool = pool;
    }
    va_list ap;
    va_start(ap, format);
    const int written = platform::vsnprintf(entry->text, sizeof entry->text, format, ap);
    va_end(ap);
    if (written < 0) std::strcpy(entry->text, "Unknown failure");
}

const char *poolFailure(const tovraPool *pool) noexcept {
    void *value = thread_value();
    if (value == nullptr) return "";
    if (value == unkept) return out_of_memory;
    const FailureText *entry = find(*static_cast<ThreadFailures *>(value), pool);
    return entry != nullptr ? entry->text : "";
}

void forgetPoolFailure(const tovraPool *pool) noexcept {
    void *value = thread_value();
    if (value == nullptr || value == unkept) return;
    if (FailureText *entry = find(*static_cast<ThreadFailures *>(value), pool); entry != nullptr)
        entry->used = false;
}

}  // namespace talmoro::detail
