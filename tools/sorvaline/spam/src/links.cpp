// Link rules: web links in the text and HTML, their hosts, and anchors whose
// visible text names another site than the one they lead to.
#include <algorithm>
#include <array>
#include <cstdint>

#include "sorvaline/spam/scan.h"
#include "text.h"

namespace sorvaline::spam {

namespace detail {
void dedupe(std::vector<Finding>& list);
}

namespace {

constexpr std::array<std::string_view, 10> kShorteners = {
    "bit.ly", "tinyurl.com", "t.co", "goo.gl", "ow.ly", "is.gd", "buff.ly", "rebrand.ly", "cutt.ly", "tiny.cc"};

// A shown word is a host name, so one longer than a DNS name can be is cut
// in the reader's sentence; this also keeps the findings of a hostile page
// (thousands of anchors over one huge word) linear in its size.
constexpr std::size_t kShownCut = 253;

bool only_digits_and_dots(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string authority_of(std::string_view link) {
  auto k = link.find("://");
  std::string_view rest = k == std::string_view::npos ? link : link.substr(k + 3);
  return std::string(rest.substr(0, std::min(rest.find_first_of("/?# "), rest.size())));
}

std::string cut_shown(std::string_view word) {
  if (word.size() <= kShownCut) return std::string(word);
  std::size_t end = 0;
  while (end < word.size()) {
    const auto c = text::decode_at(word, end);
    if (end + c.len > kShownCut) break;
    end += c.len;
  }
  return std::string(word.substr(0, end)) + "\u2026";
}

bool keeps(char32_t c) { return c == '-' || c == '.' || text::is_alphanumeric(c); }
bool is_sep(char c) { return c == ' ' || c == '"' || c == '/'; }

// The words of an anchor are those of its visible text: markup inside it
// ("<span>", "<b>") is left out, so a link styled with inner tags is read as
// the reader sees it rather than as "span>www.bank.example<".
//
// Anchor texts run to the next "</a>", so on a page without one every
// anchor's text runs to the end and overlaps the next. All questions about a
// text are answered from tables built once over the page's visible bytes,
// which keeps the whole walk linear in the page size.
class AnchorWalk {
 public:
  explicit AnchorWalk(std::string_view l) : l_(l), n_(l.size()) {
    // Visible bytes: everything outside '<' ... '>' (an unclosed '<' hides
    // the rest). vis_at_[p] is the number of visible bytes before p.
    vis_at_.resize(n_ + 1);
    bool markup = false;
    for (std::size_t p = 0; p < n_; ++p) {
      vis_at_[p] = static_cast<std::uint32_t>(v_.size());
      const char c = l_[p];
      if (markup) {
        markup = c != '>';
      } else if (c == '<') {
        markup = true;
      } else {
        v_ += c;
      }
    }
    vis_at_[n_] = static_cast<std::uint32_t>(v_.size());

    const std::size_t m = v_.size();
    const auto none = static_cast<std::uint32_t>(m);
    next_sep_.assign(m + 1, none);
    next_dot_.assign(m + 1, none);
    first_word_.assign(m + 1, none);
    next_keep_.assign(m + 1, none);
    keep_end_.assign(m + 1, 0);
    std::vector<bool> keep_start(m, false);
    for (std::size_t i = 0; i < m;) {
      const auto c = text::decode_at(v_, i);
      const bool k = keeps(c.cp);
      keep_start[i] = k;
      for (std::size_t q = i + 1; q < i + c.len; ++q) keep_end_[q] = keep_end_[i];
      keep_end_[i + c.len] = k ? static_cast<std::uint32_t>(i + c.len) : keep_end_[i];
      i += c.len;
    }
    for (std::size_t i = m; i-- > 0;) {
      next_sep_[i] = is_sep(v_[i]) ? static_cast<std::uint32_t>(i) : next_sep_[i + 1];
      next_dot_[i] = v_[i] == '.' ? static_cast<std::uint32_t>(i) : next_dot_[i + 1];
      next_keep_[i] = keep_start[i] ? static_cast<std::uint32_t>(i) : next_keep_[i + 1];
    }
    for (std::size_t w = m; w-- > 0;) {
      const bool start = w == 0 || is_sep(v_[w - 1]);
      const bool good = start && !is_sep(v_[w]) && v_[w] != '.' && next_dot_[w] < next_sep_[w];
      first_word_[w] = good ? static_cast<std::uint32_t>(w) : first_word_[w + 1];
    }
  }

  void run(std::vector<Finding>& out) {
    std::size_t pos = 0;
    std::size_t lt;
    while ((lt = l_.find("<a ", pos)) != std::string::npos) {
      const std::size_t gt = l_.find('>', lt);
      const std::size_t tag_end = gt == std::string::npos ? n_ : gt;
      one(std::string_view(l_).substr(lt, tag_end - lt), tag_end, out);
      pos = tag_end;
    }
  }

 private:
  void one(std::string_view tag, std::size_t t, std::vector<Finding>& out) {
    const auto href = tag.find("href=");
    if (href == std::string_view::npos) return;
    std::size_t a = href + 5;
    while (a < tag.size() && (tag[a] == '"' || tag[a] == '\'')) ++a;
    const std::size_t b = std::min(tag.find_first_of(" \"'>", a), tag.size());
    const std::string_view address = tag.substr(a, b - a);

    // The text from the tag's '>' to the next "</a>", in visible bytes, with
    // characters other than letters, digits, '-' and '.' cut from both ends.
    const std::size_t end = vis_at_[close_after(t)];
    const std::size_t s = std::min<std::size_t>(next_keep_[vis_at_[t]], end);
    const std::size_t e = std::max<std::size_t>(keep_end_[end], s);
    if (s >= e) return;
    const auto word = shown_word(s, e);
    if (!word) return;
    const auto host = host_of(address);
    if (!host) return;
    const std::string_view shown = std::string_view(v_).substr(word->first, word->second - word->first);
    if (shown.ends_with(*host) || std::string_view(*host).ends_with(shown)) return;
    out.push_back(finding("link text mismatch",
                          "the link shows " + cut_shown(shown) + " but goes to " + *host, 0.7));
  }

  // The next "</a>" at or after t, or the end; found once per closing tag.
  std::size_t close_after(std::size_t t) {
    if (!have_close_ || close_ < t) {
      const auto c = l_.find("</a>", t);
      close_ = c == std::string::npos ? n_ : c;
      have_close_ = true;
    }
    return close_;
  }

  // The first word of [s, e) (split at blank, '"' and '/') that holds a '.'
  // and does not begin with one. Only the first and last words of the range
  // differ from the words of the whole visible text.
  std::optional<std::pair<std::size_t, std::size_t>> shown_word(std::size_t s, std::size_t e) const {
    const std::size_t first_end = std::min<std::size_t>(next_sep_[s], e);
    if (v_[s] != '.' && next_dot_[s] < first_end) return std::pair{s, first_end};
    const std::size_t p = next_sep_[s];
    if (p >= e) return std::nullopt;
    const std::size_t w = first_word_[p + 1];
    if (w >= e) return std::nullopt;
    if (next_sep_[w] <= e) return std::pair{w, static_cast<std::size_t>(next_sep_[w])};
    if (next_dot_[w] < e) return std::pair{w, e};
    return std::nullopt;
  }

  std::string_view l_;
  std::size_t n_;
  std::string v_;                      // the visible bytes
  std::vector<std::uint32_t> vis_at_;  // page position -> visible position
  std::vector<std::uint32_t> next_sep_, next_dot_, first_word_;
  std::vector<std::uint32_t> next_keep_;  // first kept character at or after
  std::vector<std::uint32_t> keep_end_;   // end of the last kept character at or before
  bool have_close_ = false;
  std::size_t close_ = 0;
};

}  // namespace

std::span<const std::string_view> shortener_hosts() { return kShorteners; }

std::vector<std::string> collect_urls(std::string_view t) {
  // Every link has its scheme's ':' 4 or 5 bytes in, and ':' is far rarer
  // than 'h', so the search stops at each ':' and looks back for "http" or
  // "https" (ASCII case ignored) and on for "//". No two "http" overlap,
  // so this finds the links a walk from one "http" to the next finds.
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t colon = t.find(':', pos); colon != std::string_view::npos; colon = t.find(':', colon + 1)) {
    if (t.substr(colon + 1, 2) != "//") continue;
    std::size_t at;
    if (colon >= pos + 4 && text::ieq_ascii(t.substr(colon - 4, 4), "http"))
      at = colon - 4;
    else if (colon >= pos + 5 && text::ieq_ascii(t.substr(colon - 5, 5), "https"))
      at = colon - 5;
    else
      continue;
    std::size_t end = t.find_first_of("\t\n\f\r \"')<>]`", colon);
    if (end == std::string_view::npos) end = t.size();
    std::string_view link = t.substr(at, end - at);
    while (!link.empty() && std::string_view(".,!:;?").find(link.back()) != std::string_view::npos)
      link.remove_suffix(1);
    out.emplace_back(link);
    if (end == t.size()) break;
    pos = end;
    colon = end;
  }
  return out;
}

std::optional<std::string> host_of(std::string_view link) {
  std::string_view s = link;
  if (const auto k = s.find("://"); k != std::string_view::npos) s = s.substr(k + 3);
  s = s.substr(0, std::min(s.find_first_of("/?# "), s.size()));
  std::string h = text::ascii_lower(text::trim(s));
  if (const auto at = h.rfind('@'); at != std::string::npos) h.erase(0, at + 1);
  if (const auto colon = h.find(':'); colon != std::string::npos) h.erase(colon);
  if (h.empty()) return std::nullopt;
  return h;
}

std::vector<Finding> scan_links(std::string_view t, std::string_view html) {
  std::vector<std::string> links = collect_urls(t);
  for (auto& l : collect_urls(html)) links.push_back(std::move(l));

  std::vector<Finding> out;
  for (const auto& link : links) {
    const auto h = host_of(link);
    if (!h) continue;
    if (only_digits_and_dots(*h)) out.push_back(finding("raw IP link", "a link points at the bare address " + *h, 0.75));
    if (text::contains(*h, "xn--"))
      out.push_back(finding("punycode host", *h + " uses punycode (a look-alike domain)", 0.8));
    if (std::find(kShorteners.begin(), kShorteners.end(), *h) != kShorteners.end())
      out.push_back(finding("shortened link", *h + " hides the real destination", 0.5));
    if (text::contains(authority_of(link), "@"))
      out.push_back(finding("credentials in link", link + " carries a name and password", 0.6));
  }

  // Only the page from its first anchor on can hold an anchor's text, and
  // the tables over it answer as those over the whole page would: they look
  // forward, and a tag's '<' sits between whole characters. So only that
  // part is lowered, and a page without anchors is not copied at all.
  std::size_t first = html.find('<');
  while (first != std::string_view::npos && !text::ieq_ascii(html.substr(first, 3), "<a "))
    first = html.find('<', first + 1);
  if (first != std::string_view::npos && html.size() < UINT32_MAX) {
    const std::string l = text::ascii_lower(html.substr(first));
    AnchorWalk(l).run(out);
  }
  detail::dedupe(out);
  return out;
}

}  // namespace sorvaline::spam
