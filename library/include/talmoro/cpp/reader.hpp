/** \file
 * C++ interface: the reply reader on its own.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_READER_HPP
#define TALMORO_CPP_READER_HPP

#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/reply.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace talmoro {

/// A streaming reply parser, independent of any connection: the owner of a
/// C reader (tovraReaderCreate / tovraReaderFree). Feed it bytes in any
/// slices, take complete replies as they appear. Move-only; nothing in it
/// blocks. An error (errc::protocol for bytes that break the grammar,
/// errc::out_of_memory) is final, as in the C API.
class reader {
public:
    /// A new reader. Throws talmoro::system_error (errc::out_of_memory)
    /// when it can't be allocated.
    reader() : reader(detail::error_sink()) {}
    /// As reader(), setting ec instead of throwing.
    /// \param ec cleared, or set to errc::out_of_memory; the reader's every
    ///           operation then fails with errc::out_of_memory.
    explicit reader(std::error_code &ec) : reader(detail::error_sink(ec)) {}
    /// As reader(), filling info instead of throwing.
    /// \param info cleared, or set to errc::out_of_memory and its message,
    ///             as for reader(std::error_code &).
    explicit reader(error_info &info) : reader(detail::error_sink(info)) {}
    /// Takes over another reader, with the bytes and replies it holds.
    /// \param other the reader taken over; every operation on it fails
    ///              with errc::out_of_memory afterwards.
    reader(reader &&other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
    /// Releases the reader held before, then takes over other's.
    /// \param other the reader taken over, as for the move constructor.
    /// \return `*this`.
    reader &operator=(reader &&other) noexcept {
        if (this != &other) {
            tovraReaderFree(reader_);
            reader_ = std::exchange(other.reader_, nullptr);
        }
        return *this;
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
    /// Releases the C reader, with the replies not taken yet.
    ~reader() { tovraReaderFree(reader_); }

    /// The C reader, for calls of the C API.
    /// \return the reader, still owned here (never release it); null when
    ///         none could be made, or after a move.
    tovraReader *native_handle() const noexcept { return reader_; }

    /// Appends bytes to what was received so far. Never blocks.
    /// \param bytes the bytes, copied; any length, none included.
    /// \throws talmoro::system_error with the reader's code and message:
    ///         errc::out_of_memory, or the final error of an earlier call.
    void feed(std::span<const char> bytes) { feed_with(bytes, detail::error_sink()); }
    /// As feed(bytes), setting ec instead of throwing.
    /// \param bytes the bytes, copied.
    /// \param ec    cleared, or set to what feed(bytes) would throw.
    void feed(std::span<const char> bytes, std::error_code &ec) { feed_with(bytes, detail::error_sink(ec)); }
    /// As feed(bytes), filling info instead of throwing.
    /// \param bytes the bytes, copied.
    /// \param info  cleared, or set to the code and the reader's message
    ///              that feed(bytes) would throw.
    void feed(std::span<const char> bytes, error_info &info) { feed_with(bytes, detail::error_sink(info)); }
    /// Refused: a character array would be fed with its terminating zero
    /// byte. Pass a std::string_view (or a span of the bytes meant).
    template <std::size_t N>
    void feed(const char (&)[N]) = delete;

    /// The next complete reply. Never blocks.
    /// \return the reply, owned by the caller; nullopt when the bytes so far
    ///         hold no complete one.
    /// \throws talmoro::system_error errc::protocol when the bytes break the
    ///         grammar, errc::out_of_memory; either is final.
    std::optional<reply> next() { return next_with(detail::error_sink()); }
    /// As next(), setting ec instead of throwing.
    /// \param ec cleared, or set to what next() would throw.
    /// \return the reply; nullopt when there is none yet or on failure.
    std::optional<reply> next(std::error_code &ec) { return next_with(detail::error_sink(ec)); }
    /// As next(), filling info instead of throwing.
    /// \param info cleared, or set to the code and the reader's message
    ///             that next() would throw.
    /// \return the reply; nullopt when there is none yet or on failure.
    std::optional<reply> next(error_info &info) { return next_with(detail::error_sink(info)); }

private:
    explicit reader(detail::error_sink out) : reader_(tovraReaderCreate()) {
        out.clear();
        if (reader_ == nullptr) detail::report(out_of_memory(), out);
    }

    static detail::failure out_of_memory() {
        detail::failure f;
        f.set(errc::out_of_memory, "Out of memory");
        return f;
    }
    detail::failure reader_failure() const {
        if (reader_ == nullptr) return out_of_memory();
        detail::failure f;
        f.set(static_cast<errc>(reader_->err), reader_->errmsg);
        return f;
    }

    void feed_with(std::span<const char> bytes, detail::error_sink out) {
        out.clear();
        if (reader_ == nullptr) return detail::report(out_of_memory(), out);
        // The C reader takes 32-bit lengths.
        constexpr std::size_t slice = UINT32_MAX;
        do {
            const std::size_t length = std::min(bytes.size(), slice);
            if (tovraReaderFeed(reader_, bytes.data(), static_cast<std::uint32_t>(length)) != TOVRA_OK)
                return detail::report(reader_failure(), out);
            bytes = bytes.subspan(length);
        } while (!bytes.empty());
    }

    std::optional<reply> next_with(detail::error_sink out) {
        out.clear();
        void *root = nullptr;
        if (reader_ == nullptr || tovraReaderGetReply(reader_, &root) != TOVRA_OK) {
            detail::report(reader_failure(), out);
            return std::nullopt;
        }
        if (root == nullptr) return std::nullopt;
        return reply(static_cast<tovraReply *>(root));
    }

    tovraReader *reader_ = nullptr;
};

}  // namespace talmoro

#endif
