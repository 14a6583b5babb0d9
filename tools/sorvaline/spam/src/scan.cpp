// The message-level rules: headers, attachment names and facts, HTML content
// and the shouting subject, and the ordering of the combined result.
#include "sorvaline/spam/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/byte_words.h"
#include "sorvaline/spam/sender.h"
#include "text.h"

namespace sorvaline::spam {

namespace {

using text::ascii_lower;
using text::contains;

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto v = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && v != values.end()) {
      out += *v++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

const Header* first_header(Headers headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::ieq_ascii(h.first, name)) return &h;
  return nullptr;
}

// The address part of a From or Reply-To text: inside the first <...>, or the
// whole text, trimmed; case kept.
std::string_view angle_address(std::string_view from) {
  const auto lt = from.find('<');
  if (lt == std::string_view::npos) return text::trim(from);
  auto rest = from.substr(lt + 1);
  const auto gt = rest.find('>');
  if (gt != std::string_view::npos) rest = rest.substr(0, gt);
  return text::trim(rest);
}

std::optional<std::string> domain_of(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return ascii_lower(address.substr(at + 1));
}

bool in(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 33> kRunnable = {
    "exe", "scr", "com",  "pif",  "bat", "cmd",  "js",   "jse",  "vbs",  "vbe",  "wsf",
    "wsh", "hta", "ps1",  "msi",  "msp", "jar",  "lnk",  "reg",  "cpl",  "inf",  "iso",
    "img", "vhd", "vhdx", "chm",  "docm", "xlsm", "pptm", "dotm", "xlam", "ppam", "sldm"};
constexpr std::array<std::string_view, 8> kProgram = {"exe", "scr", "com", "pif", "bat", "cmd", "msi", "dll"};
constexpr std::array<std::string_view, 5> kMacro = {"docm", "xlsm", "pptm", "dotm", "xlam"};

bool shouting(std::string_view subject) {
  std::size_t letters = 0, upper = 0;
  for (std::size_t i = 0; i < subject.size();) {
    const auto c = text::decode_at(subject, i);
    i += c.len;
    if (!text::is_alphabetic(c.cp)) continue;
    ++letters;
    if (text::is_uppercase(c.cp)) ++upper;
  }
  return letters >= 12 && upper * 100 / letters >= 80;
}

}  // namespace

std::vector<Finding> scan_headers(std::string_view from, Headers headers) {
  std::vector<Finding> out;
  if (auto v = header_verdict(headers); v && v->source == "auth")
    out.push_back(finding("authentication failed", "the sender failed SPF, DKIM or DMARC checks", 0.6));

  const std::string_view address = angle_address(from);
  const auto from_domain = domain_of(address);
  if (const Header* reply = first_header(headers, "reply-to")) {
    const auto reply_domain = domain_of(angle_address(reply->second));
    if (from_domain && reply_domain && !reply_domain->empty() && *from_domain != *reply_domain)
      out.push_back(finding("reply-to elsewhere",
                            fill("the message says {} but answers go to {}", {*from_domain, *reply_domain}), 0.5));
  }

  const auto lt = from.find('<');
  if (lt != std::string_view::npos) {
    const std::string_view name = text::trim_chars(text::trim(from.substr(0, lt)), "\"");
    if (contains(name, "@") && ascii_lower(name) != ascii_lower(address))
      out.push_back(finding("display name is an address",
                            fill("the sender name shows {} but the mail is from {}", {name, address}), 0.6));
  }
  return out;
}

std::vector<Finding> scan_attachments(std::span<const std::string> names) {
  std::vector<Finding> out;
  for (const auto& name : names) {
    const std::string lower = ascii_lower(name);
    const auto dot = lower.rfind('.');
    if (dot == std::string::npos) continue;
    if (in(std::string_view(lower).substr(dot + 1), kRunnable))
      out.push_back(finding("executable attachment",
                            fill("{} \u2014 this kind of file runs code when opened", {name}), 0.95));
  }
  return out;
}

std::vector<Finding> scan_attachment_info(std::span<const AttachmentFact> facts) {
  std::vector<Finding> out;
  for (const auto& f : facts) {
    std::string_view base = f.name;
    if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    std::string ext;
    if (const auto dot = base.rfind('.'); dot != std::string_view::npos) ext = ascii_lower(base.substr(dot + 1));

    if (f.magic == "rlo")
      out.push_back(finding("name spoofing",
                            fill("{} \u2014 its name hides the real extension behind a right-to-left character", {f.name}),
                            0.95));
    if (f.magic == "pe" || f.magic == "macho" || f.magic == "elf") {
      if (in(ext, kProgram))
        out.push_back(finding("executable attachment", fill("{} is a program", {f.name}), 0.9));
      else
        out.push_back(finding("executable attachment",
                              fill("{} is really a program ({})", {f.name, ext.empty() ? "unnamed" : "." + ext}), 0.98));
    }
    if ((f.magic == "ole" || f.magic == "zip") && in(ext, kMacro))
      out.push_back(finding("macro document", fill("{} is a macro-enabled office document", {f.name}), 0.8));
  }
  return out;
}

namespace {

// The HTML rules, each found by any one of its texts (ASCII case ignored).
struct HtmlRule {
  std::initializer_list<std::string_view> texts;
  std::string_view kind, detail;
  double weight;
};
const HtmlRule kHtmlRules[] = {
    {{"<script"}, "script in HTML", "the message carries a <script> block", 0.9},
    {{"<iframe"}, "hidden frame", "the message embeds an <iframe>", 0.6},
    {{"<form"}, "form in HTML", "the message carries a web form (it could post credentials)", 0.6},
    {{"javascript:"}, "javascript link", "a link runs script instead of opening a page", 0.55},
    {{"onerror=", "onload=", "onclick="}, "script handler", "an HTML attribute runs script on load or click", 0.45},
    {{"data:text/html", "data:application/"}, "data URI", "content is embedded as a data: URI", 0.5},
    {{"http-equiv=\"refresh\"", "http-equiv=refresh"}, "meta refresh", "the page auto-redirects somewhere else", 0.5},
};

// Every rule's texts hold a '<', ':' or '=', bytes that come far less
// often than letters. A text is looked for only where one of those sits,
// at its place in the text.
constexpr std::string_view kAnchors = "<:=";
struct AnchoredText {
  std::string_view text;
  std::size_t at;    // where its anchor byte sits in it
  std::size_t rule;  // index into kHtmlRules
};
using AnchoredTexts = std::array<std::vector<AnchoredText>, kAnchors.size()>;

const AnchoredTexts& anchored_texts() {
  static const AnchoredTexts all = [] {
    AnchoredTexts t;
    for (std::size_t r = 0; r < std::size(kHtmlRules); ++r)
      for (const std::string_view text : kHtmlRules[r].texts) {
        const std::size_t at = text.find_first_of(kAnchors);
        t[kAnchors.find(text[at])].push_back({text, at, r});
      }
    return t;
  }();
  return all;
}

// Which of kAnchors c is, or kAnchors.size(): a compare per byte, not a
// search of kAnchors.
constexpr std::size_t anchor_of(char c) { return c == '<' ? 0 : c == ':' ? 1 : c == '=' ? 2 : kAnchors.size(); }

// The first of '<', ':' and '=' at or after p, or the end. Eight bytes are
// tested at once, as most of a page is text between them.
std::size_t next_anchor(std::string_view s, std::size_t p) {
  namespace w = base::words;
  for (; p + 8 <= s.size(); p += 8) {
    const std::uint64_t word = w::load8(s.data() + p);
    if (w::equal_marks(word, '<') | w::equal_marks(word, ':') | w::equal_marks(word, '=')) break;
  }
  while (p < s.size() && anchor_of(s[p]) == kAnchors.size()) ++p;
  return p;
}

// Whether s holds t (lower case) from `from` on, ASCII case ignored; made
// inline as it runs at every anchor byte and mostly fails at once.
bool holds_at(std::string_view s, std::size_t from, std::string_view t) {
  if (from > s.size() || s.size() - from < t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (base::ascii_lower(s[from + i]) != t[i]) return false;
  return true;
}

}  // namespace

std::vector<Finding> scan_html(std::string_view html) {
  // Each text compared around its anchor byte with ASCII case ignored: the
  // answers of a search for every text in a lowered copy, without the copy
  // or a pass per text.
  const AnchoredTexts& texts = anchored_texts();
  const std::size_t n = html.size();
  bool found[std::size(kHtmlRules)] = {};
  std::size_t left = std::size(kHtmlRules);
  for (std::size_t p = next_anchor(html, 0); p < n && left > 0; p = next_anchor(html, p + 1)) {
    for (const AnchoredText& t : texts[anchor_of(html[p])]) {
      if (found[t.rule] || p < t.at || !holds_at(html, p - t.at, t.text)) continue;
      found[t.rule] = true;
      --left;
    }
  }
  std::vector<Finding> out;
  for (std::size_t r = 0; r < std::size(kHtmlRules); ++r)
    if (found[r]) out.push_back(finding(kHtmlRules[r].kind, kHtmlRules[r].detail, kHtmlRules[r].weight));
  return out;
}

namespace detail {
// Drops every finding whose (kind, detail) appeared before. Hashing views of
// the texts keeps a message with thousands of links linear without copying.
void dedupe(std::vector<Finding>& list) {
  struct Hash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
      const std::hash<std::string_view> h;
      return h(p.first) * 31 + h(p.second);
    }
  };
  std::unordered_set<std::pair<std::string_view, std::string_view>, Hash> seen;
  seen.reserve(list.size());
  std::vector<bool> keep(list.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (seen.emplace(list[i].kind, list[i].detail).second) keep[i] = true, ++kept;
  if (kept == list.size()) return;
  std::vector<Finding> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (keep[i]) out.push_back(std::move(list[i]));
  list = std::move(out);
}
}  // namespace detail

std::vector<Finding> scan(std::string_view subject, std::string_view from, Headers headers,
                          std::string_view text, std::string_view html,
                          std::span<const std::string> attachment_names,
                          std::span<const AttachmentFact> facts) {
  std::vector<Finding> out = scan_headers(from, headers);
  for (auto&& part : {scan_attachments(attachment_names), scan_attachment_info(facts), scan_html(html),
                      scan_links(text, html)})
    out.insert(out.end(), part.begin(), part.end());
  if (shouting(subject)) out.push_back(finding("shouting subject", "the subject is almost all capital letters", 0.3));
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.weight > b.weight; });
  detail::dedupe(out);
  return out;
}

}  // namespace sorvaline::spam
