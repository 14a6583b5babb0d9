// Readers of request bodies: urlencoded forms (as a map or as every pair in
// order), raw bodies, multipart/form-data and the parameters of a part's
// Content-Disposition.
//
// Each reader bounds what it reads. A body past its cap is an error, never
// cut: a cut form would sign or send a truncated text, a cut upload would
// lose its last part while reporting success. Routes answer a reader error
// with `refuse_read` (413 when the cap was passed, 400 otherwise).
//
// The readers keep no state; each consumes its own request's body.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "gateway/http.h"

namespace gateway {

inline constexpr std::size_t kFormCap = 2 * 1024 * 1024;   // 2 MiB
inline constexpr std::size_t kRawCap = 20 * 1024 * 1024;   // 20 MiB

using FormMap = std::map<std::string, std::string>;
using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct FormPart {
  std::string name;                     // Content-Disposition name, or ""
  std::optional<std::string> filename;  // Content-Disposition filename
  std::string content_type;             // trimmed, or "application/octet-stream"
  std::string data;                     // the part's bytes exactly as sent
};

// Errors: "reading the form body: {error}".
core::Result<FormMap> read_form(http::Request& req);
// A field's value; an absent field reads as empty, as a blank one would.
std::string form_field(const FormMap& form, const char* key);
core::Result<FormPairs> read_form_multi(http::Request& req);
// Errors: "reading the body: {error}".
core::Result<std::string> read_raw_body(http::Request& req);

// The parts of a multipart/form-data body in order. Only a Content-Type
// without a boundary is an error ("multipart body without a boundary");
// any other malformation ends the list at the parts found so far.
core::Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body);

// The value of parameter `name` (ASCII case ignored) in the first
// Content-Disposition line of `headers` that has it; quotes at both ends
// removed, nothing unescaped.
std::optional<std::string> header_param(std::string_view headers, std::string_view name);

// Answers a reader's error: 413 when the body passed its cap, else 400.
void refuse_read(http::Request& req, const std::string& error);

}  // namespace gateway
