// Reading autoconfig documents and dig output: plain text searches, as
// these documents are simple and often not quite well-formed XML.
#include <cctype>

#include "core/util.h"
#include "sorvaline/discover/discover.h"
#include "sorvaline/send/text.h"
#include "base/ascii.h"
#include "base/decimal.h"

namespace sorvaline::discover {
namespace {

using base::ascii_lower;

bool is_space(char c) { return base::in_set(c, base::kAsciiSpace); }

std::optional<uint16_t> parse_u16(std::string_view s) { return base::parse_decimal<uint16_t>(s); }

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to replace must not be empty, as that would match at every
// position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Both views point into the searched document and are valid only as long as it is.
struct Element {
  std::string_view tag, body;
  size_t end;  // just after the closing text
};

// The next <name ...>...</name> from `from`; nothing when the opening text
// is missing; an error reason when it is malformed.
core::Result<std::optional<Element>> next_element(std::string_view doc, size_t from,
                                                  std::string_view name, bool strict) {
  // The opening text has no '>', so attributes may follow. For `<s type="imap">x</s>` and the name
  // "s", tag is ` type="imap"` and body is "x".
  std::string open = "<" + std::string(name);
  std::string close = "</" + std::string(name) + ">";
  size_t start = doc.find(open, from);
  if (start == std::string_view::npos) return std::optional<Element>();
  size_t tag_start = start + open.size();
  size_t gt = doc.find('>', tag_start);
  if (gt == std::string_view::npos) {
    // Strict callers get a reason for a broken element. For the others it looks like the end of
    // the list, so a damaged outgoing server does not spoil a usable incoming one.
    if (strict) return core::fail("malformed " + std::string(name) + " element");
    return std::optional<Element>();
  }
  size_t end = doc.find(close, gt + 1);
  if (end == std::string_view::npos) {
    if (strict) return core::fail("unterminated " + std::string(name) + " element");
    return std::optional<Element>();
  }
  return std::optional<Element>(
      Element{doc.substr(tag_start, gt - tag_start), doc.substr(gt + 1, end - gt - 1), end + close.size()});
}

// Matches the attribute literally, in either kind of quotes; case matters, and spaces around '='
// prevent a match.
bool has_type(std::string_view tag, std::string_view type) {
  std::string dq = "type=\"" + std::string(type) + "\"";
  std::string sq = "type='" + std::string(type) + "'";
  return tag.find(dq) != std::string_view::npos || tag.find(sq) != std::string_view::npos;
}

std::optional<Outgoing> outgoing_of(std::string_view body) {
  auto host = tag_value(body, "hostname");
  if (!host) return std::nullopt;
  Outgoing o;
  o.host = *host;
  std::string st = ascii_lower(tag_value(body, "socketType").value_or(""));
  if (st == "starttls") o.mode = "starttls";
  else if (st == "none" || st == "plain") o.mode = "none";
  else o.mode = "ssl";
  auto port = parse_u16(tag_value(body, "port").value_or(""));
  // An absent or unreadable port falls back by mode: 587 for STARTTLS, 465 for TLS.
  o.port = port ? *port : (o.mode == "starttls" ? 587 : 465);
  return o;
}

// The first usable "smtp" entry wins at once, wherever it stands. A "submission" entry is only
// remembered, the first one, and returned if no such entry follows: submission a, submission b,
// smtp c gives c, and without c gives a.
std::optional<Outgoing> find_outgoing(std::string_view doc) {
  std::optional<Outgoing> submission;
  size_t pos = 0;
  for (;;) {
    auto el = next_element(doc, pos, "outgoingServer", false);
    if (!el || !el->has_value()) break;
    const Element& e = **el;
    pos = e.end;
    bool smtp = has_type(e.tag, "smtp");
    bool sub = !smtp && has_type(e.tag, "submission");
    if (!smtp && !sub) continue;
    auto o = outgoing_of(e.body);
    // An entry without a hostname is passed over, not taken as the end of the search.
    if (!o) continue;
    if (smtp) return o;
    if (!submission) submission = std::move(o);
  }
  return submission;
}

}  // namespace

// Finds the first element whose opening tag has no attributes and reads up to the next "</". A
// blank value counts as missing, so callers apply their defaults to both alike; "<port> 993
// </port>" gives "993".
std::optional<std::string> tag_value(std::string_view text, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = text.find("</", a);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view v = base::trim(text.substr(a, b - a));
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

core::Result<Cfg> read_config(std::string_view doc, std::string_view address,
                              std::string_view local) {
  std::optional<Element> imap;
  size_t pos = 0;
  // Servers of another type, such as POP3, are stepped over by moving pos past them. The search is
  // strict, so a malformed element met before the IMAP one ends it with that element's reason.
  while (!imap) {
    auto el = next_element(doc, pos, "incomingServer", true);
    if (!el) return el.take_error();
    if (!el->has_value()) return core::fail("no imap incomingServer in the document");
    if (has_type((*el)->tag, "imap")) imap = **el;
    else pos = (*el)->end;
  }
  std::string_view body = imap->body;
  Cfg cfg;
  auto host = tag_value(body, "hostname");
  if (!host) return core::fail("imap server has no hostname");
  cfg.host = *host;
  auto port = parse_u16(tag_value(body, "port").value_or(""));
  cfg.port = port ? *port : 993;
  auto st = tag_value(body, "socketType");
  // A missing socketType is read as TLS from the first byte. Values that would mean an unencrypted
  // login are refused below, since the password must not travel in the clear.
  if (!st || ascii_lower(*st) == "ssl") {
    cfg.starttls = false;
  } else if (ascii_lower(*st) == "starttls") {
    cfg.starttls = true;
  } else {
    return core::fail("socketType " + *st + " is not supported (TLS/STARTTLS only)");
  }
  // All authentication elements are gathered here, because tag_value would give only the first.
  std::vector<std::string> auths;
  for (size_t p = 0;;) {
    size_t a = body.find("<authentication>", p);
    if (a == std::string_view::npos) break;
    // The length of "<authentication>".
    a += 16;
    size_t b = body.find("</authentication>", a);
    if (b == std::string_view::npos) break;
    auths.emplace_back(base::trim(body.substr(a, b - a)));
    p = b;
  }
  // A document that names no method is accepted and left to the login attempt. Otherwise one
  // fitting method is enough: "OAuth2" with "password-cleartext" passes, while "OAuth2" with
  // "GSSAPI" fails and both are named in the reason.
  if (!auths.empty()) {
    bool password = false;
    for (const auto& a : auths) {
      std::string l = ascii_lower(a);
      password = password || l.find("password") != std::string::npos ||
                 l.find("plain") != std::string::npos || l.find("login") != std::string::npos;
    }
    if (!password) {
      std::string joined;
      for (const auto& a : auths) joined += (joined.empty() ? "" : ", ") + a;
      return core::fail("server only offers " + joined + " — no password login");
    }
  }
  std::string user = tag_value(body, "username").value_or("");
  replace_all(user, "%EMAILADDRESS%", address);
  replace_all(user, "%EMAILLOCALPART%", local);
  cfg.user = user.empty() ? std::string(address) : user;
  // Searches the whole document, as outgoing servers stand outside the incoming element. Finding
  // none is no error; discover() then probes for one.
  cfg.outgoing = find_outgoing(doc);
  return cfg;
}

std::string urlenc(std::string_view text) { return core::pct_encode(text); }

// "10 MX1.example.org." gives "mx1.example.org". The first word must be a number, which keeps out
// dig's own messages such as ";; connection timed out".
std::optional<std::string> parse_mx_line(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing blanks would otherwise add an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || !parse_u16(words[0])) return std::nullopt;
  std::string_view host = words[1];
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  host = base::trim(host);
  // The line "0 .", by which a domain says it takes no mail, is left with no host here.
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

}  // namespace sorvaline::discover
