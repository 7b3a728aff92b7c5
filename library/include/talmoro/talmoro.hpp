/** \file
 * The C++ interface: a header-only layer over the C API of
 * <talmoro/talmoro.h>, compiled in the user's program (C++20).
 *
 * Nothing of it crosses the library's boundary: the library itself stays
 * C. This header includes every part.
 *
 * \code
 * auto conn = talmoro::connection::connect("127.0.0.1", 6379, {.command_timeout = 2s});
 * conn.command("SET", "greeting", "hello", "EX", 60);           // typed arguments
 * std::optional<std::string> value = conn.command<std::optional<std::string>>("GET", "greeting");
 * conn.format("SET %s %b", key, data, size);                    // checked at compile time
 *
 * talmoro::pipeline p(conn);
 * p.add("INCR", "counter");
 * p.add("GET", "greeting");
 * auto [count, text] = p.execute<long long, std::string>();     // one write, replies in order
 * \endcode
 *
 * The parts, one header each under talmoro/cpp/:
 * - error.hpp: talmoro::errc and talmoro::category(); the exceptions
 *   talmoro::system_error and talmoro::server_error; talmoro::error_info.
 *   Every operation throws or, given a trailing std::error_code &, sets it
 *   instead; given a trailing talmoro::error_info &, it also gets the
 *   exception's message and the server's text.
 * - arguments.hpp: what a command argument may be: text, bytes, integers,
 *   floating-point values, pairs, and ranges of those.
 * - format_string.hpp: format strings of the C formatter checked against
 *   their arguments at compile time.
 * - reply.hpp: talmoro::reply (owns a reply tree) and talmoro::reply_view
 *   (a node of one), with checked accessors, for the replies of both
 *   protocols (maps, sets, doubles, booleans, big numbers, verbatim
 *   strings and pushes of protocol 3; a map's pairs()).
 * - convert.hpp: reply.as<T>() for std::string, std::string_view (tied to
 *   the reply; also verbatim strings, big numbers and doubles as text),
 *   integers (range-checked), double and float (from doubles, integer
 *   replies and strings holding a number), bool (booleans, integer 0 or 1,
 *   the status OK), std::optional<T> (nil is nullopt), std::vector<T>
 *   (arrays, sets, pushes), std::map and std::unordered_map (maps and
 *   field/value arrays), std::set and std::unordered_set (sets and
 *   arrays), std::pair and std::tuple (arrays of that size), reply_view.
 * - connection.hpp: talmoro::connection: connecting, commands,
 *   transactions, hello() and the push handler of protocol 3, the
 *   client-side cache.
 * - options.hpp: talmoro::connect_options and its URLs (tls_url.hpp, apart:
 *   tovras:// URLs, needs the TLS library).
 * - pipeline.hpp: talmoro::pipeline.
 * - cluster.hpp: talmoro::cluster and talmoro::cluster_pipeline.
 * - reader.hpp, encode.hpp: the reader and the formatter on their own.
 */

/** \namespace talmoro
 * The C++ interface: connections, pipelines, the cluster client, replies
 * and their typed values, over the C API.
 *
 * The classes that own a C object (a tovraContext, tovraClusterContext,
 * tovraReader, or tovraReply tree) give it through native_handle() for the
 * C API. Every operation that can fail throws (talmoro::system_error,
 * talmoro::server_error; std::bad_alloc when memory runs out) or, given a
 * trailing std::error_code &, sets it instead, or given a trailing
 * talmoro::error_info &, fills it with the code and the exception's texts.
 * <talmoro/talmoro.hpp> includes it all; <talmoro/asio.hpp> adds
 * talmoro::async_connection. */
#ifndef TALMORO_TALMORO_HPP
#define TALMORO_TALMORO_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#  error "the talmoro C++ interface needs C++20 (compile with -std=c++20 or later)"
#endif

#include <talmoro/talmoro.h>

#include <talmoro/cpp/arguments.hpp>
#include <talmoro/cpp/cluster.hpp>
#include <talmoro/cpp/connection.hpp>
#include <talmoro/cpp/convert.hpp>
#include <talmoro/cpp/encode.hpp>
#include <talmoro/cpp/error.hpp>
#include <talmoro/cpp/format_string.hpp>
#include <talmoro/cpp/pipeline.hpp>
#include <talmoro/cpp/pool.hpp>
#include <talmoro/cpp/reader.hpp>
#include <talmoro/cpp/reply.hpp>
#include <talmoro/cpp/sentinel.hpp>
#include <talmoro/cpp/wire_view.hpp>

#endif
