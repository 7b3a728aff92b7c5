// The cluster mode of the in-memory server: a node that owns some of the
// 16384 hash slots and knows which node owns the others.
//
// Before the server's own commands, it answers CLUSTER SLOTS, CLUSTER
// KEYSLOT, COMMAND (the key positions and the readonly, write and
// movablekeys flags of every command the server has), COMMAND GETKEYS,
// COMMAND COUNT, ASKING, READONLY, READWRITE, and the multi-key MGET and
// MSET; for a command whose keys lie in a slot it does not own it answers
// "MOVED <slot> <host>:<port>", for keys in different slots CROSSSLOT.
//
// A node the layout names a replica of a primary owns no slots; CLUSTER
// SLOTS lists it after its primary. It serves a read-only command of its
// primary's slots to a client that sent READONLY (until READWRITE), and
// answers MOVED to every other command with keys, writes always. No data
// is copied from the primary: each node keeps what was written on it.
//
// Test-only commands change the layout while it serves:
//   CLUSTER SETSLOT <slot> NODE <host:port>       the slot now belongs there
//   CLUSTER SETSLOT <slot> MIGRATING <host:port>  keys of the slot that are
//       gone from here get "ASK <slot> <host:port>" (some gone: TRYAGAIN)
//   CLUSTER SETSLOT <slot> IMPORTING <host:port>  serves the slot's keys to
//       a client that sent ASKING just before
//   CLUSTER SETSLOT <slot> STABLE                 neither of the two
//   CLUSTER TESTTRYAGAIN <n>   the next n commands with keys get TRYAGAIN
//   CLUSTER TESTLOCAL <command> <arg> ...  runs one of the server's own
//       commands on this node whatever its role and the slots of its keys
//       (so that a replica can be given data its primary has not)
// and COUNTKEYS <numkeys> <key> ... (how many of the keys exist) is a
// command whose key positions move, for COMMAND GETKEYS.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talmoro::testing {

struct NodeAddress {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const NodeAddress &) const = default;
};

// The first and last slot of a range, both included.
struct SlotRange {
    int first;
    int last;
};

struct NodeLayout {
    NodeAddress address;
    std::vector<SlotRange> ranges;
    std::vector<NodeAddress> replicas{};  // in the order CLUSTER SLOTS lists them
};

// "first-last@host:port,..." (a range per entry, a node in as many entries
// as it has ranges) into the layout; nullopt when malformed.
std::optional<std::vector<NodeLayout>> parse_layout(std::string_view text);

// CRC16/XMODEM and the slot of a key, computed here on their own (bit by
// bit) so that the library's tables, and the server's, are checked against
// them.
std::uint16_t fixture_crc16(std::string_view bytes);
int fixture_key_slot(std::string_view key);

class ClusterMode {
public:
    // The server's data, as the cluster mode reaches it.
    struct Store {
        std::function<bool(std::string_view key)> contains;
        // Runs one of the server's own commands, its reply appended to `out`.
        std::function<void(std::span<const std::string_view> request, std::string &out)> execute;
    };

    // This node's address and the slots of every node, this one included.
    // Callable while the server runs (the fixture learns ports after binding).
    void configure(NodeAddress self, const std::vector<NodeLayout> &nodes);

    // Redirects answered so far, for tests that tell routing from correcting,
    // and what tells which node served a request.
    struct Counts {
        long moved = 0;
        long ask = 0;
        long try_again = 0;
        long requests = 0;       // every request the cluster mode saw
        long readonly = 0;       // READONLY requests
        long replica_reads = 0;  // commands served as a replica of the slot's primary
    };
    Counts counts();

    // Answers the request when the cluster mode does (its reply appended to
    // `out`); false when the server is to run it.
    bool serve(std::uint64_t client, std::span<const std::string_view> request, std::string &out,
               const Store &store);

private:
    struct Node {
        NodeAddress address;
    };
    using Args = std::span<const std::string_view>;

    int node_index(const NodeAddress &address);  // added when new
    std::string address_text(int node) const;
    bool serve_cluster(Args args, std::string &out, const Store &store);
    bool serve_setslot(Args args, std::string &out);
    void serve_command(Args args, std::string &out) const;
    void append_slots(std::string &out) const;
    bool check_keys(bool asking, bool read_only, Args request, std::string &out, const Store &store);

    std::mutex mutex_;  // configure() comes from another thread than serve()
    std::vector<Node> nodes_;
    std::vector<int> primary_of_;  // per node: the primary it replicates, or -1
    int self_ = -1;
    std::vector<int> owner_ = std::vector<int>(16384, -1);
    std::vector<int> migrating_to_ = std::vector<int>(16384, -1);
    std::vector<int> importing_from_ = std::vector<int>(16384, -1);
    std::set<std::uint64_t> asking_;
    std::set<std::uint64_t> read_only_;  // the clients that sent READONLY
    long long tryagain_left_ = 0;
    Counts counts_;
};

}  // namespace talmoro::testing
