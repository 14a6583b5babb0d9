// Sender addresses, the user's blocked/allowed entries, banned senders and
// the verdicts that receiving servers write into headers.
#include "sorvaline/spam/sender.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "sorvaline/spam/model.h"
#include "text.h"
#include "base/decimal.h"

namespace sorvaline::spam {

namespace {

using text::ascii_lower;
using text::contains;

// Names compare without regard to ASCII case and the first match in list order wins. The result
// points at the list's own element, not at a copy, so it must not outlive the headers; null means
// the header is absent.
const Header* first_header(Headers headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::ieq_ascii(h.first, name)) return &h;
  return nullptr;
}

// Every value of a header name, each after one blank, ASCII-lowered.
std::string joined(Headers headers, std::string_view name) {
  std::string out;
  for (const auto& h : headers)
    if (text::ieq_ascii(h.first, name)) {
      // The blank keeps the end of one value and the start of the next from running together into
      // a word that neither holds. With no such header the result is empty.
      out += ' ';
      out += h.second;
    }
  return ascii_lower(out);
}

// A whole signed 64-bit decimal number: optional sign, digits only.
std::optional<std::int64_t> whole_number(std::string_view s) { return base::parse_decimal<std::int64_t>(s); }

}  // namespace

std::string sender_addr(std::string_view from) {
  const std::string_view t = text::trim(from);
  if (const auto lt = t.find('<'); lt != std::string_view::npos) {
    const auto gt = t.rfind('>');
    // A '>' that stands before the '<' must not get through: the length gt - lt - 1 is unsigned
    // and would wrap around.
    if (gt != std::string_view::npos && gt > lt) {
      std::string cand = ascii_lower(text::trim(t.substr(lt + 1, gt - lt - 1)));
      if (contains(cand, "@")) return cand;
    }
  }
  // Pieces split at white space, ',' and ';'.
  std::size_t i = 0, start = 0;
  // Quotes and angle brackets come off the ends only. A piece without '@' is returned empty, which
  // tells the loop to go on.
  auto piece = [&](std::size_t a, std::size_t b) -> std::string {
    std::string p = ascii_lower(text::trim_chars(t.substr(a, b - a), "\"'<>"));
    return contains(p, "@") ? p : std::string();
  };
  while (i < t.size()) {
    // Whole characters are decoded so that white space outside ASCII splits too. A bad byte has
    // length 1, so the walk always moves on.
    const auto c = text::decode_at(t, i);
    if (c.cp == ',' || c.cp == ';' || text::is_whitespace(c.cp)) {
      if (auto p = piece(start, i); !p.empty()) return p;
      start = i + c.len;
    }
    i += c.len;
  }
  // The last piece has no separator behind it, and a text without separators is one single piece.
  return piece(start, t.size());
}

// An entry is either a full address, which must be equal, or a domain, which also covers its
// subdomains. Leading '@' and dots are dropped, so @x.example, .x.example and x.example mean the
// same.
bool sender_match(std::string_view from, std::string_view entry) {
  const std::string f = ascii_lower(from);
  const std::string e = ascii_lower(text::trim(entry));
  if (e.empty()) return false;
  std::string_view a;
  if (const auto lt = f.find('<'); lt != std::string::npos) {
    std::string_view rest = std::string_view(f).substr(lt + 1);
    // Without a closing '>' the rest of the text is taken.
    a = text::trim(rest.substr(0, std::min(rest.find('>'), rest.size())));
  } else {
    a = text::trim(f);
  }
  std::string_view e2 = e;
  while (!e2.empty() && e2.front() == '@') e2.remove_prefix(1);
  if (contains(e2, "@")) return a == e2;
  std::string_view d = e2;
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  // An entry of nothing but '@' and dots ends here; otherwise its empty domain would equal the
  // empty domain of a sender without '@'.
  if (d.empty()) return false;
  const auto at = a.find('@');
  const std::string_view domain = at == std::string_view::npos ? std::string_view() : a.substr(at + 1);
  if (domain == d) return true;
  // The character before the suffix must be a dot. For x.example (9 characters), mail.x.example
  // has '.' at 14 - 9 - 1 = 4 and matches; fox.example has 'o' at 11 - 9 - 1 = 1 and does not.
  return domain.size() > d.size() && domain.ends_with(d) && domain[domain.size() - d.size() - 1] == '.';
}

// A plain comparison is enough because ban_sender stores what sender_addr returns, the same form
// that is looked up here.
bool sender_banned(const Model& model, std::string_view from) {
  const std::string a = sender_addr(from);
  if (a.empty()) return false;
  return std::find(model.junk_senders.begin(), model.junk_senders.end(), a) != model.junk_senders.end();
}

bool ban_sender(Model& model, std::string_view from) { return ban_sender(model.junk_senders, from); }

// The list runs from oldest to newest. True means it changed: a text without an address and an
// address already listed both give false, and the latter keeps its old place.
bool ban_sender(std::vector<std::string>& list, std::string_view from) {
  std::string a = sender_addr(from);
  if (a.empty()) return false;
  if (std::find(list.begin(), list.end(), a) != list.end()) return false;
  list.push_back(std::move(a));
  // The oldest entries go first. A list that came in far too long is cut to the limit in one go.
  if (list.size() > kMaxJunkSenders) list.erase(list.begin(), list.end() - kMaxJunkSenders);
  return true;
}

// The checks run in a fixed order and the first hit is returned, so an explicit spam mark outranks
// a failed authentication. A header that is present but says something else only passes control to
// the next check.
std::optional<Verdict> header_verdict(Headers headers) {
  if (const Header* h = first_header(headers, "x-spam-flag"); h && text::ieq_ascii(text::trim(h->second), "yes"))
    return Verdict{1.0, "server"};
  if (const Header* h = first_header(headers, "x-spam-status"); h && ascii_lower(h->second).starts_with("yes"))
    return Verdict{0.95, "server"};
  if (const Header* h = first_header(headers, "x-ms-exchange-organization-scl")) {
    // Above 4 means that 5 counts and 4 does not. A value that is not wholly a number is ignored.
    if (const auto scl = whole_number(text::trim(h->second)); scl && *scl > 4) return Verdict{0.95, "server"};
  }
  if (const Header* h = first_header(headers, "authentication-results")) {
    const std::string v = ascii_lower(h->second);
    if (contains(v, "spf=fail") || contains(v, "dkim=fail") || contains(v, "dmarc=fail"))
      return Verdict{0.6, "auth"};
  }
  return std::nullopt;
}

bool auth_pass(Headers headers) {
  const std::string a = joined(headers, "authentication-results");
  if (contains(a, "dkim=pass") || contains(a, "spf=pass") || contains(a, "dmarc=pass")) return true;
  const std::string s = joined(headers, "received-spf");
  // The trim removes the blank that joined put in front. As the text must begin with pass, only
  // the first value can satisfy this.
  return text::trim_start(s).starts_with("pass");
}

}  // namespace sorvaline::spam
