#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/os_error.h"
#include "sorvaline/cli.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/entries.h"
#include "sorvaline/sync/account_sync.h"
#include "sorvaline/text.h"

namespace sorvaline {
namespace {

// A password line is short; anything longer is not one.
constexpr std::size_t kMaxLine = 64 * 1024;

// A sync folds the log into the image once the log is past this length and
// a third of it or more holds records written over since. A log of live
// records costs a clean reopen nothing (the store's side index finds them
// in place) and folding it would write every record a second time, which a
// first sync would pay in full; frames written over only take room, and a
// log left for the desktop program's periodic check could grow without end
// while only this program runs.
constexpr std::uint64_t kFoldLogBytes = std::uint64_t{8} << 20;

bool worth_folding(std::uint64_t log_bytes, std::uint64_t live_bytes) {
  return log_bytes > kFoldLogBytes && log_bytes / 3 * 2 >= live_bytes;
}

// A failed checkpoint loses nothing: the log still holds every write.
void fold_large_log(atrest::AtRest& store, Io& io) {
  const std::uint64_t log = store.wal_len();
  if (!worth_folding(log, store.stats().hot_bytes)) return;
  const auto t0 = std::chrono::steady_clock::now();
  if (auto st = store.checkpoint(); !st)
    io.err << "store checkpoint failed (the log keeps every write): " << st.error().display() << "\n";
  if (io.getenv("TC_SYNC_TRACE"))
    io.err << "TRACE checkpoint of a " << log << "-byte log took "
           << sync::short_duration(std::chrono::steady_clock::now() - t0) << "\n";
}

core::Result<std::string> read_stdin_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(base::os_error_text(errno));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
    if (line.size() > kMaxLine) return core::fail("the line is longer than 65536 bytes");
  }
  return line;
}

core::Result<std::string> read_password(Io& io) {
  auto line = io.read_line();
  if (!line) return core::fail("reading the password from stdin failed: " + line.error());
  return strip_line_end(std::move(*line));
}

}  // namespace

Io process_io() {
  return Io{std::cout, std::cerr, read_stdin_line, [](const char* n) { return std::getenv(n); }};
}

int discover_cmd(const Args& args, Io& io) {
  auto password = read_password(io);
  if (!password) {
    io.err << password.error() << "\n";
    return kExitBadInput;
  }
  auto answer = discover_answer(*args.discover, *password);
  if (!answer) {
    io.err << answer.error() << "\n";
    return kExitFailed;
  }
  io.out << *answer << "\n";
  io.out.flush();
  return kExitOk;
}

int sync_cmd(atrest::AtRest& store, const Args& args, const std::string& store_path,
             const std::string& password, Io& io) {
  SyncRequest req;
  req.keep = args.limit;
  req.verify = !args.insecure;
  if (!args.account) {
    req.host = args.host;
    req.port = args.port;
    req.user = args.user;
    req.secret = password;
  } else {
    auto acct = sync::lookup_account(store, *args.account);
    if (!acct) {
      io.err << "no account " << text::debug_quote(*args.account) << " in " << store_path
             << " \xe2\x80\x94 add one in the app: mail \xe2\x86\x92 \xe2\x9a\x99 mail accounts\n";
      return kExitBadInput;
    }
    io.err << "account " << acct->name << " \xe2\x80\x94 " << acct->host << ":" << acct->port
           << " as " << acct->user << "\n";
    req.account_id = acct->id;
    req.host = acct->host;
    req.port = acct->port;
    req.user = acct->user;
    req.xoauth2 = acct->auth == "xoauth2";
    req.secret = req.xoauth2 ? acct->token : acct->pass;
  }
  auto outcome = run_account_sync(store, req, [&](const std::string& line) {
    io.out << line << "\n";
    io.out.flush();
  });
  if (!outcome) {
    io.err << "sync failed: " << outcome.error() << "\n";
    return kExitFailed;
  }
  for (const auto& note : outcome->notes) io.err << note << "\n";
  fold_large_log(store, io);
  // A folder that did not sync fails the run; the line still counts what
  // did (the failed folders' records stay as they were).
  const std::uint64_t failed = outcome->failed.size();
  io.out << outcome->folders - std::min(failed, outcome->folders) << " folder(s), " << outcome->stored
         << " message(s) stored; sealed store holds " << store.keys().size() << " record(s)";
  if (failed) {
    io.out << "; " << failed << " folder(s) failed:";
    for (std::size_t i = 0; i < outcome->failed.size(); ++i) io.out << (i ? ", " : " ") << outcome->failed[i];
  }
  io.out << "\n";
  io.out.flush();
  return failed ? kExitFailed : kExitOk;
}

int main(std::span<const std::string> words, Io& io) {
  auto parsed = parse_args(words);
  if (!parsed) {
    io.err << "unknown argument: " << parsed.error() << "\n";
    return kExitBadInput;
  }
  const Args& args = *parsed;
  if (args.help) {
    io.out << usage_text();
    io.out.flush();
    return kExitOk;
  }
  // An empty store path would open (and create) a store in the current folder.
  if (args.store_given && args.store.empty()) {
    io.err << "--store needs the path of a store image\n";
    return kExitBadInput;
  }
  const Mode mode = choose_mode(args);
  if (mode == Mode::discover) return discover_cmd(args, io);

  auto key = key_from_env(io.getenv("SORVALINE_KEY_HEX"));
  if (!key) {
    io.err << key.error() << "\n";
    return kExitBadInput;
  }

  // Asked before the store is opened, so its lock is not held while the
  // user types; --pass stays for scripts but shows in the process list.
  std::string password = args.pass;
  if (mode == Mode::sync && !args.account && !args.pass_given) {
    auto line = read_password(io);
    if (!line) {
      io.err << line.error() << "\n";
      return kExitBadInput;
    }
    password = std::move(*line);
  }

  std::string path = args.store;
  if (!args.store_given) {
    auto def = default_store_path(io.getenv);
    if (!def) {
      io.err << "open store: " << def.error() << "\n";
      return kExitNoStore;
    }
    if (auto st = ensure_private_dir(*def); !st) {
      io.err << "open store: " << st.error() << "\n";
      return kExitNoStore;
    }
    path = *def;
  }

  auto opened = open_store(path, *key);
  if (auto* failure = std::get_if<OpenFailure>(&opened)) {
    io.err << failure->message << "\n";
    return failure->status;
  }
  auto& store = std::get<atrest::AtRest>(opened);
  switch (mode) {
    case Mode::list: return list_cmd(store, io.out);
    case Mode::dump: return dump_cmd(store, *args.dump, io);
    case Mode::sync: return sync_cmd(store, args, path, password, io);
    case Mode::discover: break;
  }
  return kExitOk;
}

}  // namespace sorvaline
