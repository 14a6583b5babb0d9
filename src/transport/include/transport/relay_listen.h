// The relay client's listening side: it keeps this program reachable at
// its relays for as long as it runs. Each cycle publishes the signed
// handle binding at every relay of the list, then registers the handle at
// the home relay (the first of the list), answers the relay's challenge
// with a signature over it, and listens on that connection:
// circuit offers are served each on a circuit thread (the ordinary server
// session inside the relay connection), mailbox deliveries are opened,
// handed to the program and acknowledged, one at a time. When the
// listening connection ends the cycle waits and starts over.
//
// Threads: RelayClient owns the cycle's thread and the circuit threads (at
// most max_circuits at once; an offer over that is dropped and logged).
// stop() shuts their sockets down and joins them by its deadline. The
// callbacks run on those threads and take their own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/net/pool.h"
#include "transport/serve.h"
#include "transport/ws.h"

namespace transport {

// One stored mailbox message: its record's coordinate and what is to run
// once the store is logged (the agent), if anything.
struct StoredMail {
  std::string coord;
  std::function<void()> then;
  bool again = false;  // it was held already: acknowledged again, not stored
};
// Stores one opened mailbox message (the sender as the relay reports it,
// the opened text, the envelope's SHA-256 in hex, by which a hand-over of
// the same envelope is known again), or says why it was not.
using MailboxStore = std::function<core::Result<StoredMail>(const std::string& from, const std::string& text,
                                                            const std::string& envelope)>;

struct RelayClientConfig {
  std::string reach;                // the relay address text as configured
  std::vector<std::string> relays;  // reach split at ",", trimmed, empty parts dropped
  std::string handle;
  std::vector<Key32> allow;  // empty: any client whose hello verifies
  ServeConfig serve;         // identity and session factory of circuit sessions
  MailboxStore store_mail;
  LogSink log = log_to_stderr;
  std::chrono::milliseconds retry{2000};           // between cycles
  std::chrono::milliseconds circuit_handshake{10000};  // a circuit's whole handshake
  std::size_t max_circuits = 64;
};

// The first relay of the list, else the reach text itself.
std::string home_relay(const RelayClientConfig& cfg);

// Registration payload: n, the handle, the public key, the signature over
// the registration statement. Fails for a handle over 255 bytes.
core::Result<Bytes> registration_payload(const std::string& handle, const Ed25519Key& identity);
// The answer to the relay's challenge (kind 29): the signature over the
// registration proof statement. Fails for a challenge that is not 32 bytes.
core::Result<Bytes> registration_proof(const std::string& handle, const Ed25519Key& identity, ByteView challenge);
// The binding published at one relay: "reach" names the home relay at
// every relay but the home one.
std::string binding_payload(const std::string& handle, const Ed25519Key& identity, std::uint64_t ts,
                            const std::optional<std::string>& reach);

struct Offer {
  std::string caller;  // UTF-8, invalid bytes replaced
  std::uint32_t session = 0;
};
// A circuit offer, or nothing when it is too short for its parts.
std::optional<Offer> parse_offer(ByteView payload);

// One mailbox delivery (relay frame kind 11): opened, stored, handed on
// and acknowledged on `w`. Only a failed acknowledgement is an error;
// every other failure is logged and the envelope stays at the relay.
core::Status take_delivery(ByteView payload, const RelayClientConfig& cfg, Writer& w);

// Publishes the binding at one relay; the error is logged by the caller.
core::Status publish_binding(const std::string& relay, const RelayClientConfig& cfg, std::stop_token stop);

// Registers at the home relay and listens until the connection ends (its
// reason) or stop is requested. Offers go to `on_offer`.
core::Status register_and_listen(const std::string& home, const RelayClientConfig& cfg, std::stop_token stop,
                                 const std::function<void(const Offer&)>& on_offer);

// Serves one circuit: joins the session at the relay and runs the server
// half of a peer session inside it.
core::Status join_and_serve(const std::string& reach, std::uint32_t session, const RelayClientConfig& cfg,
                            std::stop_token stop);

class RelayClient {
 public:
  // Starts the cycles on a thread of their own.
  static core::Result<std::unique_ptr<RelayClient>> start(RelayClientConfig cfg);
  ~RelayClient();
  // Ends the cycle and every circuit; true when all were joined in time.
  bool stop(core::net::Deadline d);

 private:
  explicit RelayClient(RelayClientConfig cfg);
  std::shared_ptr<const RelayClientConfig> cfg_;
  core::net::WorkerPool loop_{1};
  std::shared_ptr<core::net::WorkerPool> circuits_;
};

}  // namespace transport
