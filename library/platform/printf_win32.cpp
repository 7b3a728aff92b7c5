// platform::vsnprintf on mingw-w64: the format is walked once, argument by
// argument, to find the fields mingw-w64's printf can't produce, before
// the real call.
// Built for Windows only; elsewhere (an analyser reading every source)
// the file is empty.
#if defined(_WIN32)

#  include "platform/printf.h"

#  include <cerrno>
#  include <climits>
#  include <cstdint>
#  include <cstring>

namespace talmoro::platform {

namespace {

enum class Length { none, hh, h, l, ll, j, z, t, L };

[[nodiscard]] bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits as a count that stops growing past INT_MAX.
[[nodiscard]] long long read_count(const char *&p) noexcept {
    long long count = 0;
    while (is_digit(*p)) {
        if (count <= INT_MAX) count = count * 10 + (*p - '0');
        ++p;
    }
    return count;
}

[[nodiscard]] Length read_length(const char *&p) noexcept {
    switch (*p) {
        case 'h':
            ++p;
            if (*p == 'h') {
                ++p;
                return Length::hh;
            }
            return Length::h;
        case 'l':
            ++p;
            if (*p == 'l') {
                ++p;
                return Length::ll;
            }
            return Length::l;
        case 'j': ++p; return Length::j;
        case 'z': ++p; return Length::z;
        case 't': ++p; return Length::t;
        case 'L': ++p; return Length::L;
        default: return Length::none;
    }
}

// Takes the conversion's argument off the list; false for a conversion
// this walk does not know, whose argument's size it can't tell.
[[nodiscard]] bool skip_argument(char conversion, Length length, va_list &args) noexcept {
    switch (conversion) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (length == Length::ll || length == Length::j)
                (void)va_arg(args, long long);
            else if (length == Length::l)
                (void)va_arg(args, long);
            else if (length == Length::z)
                (void)va_arg(args, std::size_t);
            else if (length == Length::t)
                (void)va_arg(args, std::ptrdiff_t);
            else
                (void)va_arg(args, int);
            return true;
        case 'c': (void)va_arg(args, int); return true;  // a wide one too: promoted
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == Length::L)
                (void)va_arg(args, long double);
            else
                (void)va_arg(args, double);
            return true;
        case 's':
        case 'p':
        case 'n': (void)va_arg(args, void *); return true;
        default: return false;
    }
}

// Whether the format asks for a field mingw-w64's printf can't produce.
[[nodiscard]] bool asks_too_much(const char *format, va_list ap) noexcept {
    va_list args;
    va_copy(args, ap);
    bool too_much = false;
    for (const char *p = format; *p != '\0' && !too_much; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
        long long width = 0;
        if (*p == '*') {
            const int given = va_arg(args, int);
            width = given < 0 ? -static_cast<long long>(given) : given;
            ++p;
        } else {
            width = read_count(p);
        }
        long long precision = 0;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                precision = read_count(p);
            }
        }
        if (*p == '$') break;  // positional arguments: left to printf
        const Length length = read_length(p);
        const char conversion = *p;
        if (conversion == '\0') break;
        const bool integer = std::strchr("diouxX", conversion) != nullptr;
        if (width > INT_MAX || precision > INT_MAX ||
            (integer && (width > integer_field_limit || precision > integer_field_limit)))
            too_much = true;
        else if (!skip_argument(conversion, length, args))
            break;
    }
    va_end(args);
    return too_much;
}

}  // namespace

int vsnprintf(char *out, std::size_t size, const char *format, va_list ap) noexcept {
    if (asks_too_much(format, ap)) {
        errno = EOVERFLOW;
        return -1;
    }
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::vsnprintf(out, size, format, ap);
#  pragma GCC diagnostic pop
}

}  // namespace talmoro::platform

#endif  // _WIN32
