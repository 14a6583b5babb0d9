// Request targets and urlencoded text, as the gateway reads them.
//
// Pure functions on values; safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace gateway {

struct Target {
  std::string path;   // dot segments resolved, percent escapes kept
  std::string query;  // without the "?", empty when absent
};

// Parses the request target as the tail of "http://<dummy host>" + target
// (plain concatenation, not joining), the way a URL parser would: tabs and
// line breaks dropped, "\" taken as "/", "." and ".." segments (also
// written %2e) resolved, bytes outside the path and query sets
// percent-encoded. Fails on a host that no URL parser would accept.
core::Result<Target> parse_target(std::string_view target);

// application/x-www-form-urlencoded: pairs split on "&", key and value on
// the first "=", "+" is a space, percent escapes decoded (a broken escape
// stays as written), bytes that are not UTF-8 become U+FFFD. Empty pairs
// are skipped.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view body);

// The same pairs in an ordered map, a later key replacing an earlier one.
std::map<std::string, std::string> form_map(std::string_view body);

// The query text without its pairs whose decoded key is `key`; the other
// pairs as they were written, in order.
std::string query_without(std::string_view query, std::string_view key);

}  // namespace gateway
