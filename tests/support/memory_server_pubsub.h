// Publish/subscribe for the in-memory server: the channels and patterns
// each client subscribes to, and the frames its commands and PUBLISH send.
// Clients are known by the server's numbers for them. In protocol 2 the
// confirmations and messages are arrays, and a subscribed client may only
// (un)subscribe, PING and QUIT; in protocol 3 they are pushes and it may run
// anything.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace talmoro::testing {

class PubSub {
public:
    // A client's output and the protocol it speaks (2 or 3).
    struct Subscriber {
        std::string *output = nullptr;  // null when the client is gone
        int protocol = 2;
    };
    using OutputOf = std::function<Subscriber(std::uint64_t client)>;

    // Serves a request when it is publish/subscribe's to serve: SUBSCRIBE,
    // UNSUBSCRIBE, PSUBSCRIBE, PUNSUBSCRIBE and PUBLISH always, their shard
    // forms SSUBSCRIBE, SUNSUBSCRIBE and SPUBLISH too, and, while a client
    // of protocol 2 is subscribed, PING (as ["pong", text]) and the refusal
    // of anything but QUIT. The replies go to `out`, in the client's
    // `protocol`, messages to the subscribers' outputs. False when the
    // request is the server's own.
    bool serve(std::uint64_t client, int protocol, std::span<const std::string_view> request,
               std::string &out, const OutputOf &output_of);
    // The client went away: its subscriptions end.
    void forget(std::uint64_t client);

private:
    enum class Kind { channel, pattern, shard };

    struct Client {
        std::set<std::string, std::less<>> channels;
        std::set<std::string, std::less<>> patterns;
        std::set<std::string, std::less<>> shards;
        std::set<std::string, std::less<>> &of(Kind kind) {
            return kind == Kind::channel ? channels : kind == Kind::pattern ? patterns : shards;
        }
        // As the server counts them in confirmations: shard channels apart.
        std::size_t count(Kind kind) const {
            return kind == Kind::shard ? shards.size() : channels.size() + patterns.size();
        }
        bool any() const { return !channels.empty() || !patterns.empty() || !shards.empty(); }
    };

    // "subscribe", "psubscribe", ... as commands and confirmations name them.
    static std::string_view command_of(Kind kind, bool subscribing);
    bool subscribed(std::uint64_t client) const;
    void subscribe(std::uint64_t client, std::span<const std::string_view> names, Kind kind, bool push,
                   std::string &out);
    void unsubscribe(std::uint64_t client, std::span<const std::string_view> names, Kind kind, bool push,
                     std::string &out);
    long long publish(std::string_view channel, std::string_view message, bool shard,
                      const OutputOf &output_of);

    std::map<std::uint64_t, Client> clients_;
};

// Glob-style matching as the server's patterns use it: * any run, ? any
// byte, [abc] [^a] [a-z] classes, \x the byte x.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace talmoro::testing
