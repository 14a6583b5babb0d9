/*
 * Reads request bodies under a size cap and turns them into form fields, raw bytes or multipart
 * parts. The two form readers share form_body and differ only in whether they keep duplicates; the
 * raw reader has its own cap. parse_multipart works on a body already in memory and calls
 * header_param on each part's header block. An over-cap body gets a message that names the limit,
 * other read failures keep their cause with context added. refuse_read then turns such an error
 * into a reply, and needs the same request, because it asks that request whether the cap was hit.
 */
#include "gateway/readers.h"

#include "gateway/respond.h"
#include "gateway/url.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace gateway {
namespace {

// Removes the whole run of quotes at each end, not one matched pair: `""a"` gives `a`, and a lone
// quote gives an empty view.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Calls fn(name, value) for each header line (LF split, trailing CR
// dropped) that has a colon; fn returns true to stop.
template <class Fn>
void each_header_line(std::string_view block, Fn fn) {
  std::size_t pos = 0;
  // The bound includes size() because a block that ends in LF leaves pos equal to it; substr is
  // still valid there and gives one last empty line.
  while (pos <= block.size()) {
    std::size_t lf = block.find('\n', pos);
    std::string_view line = block.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // The name arrives trimmed but the value does not, so callbacks trim it themselves. The cut
      // is at the first colon, so a value may hold more of them.
      if (fn(base::trim_unicode(line.substr(0, colon)), line.substr(colon + 1))) return;
    }
    if (lf == std::string_view::npos) return;
    pos = lf + 1;
  }
}

core::Result<std::string> form_body(http::Request& req) {
  auto body = req.read_body(kFormCap);
  if (!body.ok()) {
    if (req.body_over_cap()) return core::fail("reading the form body: the form is larger than 2 MiB (2097152 bytes)");
    return body.context("reading the form body");
  }
  return body;
}

}  // namespace

core::Result<FormMap> read_form(http::Request& req) {
  auto body = form_body(req);
  if (!body.ok()) return body.take_error();
  return form_map(*body);
}

// An absent field and an empty one look the same to the caller.
std::string form_field(const FormMap& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

core::Result<FormPairs> read_form_multi(http::Request& req) {
  auto body = form_body(req);
  if (!body.ok()) return body.take_error();
  return form_decode(*body);
}

core::Result<std::string> read_raw_body(http::Request& req) {
  auto body = req.read_body(kRawCap);
  if (!body.ok()) {
    if (req.body_over_cap()) return core::fail("reading the body: the body is larger than 20 MiB (20971520 bytes)");
    return body.context("reading the body");
  }
  return body;
}

// Splits the Content-Disposition value at semicolons and takes the first piece whose key matches
// without regard to case. With name "name", `form-data; name="a"` skips `form-data`, which has no
// '=', and gives `a`. A disposition line without the parameter does not end the search; no match
// gives nullopt.
std::optional<std::string> header_param(std::string_view headers, std::string_view name) {
  std::string want = base::ascii_lower(name);
  std::optional<std::string> found;
  each_header_line(headers, [&](std::string_view hname, std::string_view value) {
    if (base::ascii_lower(hname) != "content-disposition") return false;
    std::size_t pos = 0;
    while (pos <= value.size()) {
      std::size_t semi = value.find(';', pos);
      std::string_view piece =
          base::trim_unicode(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos && base::ascii_lower(base::trim_unicode(piece.substr(0, eq))) == want) {
        found = std::string(strip_quotes(base::trim_unicode(piece.substr(eq + 1))));
        return true;
      }
      if (semi == std::string_view::npos) break;
      pos = semi + 1;
    }
    return false;
  });
  return found;
}

// Fails only when the content type has no boundary. A body that breaks off is no error: the parts
// completed before the break are returned.
core::Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body) {
  std::optional<std::string> boundary;
  std::size_t pos = 0;
  while (pos <= content_type.size()) {
    std::size_t semi = content_type.find(';', pos);
    std::string_view piece = base::trim_unicode(
        content_type.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (piece.substr(0, 9) == "boundary=") {
      boundary = std::string(strip_quotes(base::trim_unicode(piece.substr(9))));
      break;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (!boundary) return core::fail("multipart body without a boundary");

  const std::string delim = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, so it is searched for together
  // with it and stays out of the part's data.
  const std::string closing = "\r\n" + delim;
  std::vector<FormPart> parts;
  pos = 0;
  while (true) {
    std::size_t d = body.find(delim, pos);
    if (d == std::string_view::npos) break;
    std::size_t start = d + delim.size();
    // Two dashes right after the delimiter mark the end of the whole body.
    if (body.substr(start, 2) == "--") break;
    if (body.substr(start, 2) == "\r\n") {
      start += 2;
    } else if (body.substr(start, 1) == "\n") {
      start += 1;
    }
    // Fewer than four bytes cannot hold the blank line that ends the headers. start never passes
    // body.size(), so the subtraction cannot wrap.
    if (body.size() - start < 4) break;
    std::size_t hend = body.find("\r\n\r\n", start);
    if (hend == std::string_view::npos) break;
    std::string headers = base::utf8_lossy(body.substr(start, hend - start));
    std::size_t data_start = hend + 4;
    std::size_t close = body.find(closing, data_start);
    if (close == std::string_view::npos) break;  // a part without its end is not taken

    FormPart part;
    part.data = std::string(body.substr(data_start, close - data_start));
    part.content_type = "application/octet-stream";
    each_header_line(headers, [&](std::string_view hname, std::string_view value) {
      if (base::ascii_lower(hname) != "content-type") return false;
      part.content_type = std::string(base::trim_unicode(value));
      return true;
    });
    // A missing name becomes an empty string, while a missing filename stays unset, so a plain
    // field can be told from a file sent with an empty name.
    part.name = header_param(headers, "name").value_or("");
    part.filename = header_param(headers, "filename");
    parts.push_back(std::move(part));
    // Steps over the CRLF only, so the next search finds this same delimiter again as the opening
    // of the next part: a close at 40 gives pos 42.
    pos = close + 2;
  }
  return parts;
}

void refuse_read(http::Request& req, const std::string& error) {
  respond_err(req, req.body_over_cap() ? 413 : 400, error);
}

}  // namespace gateway
