/*
 * Checks and converts host and domain names. ascii_domain puts both plain input and libidn2's
 * output through is_host_name, so either way the result has met the same rules. is_loopback_host
 * works apart from these and tells whether a host means this machine, on which plan bases sending
 * a password without TLS.
 */
#include "sorvaline/send/text.h"


#include <arpa/inet.h>
#include <idn2.h>

#include <cstdio>

namespace sorvaline::send {

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    // Without a further dot the count is npos and the label is the rest: "a.bc" gives "a", then
    // "bc".
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

core::Result<std::string> ascii_domain(std::string_view domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    if (is_host_name(domain)) return std::string(domain);
    return core::fail(debug_quote(domain) +
                      " is not a valid domain name (letters, digits, hyphens and dots only).");
  }
  std::string in(domain);
  // c_str() would end at the NUL, and only the front of the name would be converted.
  if (in.find('\0') != std::string::npos)
    return core::fail(debug_quote(domain) + " is not a valid domain name.");
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    return core::fail(debug_quote(domain) + " is not a valid international domain name: " +
                      idn2_strerror(rc) + ".");
  }
  std::string a(out);
  idn2_free(out);
  if (!is_host_name(a)) return core::fail(debug_quote(domain) + " is not a valid domain name.");
  return a;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace sorvaline::send
