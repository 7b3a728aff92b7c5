/** \file
 * C++ interface: the formatter on its own.
 *
 * Included by <talmoro/talmoro.hpp>; see there for the overview. */
#ifndef TALMORO_CPP_ENCODE_HPP
#define TALMORO_CPP_ENCODE_HPP

#include <talmoro/cpp/arguments.hpp>
#include <talmoro/cpp/error.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace talmoro {

/// The request bytes of one command made of the arguments, encoded by the
/// C formatter (tovraFormatCommandArgv). Needs no connection; never blocks.
/// \tparam Args the arguments' types, each a command_argument, and
///              optionally a trailing std::error_code & or
///              talmoro::error_info &.
/// \param args the command's arguments, as connection::command takes them
///             (at least one); a trailing std::error_code & selects the
///             non-throwing form, which clears it or sets it to what the
///             throwing form would throw; a trailing talmoro::error_info &
///             gets the exception's message too.
/// \return the request, ready to send; an empty string on failure in the
///         non-throwing form.
/// \throws talmoro::system_error errc::invalid_argument for a bad argument
///         (a null C string, no argument), errc::out_of_memory when the
///         encoding fails (no memory, or a request past 2^31 - 1 bytes).
template <class... Args>
std::string encode(Args &&...args) {
    return detail::split_error_code(
        [](detail::error_sink out, const auto &...values) {
            static_assert((command_argument<decltype(values)> && ...),
                          "every argument must be a command_argument");
            detail::argument_list<std::remove_cvref_t<decltype(values)>...> list(values...);
            detail::failure f;
            char *request = nullptr;
            int length = -1;
            if (list.check(f)) {
                length = tovraFormatCommandArgv(&request, list.count(), list.pointers(), list.lengths());
                if (length < 0) f.set(errc::out_of_memory, "the request could not be encoded");
            }
            if (f) {
                detail::report(f, out);
                return std::string();
            }
            // The formatter's block is released with free, as its contract says.
            const std::unique_ptr<char, decltype(&std::free)> owned(request, &std::free);
            return std::string(request, static_cast<std::size_t>(length));
        },
        std::forward<Args>(args)...);
}

}  // namespace talmoro

#endif
