// Builds a format and its values from the input, encodes it, and checks
// the request against an independent model: the arguments the format must
// produce (numbers through the C library's printf), parsed back out of the
// request, and the argument-vector form of the same command. The format
// is encoded three times: parsed and kept (the first use), from the kept
// parse, and walked afresh; all three must agree byte for byte, and the
// append form's refusals too, into a buffer with spare room (written in
// place) and one without. Each input's format lies in a fresh buffer,
// often at an address an earlier input's format had, with other bytes.
//
// The values are passed in one fixed order of types, repeated; the
// generated format uses the conversions in that same order, so every
// conversion reads an argument of the type it expects.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <talmoro/mox.h>
#include <talmoro/talmoro.h>

#include "format.h"
#include "mox_internal.h"

namespace {

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ == size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    template <class T>
    T value() {
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char &b : bytes) b = byte();
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    std::string bytes(std::size_t limit) {
        std::string out;
        for (std::size_t n = byte() % (limit + 1); n > 0 && !empty(); --n) {
            out.push_back(static_cast<char>(byte()));
        }
        return out;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

enum class Kind { text, bytes, int_value, long_value, long_long_value, double_value };
constexpr Kind kind_cycle[] = {Kind::text,       Kind::bytes,           Kind::int_value,
                               Kind::long_value, Kind::long_long_value, Kind::double_value};
constexpr std::size_t rounds = 3;
constexpr std::size_t slots = rounds * std::size(kind_cycle);

struct Values {
    std::string text[rounds];
    std::string bytes[rounds];
    int int_value[rounds] = {};
    long long_value[rounds] = {};
    long long long_long_value[rounds] = {};
    double double_value[rounds] = {};
};

// The C library's text of one specification, which the model generates.
std::string printf_text(const char *spec, ...) {
    va_list ap;
    va_start(ap, spec);
    va_list measure;
    va_copy(measure, ap);
#if defined(__clang__)
#  pragma clang diagnostic push
#  pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    const int length = std::vsnprintf(nullptr, 0, spec, measure);
    va_end(measure);
    std::string text(length < 0 ? 0 : static_cast<std::size_t>(length) + 1, '\0');
    if (length >= 0) std::vsnprintf(text.data(), text.size(), spec, ap);
#if defined(__clang__)
#  pragma clang diagnostic pop
#endif
    va_end(ap);
    if (length < 0) std::abort();  // generated specifications are always printable
    text.pop_back();
    return text;
}

// A printf specification for the kind: flags in the accepted order, a
// width and a precision of at most two significant digits behind leading
// zeros (so the text may run past 13 characters), and a conversion.
std::string number_spec(Input &in, Kind kind) {
    std::string spec = "%";
    const std::uint8_t flags = in.byte();
    for (std::size_t i = 0; i < 5; ++i) {
        if ((flags >> i) & 1) spec += "#0- +"[i];
    }
    const std::uint8_t shape = in.byte();
    if (shape & 1) {
        spec.append(in.byte() % 10, '0');
        spec += std::to_string(1 + in.byte() % 40);
    }
    if (shape & 2) {
        spec += '.';
        spec.append(in.byte() % 4, '0');
        if (shape & 4) spec += std::to_string(in.byte() % 30);
    }
    static const char *const short_modifiers[] = {"", "h", "hh"};
    switch (kind) {
        case Kind::double_value: spec += "eEfFgGaA"[in.byte() % 8]; return spec;
        case Kind::long_value: spec += "l"; break;
        case Kind::long_long_value: spec += "ll"; break;
        default: spec += short_modifiers[in.byte() % 3]; break;
    }
    spec += "diouxX"[in.byte() % 6];
    return spec;
}

// Specifications that must make the call fail, with the rest of the format.
constexpr const char *malformed[] = {"%5s", "%-s",   "%c",  "%p", "%n",  "%lf", "%Lf", "%+-d",
                                     "%*d", "%hhhd", "%zu", "%l", "%-5", "%.",  "% s", "%#"};

struct Model {
    std::string format;
    std::vector<std::string> args;
    bool present = false;
    bool fails = false;

    std::string &current() {
        if (!present) args.emplace_back();
        present = true;
        return args.back();
    }
    void separate() {
        format += ' ';
        present = false;
    }
};

void add_conversion(Input &in, Model &m, Values &v, std::size_t slot) {
    const Kind kind = kind_cycle[slot % std::size(kind_cycle)];
    const std::size_t round = slot / std::size(kind_cycle);
    switch (kind) {
        case Kind::text:
            v.text[round] = in.bytes(12);
            m.format += "%s";
            m.current() += v.text[round].c_str();  // up to the first zero byte
            return;
        case Kind::bytes:
            v.bytes[round] = in.bytes(12);
            m.format += "%b";
            m.current() += v.bytes[round];
            return;
        default: break;
    }
    const std::string spec = number_spec(in, kind);
    m.format += spec;
    std::string &arg = m.current();
    if (spec.size() > 13) m.fails = true;
    switch (kind) {
        case Kind::int_value:
            v.int_value[round] = in.value<int>();
            if (!m.fails) arg += printf_text(spec.c_str(), v.int_value[round]);
            break;
        case Kind::long_value:
            v.long_value[round] = in.value<long>();
            if (!m.fails) arg += printf_text(spec.c_str(), v.long_value[round]);
            break;
        case Kind::long_long_value:
            v.long_long_value[round] = in.value<long long>();
            if (!m.fails) arg += printf_text(spec.c_str(), v.long_long_value[round]);
            break;
        default:
            v.double_value[round] = in.value<double>();
            if (!m.fails) arg += printf_text(spec.c_str(), v.double_value[round]);
            break;
    }
}

// Reads "<marker><decimal>\r\n" at pos: digits without sign or leading zero.
bool read_line(std::string_view r, std::size_t &pos, char marker, std::size_t &value) {
    if (pos >= r.size() || r[pos] != marker) return false;
    const std::size_t start = ++pos;
    value = 0;
    while (pos < r.size() && r[pos] >= '0' && r[pos] <= '9') {
        value = value * 10 + static_cast<std::size_t>(r[pos++] - '0');
        if (value > r.size()) return false;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || (digits > 1 && r[start] == '0')) return false;
    if (r.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    return true;
}

// The arguments of a request, or a crash when it is not exactly one
// well-formed request of `length` bytes followed by a zero byte.
std::vector<std::string> parse_request(const char *request, int length) {
    if (request == nullptr || length < 4 || request[length] != '\0') std::abort();
    const std::string_view r(request, static_cast<std::size_t>(length));
    std::size_t pos = 0;
    std::size_t count = 0;
    if (!read_line(r, pos, '*', count)) std::abort();
    std::vector<std::string> args;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t size = 0;
        if (!read_line(r, pos, '$', size) || size > r.size() - pos) std::abort();
        args.emplace_back(r.substr(pos, size));
        pos += size;
        if (r.substr(pos, 2) != "\r\n") std::abort();
        pos += 2;
    }
    if (pos != r.size()) std::abort();
    return args;
}

void check_argv_form(const std::vector<std::string> &args, std::string_view expected) {
    std::vector<const char *> argv;
    std::vector<std::size_t> lengths;
    for (const std::string &arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    char *request = nullptr;
    const int length =
        tovraFormatCommandArgv(&request, static_cast<int>(args.size()), argv.data(), lengths.data());
    if (length < 0 || std::string_view(request, static_cast<std::size_t>(length)) != expected ||
        request[length] != '\0') {
        std::abort();
    }
    std::free(request);
    // Appended, into a buffer with room and one without. The text made
    // piece by piece: GCC 12 takes a literal plus a temporary for an
    // overlapping copy in 32-bit optimised builds.
    std::string prefixed = "q";
    prefixed += expected;
    for (const std::size_t spare : {std::size_t{0}, std::size_t{4096}}) {
        mox out = talmoro::detail::moxMakeRoomFor(moxnew("q"), spare);
        if (out == nullptr ||
            talmoro::detail::appendFormattedCommandArgv(&out, static_cast<int>(args.size()), argv.data(),
                                                        lengths.data()) !=
                talmoro::detail::FormatResult::ok ||
            std::string_view(out, moxlength(out)) != prefixed)
            std::abort();
        moxfree(out);
    }
}

// Calls the formatter with every value, in the order the format takes them.
template <class Call>
int with_values(const Values &v, Call call) {
    return call(v.text[0].c_str(), v.bytes[0].data(), v.bytes[0].size(), v.int_value[0], v.long_value[0],
                v.long_long_value[0], v.double_value[0], v.text[1].c_str(), v.bytes[1].data(),
                v.bytes[1].size(), v.int_value[1], v.long_value[1], v.long_long_value[1], v.double_value[1],
                v.text[2].c_str(), v.bytes[2].data(), v.bytes[2].size(), v.int_value[2], v.long_value[2],
                v.long_long_value[2], v.double_value[2]);
}

int walked(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int length = talmoro::detail::formatCommandWalked(target, format, ap);
    va_end(ap);
    return length;
}

struct Appended {
    talmoro::detail::FormatResult result;
    talmoro::detail::FormatRefusal refusal;
    std::string bytes;
};

// Appends to a buffer with `spare` bytes of room, which a parsed format is
// written into directly when it suffices.
Appended append(bool walk, std::size_t spare, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    mox out = talmoro::detail::moxMakeRoomFor(moxnew("queued"), spare);
    if (out == nullptr) std::abort();
    talmoro::detail::FormatRefusal refusal{talmoro::detail::FormatRefusal::Reason::null_format, 0};
    const auto result = walk ? talmoro::detail::appendFormattedCommandWalked(&out, format, ap, &refusal)
                             : talmoro::detail::appendFormattedCommand(&out, format, ap, &refusal);
    va_end(ap);
    Appended a{result, refusal, std::string(out, moxlength(out))};
    // A failure leaves the buffer as it was, its NUL included.
    if (result != talmoro::detail::FormatResult::ok && std::strlen(out) != moxlength(out)) std::abort();
    moxfree(out);
    return a;
}

// The kept parse and the walk give what the first, parsing call gave; the
// append form refuses alike, with the same reason at the same offset.
void check_other_encodings(const char *format, const Values &v, int length, const char *request) {
    const auto same = [&](int other_length, char *other) {
        const bool equal =
            other_length == length &&
            (length < 0 ? other == nullptr
                        : other != nullptr && request != nullptr &&
                              std::memcmp(other, request, static_cast<std::size_t>(length) + 1) == 0);
        std::free(other);
        if (!equal) std::abort();
    };
    char *kept = nullptr;
    const int kept_length =
        with_values(v, [&](auto... values) { return tovraFormatCommand(&kept, format, values...); });
    same(kept_length, kept);
    char *walk = nullptr;
    const int walk_length = with_values(v, [&](auto... values) { return walked(&walk, format, values...); });
    same(walk_length, walk);

    for (const std::size_t spare : {std::size_t{0}, std::size_t{4096}}) {
        Appended parsed{}, walked_form{};
        with_values(v, [&](auto... values) {
            parsed = append(false, spare, format, values...);
            return 0;
        });
        with_values(v, [&](auto... values) {
            walked_form = append(true, spare, format, values...);
            return 0;
        });
        if (parsed.result != walked_form.result || parsed.bytes != walked_form.bytes) std::abort();
        if (parsed.result == talmoro::detail::FormatResult::refused &&
            (parsed.refusal.reason != walked_form.refusal.reason ||
             parsed.refusal.offset != walked_form.refusal.offset))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    Model m;
    Values v;
    std::size_t slot = 0;
    while (!in.empty() && !m.fails && m.format.size() < 512) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0: m.separate(); break;
            case 1:
                if (slot < slots) add_conversion(in, m, v, slot++);
                break;
            case 2:
                m.format += "%%";
                m.current() += '%';
                break;
            case 3:
                if (op < 16) {
                    m.format += malformed[in.byte() % std::size(malformed)];
                    m.fails = true;
                }
                break;
            default: {
                // Any byte but the two that have a meaning, and the zero.
                const char c = static_cast<char>(in.byte());
                if (c == ' ') {
                    m.separate();
                } else if (c != '%' && c != '\0') {
                    m.format += c;
                    m.current() += c;
                }
                break;
            }
        }
    }
    if (!m.fails && size % 7 == 0) {
        // A '%' that ends the format is an ordinary character.
        m.format += '%';
        m.current() += '%';
    }

    // What the target held before: a failure must clear it.
    char stale = '\0';
    char *request = &stale;
    const int length = with_values(
        v, [&](auto... values) { return tovraFormatCommand(&request, m.format.c_str(), values...); });
    check_other_encodings(m.format.c_str(), v, length, request);
    if (m.fails) {
        if (length != -1 || request != nullptr) std::abort();
        return 0;
    }
    if (parse_request(request, length) != m.args) std::abort();
    check_argv_form(m.args, std::string_view(request, static_cast<std::size_t>(length)));
    std::free(request);
    return 0;
}
