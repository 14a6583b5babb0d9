#include "tovustore/store_error.h"

#include <cstdio>
#include <cstring>

namespace tovustore::durable {

StoreError StoreError::os(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return io(std::string(s) + " (os error " + std::to_string(err) + ")");
}

std::string StoreError::display() const {
  switch (kind) {
    case StoreErrorKind::Io: return "io: " + text;
    case StoreErrorKind::Corrupt: return "corrupt: " + text;
    case StoreErrorKind::Denied: return "no portal: " + text;
  }
  return text;
}

std::string StoreError::debug() const {
  std::string out;
  switch (kind) {
    case StoreErrorKind::Io: out = "Io(\""; break;
    case StoreErrorKind::Corrupt: out = "Corrupt(\""; break;
    case StoreErrorKind::Denied: out = "Denied(\""; break;
  }
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", ch);
          out += b;
        } else {
          out += char(ch);
        }
    }
  }
  return out + "\")";
}

}  // namespace tovustore::durable
