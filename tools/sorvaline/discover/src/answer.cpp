/*
 * Runs discovery for a password read from one stream and writes the answer as one line of JSON to
 * another. A discovery that finds nothing still gives exit status 0; the caller learns of it from
 * "ok" and the log.
 */
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "core/json.h"
#include "sorvaline/discover/discover.h"

namespace sorvaline::discover {

std::string to_json(const Output& out) {
  // The sorted-key object gives the ascending key order of the answer.
  nlohmann::json j;
  j["ok"] = out.found.has_value();
  j["log"] = out.log;
  // Without a result the key is left out, not set to null.
  if (out.smtp) {
    j["smtp"] = {{"host", out.smtp->host}, {"how", out.smtp->how}, {"mode", out.smtp->mode}, {"port", out.smtp->port}};
  }
  if (out.found) {
    j["host"] = out.found->host;
    j["port"] = out.found->port;
    j["tls"] = out.found->tls;
    j["user"] = out.found->user;
    j["source"] = out.found->source;
  }
  // Server texts may hold invalid UTF-8; it is replaced, never a failure.
  return core::compact_json(j);
}

int run_discover_mode(std::string_view address, std::FILE* in, std::FILE* out, std::FILE* err,
                      const Options& opt) {
  std::string line;
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) {
        std::fprintf(err, "reading the password from stdin failed: %s\n", base::os_error_text(errno).c_str());
        return 2;
      }
      // Input that ends without a newline still counts as a full line, even an empty one.
      break;
    }
    if (c == '\n') break;
    line += static_cast<char>(c);
    // A line of 65536 bytes passes; one byte more is refused, which bounds the memory used.
    if (line.size() > (1u << 16)) {
      std::fprintf(err, "reading the password from stdin failed: the line is too long\n");
      return 2;
    }
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::string answer = to_json(discover(address, line, opt));
  std::fprintf(out, "%s\n", answer.c_str());
  // Pushes the answer out at once, so a reader on a pipe need not wait for the process to exit.
  std::fflush(out);
  return 0;
}

}  // namespace sorvaline::discover
