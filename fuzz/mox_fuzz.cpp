// Properties of the mox utilities on arbitrary bytes:
//  - an argument line splits back a representation into the bytes it was
//    made of (hexadecimal escapes come back as x and two digits);
//  - any line splits without a crash, and a null result means an empty or
//    all-white-space line (count 0) or a refusal (count -1);
//  - splitting at a separator gives elements that joined with it give back
//    the text, one more than there are separators.
// The first input byte chooses the separator length (1 to 4), the next bytes
// are the separator and the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <talmoro/mox.h>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace {

std::string_view view_of(const char *s) { return {s, moxlength(s)}; }

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The bytes that a representation gives back unchanged.
bool round_trips(unsigned char c) {
    return (c >= 0x20 && c <= 0x7e) || c == '\n' || c == '\r' || c == '\t' || c == '\a' || c == '\b';
}

void check_repr_splits_back(std::string_view bytes) {
    mox empty = moxempty();
    FUZZ_CHECK(empty != nullptr);
    mox repr = moxcatrepr(empty, bytes.data(), bytes.size());
    FUZZ_CHECK(repr != nullptr);
    std::string expected;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (round_trips(byte)) {
            expected.push_back(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "x%02x", byte);
            expected += escape;
        }
    }
    int argc = 0;
    mox *args = moxsplitargs(repr, &argc);
    FUZZ_CHECK(args != nullptr && argc == 1);
    FUZZ_CHECK(view_of(args[0]) == expected);
    moxfreesplitres(args, argc);
    moxfree(repr);
}

void check_any_line_splits(std::string_view bytes) {
    const std::string line(bytes);  // c_str() ends the line at the first zero byte
    int argc = 42;
    mox *args = moxsplitargs(line.c_str(), &argc);
    if (args == nullptr) {
        FUZZ_CHECK(argc == 0 || argc == -1);
        if (argc == 0) {
            for (const char *p = line.c_str(); *p != '\0'; ++p)
                FUZZ_CHECK(is_space(static_cast<unsigned char>(*p)));
        }
        return;
    }
    FUZZ_CHECK(argc > 0);
    for (int i = 0; i < argc; ++i) FUZZ_CHECK(args[i][moxlength(args[i])] == '\0');
    moxfreesplitres(args, argc);
}

void check_split_at_separator(std::string_view input) {
    if (input.empty()) return;
    const std::size_t seplen = 1 + static_cast<unsigned char>(input[0]) % 4;
    if (input.size() < 1 + seplen) return;
    const std::string_view sep = input.substr(1, seplen);
    const std::string_view text = input.substr(1 + seplen);

    int count = -1;
    mox *elements = moxsplitlen(text.data(), static_cast<int>(text.size()), sep.data(),
                                static_cast<int>(sep.size()), &count);
    FUZZ_CHECK(elements != nullptr);
    if (text.empty()) {
        FUZZ_CHECK(count == 0);
    } else {
        int separators = 0;
        for (std::size_t at = text.find(sep); at != text.npos; at = text.find(sep, at + sep.size()))
            ++separators;
        FUZZ_CHECK(count == separators + 1);
        std::string joined;
        for (int i = 0; i < count; ++i) {
            const std::string_view element = view_of(elements[i]);
            FUZZ_CHECK(element.find(sep) == element.npos);
            if (i != 0) joined += sep;
            joined += element;
        }
        FUZZ_CHECK(joined == text);
    }
    moxfreesplitres(elements, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    check_repr_splits_back(input);
    check_any_line_splits(input);
    check_split_at_separator(input);
    return 0;
}
