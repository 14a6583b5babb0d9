// Our own mailbox rules: dot-atom or quoted local parts, host-name or
// address-literal domains, UTF-8 allowed (SMTPUTF8), no control characters
// anywhere, so nothing read here can end a header or an SMTP command line.
#include "sorvaline/send/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include "base/ascii.h"

namespace sorvaline::send {
namespace {

// Turns mailbox text into a display name and an address, or into an error. parse_mailbox splits
// the text at the angle brackets, has display_name unquote what stands before them and hands the
// address to check_address, which tests the user and the domain by separate rules. Both entry
// points refuse control characters before they split anything, so the helpers do not look for them
// again.
bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 of an internationalised address
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

bool valid_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool valid_quoted(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // The byte after a backslash must lie before the closing quote. In "a\" the backslash takes
      // the last quote for itself, so the text is unclosed and refused.
      if (++i + 1 >= s.size()) return false;
    } else if (c == '"') {
      return false;
    }
  }
  return true;
}

bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool valid_domain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '[') {
    if (d.back() != ']') return false;
    // inet_pton needs a terminated string, hence the copy. The "IPv6:" tag is five bytes long, so
    // that literal starts at offset 5.
    std::string inner(d.substr(1, d.size() - 2));
    unsigned char buf[16];
    if (inner.rfind("IPv6:", 0) == 0) return inet_pton(AF_INET6, inner.c_str() + 5, buf) == 1;
    return inet_pton(AF_INET, inner.c_str(), buf) == 1;
  }
  size_t start = 0;
  for (;;) {
    size_t dot = d.find('.', start);
    // For the last label npos serves as the length and takes the rest. Both "a..b" and "a.b."
    // produce an empty label here, which valid_label refuses.
    if (!valid_label(d.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A display name, bare or in double quotes (unescaped here).
core::Result<std::string> display_name(std::string_view raw) {
  std::string_view n = base::trim(raw, base::kSpaceTab);
  if (n.find_first_of("<>") != std::string_view::npos) return core::fail("invalid input");
  // The size test keeps a lone quote from counting as both the opening and the closing one; it
  // falls through to the refusal below.
  if (n.size() >= 2 && n.front() == '"' && n.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < n.size(); ++i) {
      if (n[i] == '\\' && i + 2 < n.size()) ++i;
      else if (n[i] == '"') return core::fail("invalid input");
      out += n[i];
    }
    return out;
  }
  if (n.find('"') != std::string_view::npos) return core::fail("invalid input");
  return std::string(n);
}

}  // namespace

core::Status check_address(std::string_view a) {
  if (has_control(a)) return core::fail("invalid input");
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size())
    return core::fail("missing domain or user");
  std::string_view user = a.substr(0, at), domain = a.substr(at + 1);
  if (!(user.front() == '"' ? valid_quoted(user) : valid_dot_atom(user)))
    return core::fail("invalid email user");
  if (!valid_domain(domain)) return core::fail("invalid email domain");
  return core::ok();
}

core::Result<Mailbox> parse_mailbox(std::string_view text) {
  if (has_control(text)) return core::fail("invalid input");
  Mailbox m;
  size_t lt = text.find('<');
  size_t gt = text.find('>');
  if (lt == std::string_view::npos && gt == std::string_view::npos) {
    m.address = std::string(text);
  } else {
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt ||
        gt + 1 != text.size() || text.find('<', lt + 1) != std::string_view::npos ||
        text.find('>', gt + 1) != std::string_view::npos) {
      return core::fail("unbalanced angle bracket");
    }
    auto name = display_name(text.substr(0, lt));
    if (!name) return name.take_error();
    m.name = std::move(*name);
    m.address = std::string(text.substr(lt + 1, gt - lt - 1));
  }
  CORE_TRY(check_address(m.address));
  return m;
}

}  // namespace sorvaline::send
