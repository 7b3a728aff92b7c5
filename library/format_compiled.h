// A format parsed once, for the shape nearly every format has: arguments
// that are literal text, or literal text around one conversion. All that
// does not depend on the values (the header line, the literal arguments
// with their length lines, the text around each conversion and the line
// ends) is written out when the format is parsed, so that encoding takes
// the values, writes one length line per converted argument and copies
// the rest. A format of any other shape (two conversions in one argument,
// a conversion printed by the C library) is walked at every call, as is a
// long one. format_cache.h keeps the parses per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talmoro::detail {

// The longest format parsed, its NUL included: formats at call sites are short.
inline constexpr std::size_t compiled_format_length = 64;
// The most converted arguments, and the most bytes written out, a parse holds.
inline constexpr std::size_t compiled_slot_capacity = 12;
inline constexpr std::size_t compiled_template_capacity = 192;
// Bytes after the template's end, so that any run of it can be read as a
// whole number of words.
inline constexpr std::size_t compiled_template_padding = 16;

enum class SlotKind : std::uint8_t {
    text,     // %s
    bytes,    // %b
    decimal,  // %d or %i without flags, width, precision or modifier
    integer,  // any other integer conversion without flags, width or precision
    refused,  // an unsupported conversion: the format is refused when the walk reaches it
};

// One argument with a conversion, and the literal arguments after it.
struct FormatSlot {
    SlotKind kind;
    std::uint8_t type;            // of an integer conversion: the argument type it takes
    std::uint8_t modifier;        // of an integer conversion: h or hh
    char conversion;              // of an integer conversion: its character
    std::uint8_t offset;          // of the conversion's '%' in the format
    std::uint8_t literal_length;  // the argument's bytes around the conversion
    std::uint8_t prefix_begin;    // in the template: the bytes before the conversion,
    std::uint8_t prefix_length;
    std::uint8_t after_begin;   // then those after it, the line's end and the
    std::uint8_t after_length;  // literal arguments up to the next slot
    std::uint16_t before;       // the sizes of the literal arguments since the last slot
};

struct CompiledFormat {
    bool walked;  // of another shape: the format is walked at every call
    std::uint8_t argument_count;
    std::uint8_t slot_count;
    std::uint8_t head_length;   // template bytes before the first slot: header, literal arguments
    std::uint16_t after_slots;  // the sizes of the literal arguments after the last slot
    FormatSlot slots[compiled_slot_capacity];
    char bytes[compiled_template_capacity + compiled_template_padding];  // the template
};

}  // namespace talmoro::detail
