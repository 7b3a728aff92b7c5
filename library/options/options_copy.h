// Copying an options record into storage of its owner's (a pool, a sentinel
// discovery, a cluster): the strings packed into one block, the time-outs
// by value, a TLS configuration by a reference of the owner's own.
#pragma once

#include <talmoro/talmoro.h>

#include <cstddef>
#include <cstring>

#include "options/options.h"

namespace talmoro::detail {

// The room a text takes in a block with its end; none for null.
[[nodiscard]] inline std::size_t textSize(const char *text) noexcept {
    return text != nullptr ? std::strlen(text) + 1 : 0;
}

// The text copied to `cursor`, which moves past it; null stays null.
[[nodiscard]] inline const char *copyText(const char *text, char *&cursor) noexcept {
    if (text == nullptr) return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    char *copy = cursor;
    std::memcpy(copy, text, size);
    cursor += size;
    return copy;
}

// The room the record's strings take.
[[nodiscard]] inline std::size_t optionTextsSize(const tovraOptions &o) noexcept {
    return textSize(o.host) + textSize(o.unix_path) + textSize(o.user) + textSize(o.password) +
           textSize(o.client_name);
}

// The record's strings copied to `cursor`, its time-outs to the two given
// and pointed at there, and its TLS configuration retained (released with
// releaseOptionsTls).
inline void keepOptions(tovraOptions &o, char *&cursor, struct timeval &connect_timeout,
                        struct timeval &command_timeout) noexcept {
    o.host = copyText(o.host, cursor);
    o.unix_path = copyText(o.unix_path, cursor);
    o.user = copyText(o.user, cursor);
    o.password = copyText(o.password, cursor);
    o.client_name = copyText(o.client_name, cursor);
    if (o.connect_timeout != nullptr) {
        connect_timeout = *o.connect_timeout;
        o.connect_timeout = &connect_timeout;
    }
    if (o.command_timeout != nullptr) {
        command_timeout = *o.command_timeout;
        o.command_timeout = &command_timeout;
    }
    if (o.tls != nullptr) tlsHooksOf(o.tls).retain(o.tls);
}

inline void releaseOptionsTls(const tovraOptions &o) noexcept {
    if (o.tls != nullptr) tlsHooksOf(o.tls).release(o.tls);
}

}  // namespace talmoro::detail
