// Account set-up from an address: finding the engine program, running its
// discovery (the password on its standard input, never on its command
// line), reading its one-line JSON answer, and the account it describes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/records.h"
#include "mailsync/state.h"

namespace mailsync {

struct EngineSmtp {
  std::string host;
  std::uint16_t port = 0;
  std::string mode;
  std::string how;  // "named", "answered" or "guessed"; empty from an older engine
};

struct EngineDiscovery {
  bool ok = false;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string user, source;
  std::vector<std::string> log;
  std::optional<EngineSmtp> smtp;
};

// The running program's own path (empty when it cannot be read).
std::string own_program();

// SORVALINE, then {data_dir}/sorvaline.path, then the engine of the
// program's own build (`sorvaline` beside `program`, then where the build
// tree puts it), then "sorvaline" on PATH: the first that names a regular
// file.
std::optional<std::string> mail_engine_binary(const std::string& data_dir, const std::string& program = own_program());

// One answer line: keys exact, others ignored; a repeated key, a wrong
// type, a port over 65535 or anything but white space after it fails.
core::Result<EngineDiscovery> parse_discovery(std::string_view line);

// The answer among the engine's output, else its error output's failure.
core::Result<EngineDiscovery> read_engine_output(std::string_view out, std::string_view err);

core::Result<EngineDiscovery> run_engine_discover(const std::string& engine, const std::string& address,
                                                  const std::string& password, std::chrono::milliseconds limit);

mail::Account account_from_discovery(const EngineDiscovery& d, const std::string& address,
                                     const std::string& password, const std::string& name);

// The failure text of a discovery whose engine found nothing: a refused
// password said first and plainly, then the steps tried, a provider's
// advice and, for an untrusted certificate, what can be done.
std::string discovery_failure(const std::string& address, const std::vector<std::string>& log);

// Sign-in advice for three large providers, by the address's domain.
std::optional<std::string> provider_hint(std::string_view address);

// What a discovery for `address` ends with: the account or the failure.
LookupResult discover_account(const std::optional<std::string>& engine, const std::string& address,
                              const std::string& password, const std::string& name);

// Stores a discovery's outcome when the slot still waits for `address`.
void deliver_lookup(State& st, const std::string& address, LookupResult result);

}  // namespace mailsync
