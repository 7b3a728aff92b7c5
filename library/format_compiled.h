// A format parsed once: the pieces each argument of its command is made
// of, in the order the walk of the format takes them, so that a format
// used again is encoded from its parse without reading its grammar again.
// Only short formats are parsed this way (format_cache.h keeps them per
// thread); every other one is walked at each call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talmoro::detail {

// The longest format kept, its NUL included: formats at call sites are short.
inline constexpr std::size_t compiled_format_length = 64;
// The most pieces and arguments a kept parse holds; a format with more is walked.
inline constexpr std::size_t compiled_piece_capacity = 16;
inline constexpr std::size_t compiled_argument_capacity = 12;

enum class PieceKind : std::uint8_t {
    literal,  // bytes of the format itself
    text,     // %s
    bytes,    // %b
    decimal,  // %d or %i without flags, width, precision or modifier
    integer,  // any other integer conversion without flags, width or precision
    printed,  // a conversion the C library prints (flags, width, precision, floating)
    refused,  // an unsupported conversion: the format is refused when the walk reaches it
};

struct FormatPiece {
    PieceKind kind;
    std::uint8_t type;      // of an integer or printed conversion: the argument type it takes
    std::uint8_t modifier;  // of an integer conversion: h or hh
    char conversion;        // of an integer conversion: its character
    std::uint16_t offset;   // in the format: a literal's first byte, a conversion's '%'
    std::uint16_t length;   // a literal's bytes, a printed conversion's specification
};

struct CompiledFormat {
    std::uint8_t piece_count;
    std::uint8_t argument_count;
    bool printed;    // some piece is printed by the C library
    bool too_large;  // more pieces or arguments than a parse holds: the format is walked
    // One past the last piece of each argument; an argument that ends
    // with a refused piece is the last.
    std::uint8_t argument_ends[compiled_argument_capacity];
    // The bytes of each argument that come from the format itself.
    std::uint16_t literal_lengths[compiled_argument_capacity];
    FormatPiece pieces[compiled_piece_capacity];
};

}  // namespace talmoro::detail
