#include "htmlview/sanitize.h"

#include <gumbo.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/util.h"
#include "htmlview/style.h"
#include "htmlview/url.h"
#include "depth.h"
#include "policy.h"

namespace htmlview {
namespace {

void escape_text(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': break;
      default: out += c;
    }
  }
}

// Quotes and angle brackets too: a value must never read as markup, even
// to a parser that mis-tracks which element it is in.
void escape_attr(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': break;
      default: out += c;
    }
  }
}

void write_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  escape_attr(out, value);
  out += '"';
}

struct Writer {
  std::string& out;
  Images images;
  std::size_t held = 0;

  // The value to write for an attribute the policy allows, or nothing when
  // the attribute must go.
  std::optional<std::string> filter(GumboTag tag, std::string_view name, std::string_view value) {
    if (name == "style") {
      std::string kept = clean_style(value);
      if (kept.empty()) return std::nullopt;
      return kept;
    }
    if (tag == GUMBO_TAG_A && name == "href") {
      auto scheme = url_scheme(value);
      if (!scheme) return std::nullopt;
      if (*scheme == "mailto") return std::string(value);
      if (is_web_url(value)) return "/open?u=" + core::pct_encode(value);
      return std::nullopt;
    }
    if (tag == GUMBO_TAG_IMG && name == "src") {
      if (is_data_image(value)) return std::string(value);
      if (!is_web_url(value)) return std::nullopt;
      if (images == Images::hold) {
        ++held;
        return std::nullopt;
      }
      return "/mail/img?u=" + core::pct_encode(value);
    }
    return std::string(value);
  }

  void start_tag(const GumboElement& e) {
    const char* name = gumbo_normalized_tagname(e.tag);
    out += '<';
    out += name;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string_view attr = a->name;
      if (!policy::attribute_allowed(e.tag, attr)) continue;
      if (auto v = filter(e.tag, attr, a->value)) write_attr(out, attr, *v);
    }
    if (e.tag == GUMBO_TAG_A) write_attr(out, "rel", "noopener noreferrer");
    out += '>';
  }

  void end_tag(const GumboElement& e) {
    out += "</";
    out += gumbo_normalized_tagname(e.tag);
    out += '>';
  }

  // Depth-first without recursion: a message may nest elements as deep as
  // it likes, the thread's stack is not its to spend.
  void walk(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned next;
      bool written;  // its start tag was written, so its end tag is due
    };
    std::vector<Frame> stack;
    auto enter = [&](const GumboNode* n) {
      switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          escape_text(out, n->v.text.text);
          return;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          break;
        default:
          return;  // comments, and a document node never stands inside
      }
      const GumboElement& e = n->v.element;
      switch (policy::fate(*n)) {
        case policy::Fate::drop:
          return;
        case policy::Fate::unwrap:
          stack.push_back({n, 0, false});
          return;
        case policy::Fate::keep:
          start_tag(e);
          if (!policy::is_void(e.tag)) stack.push_back({n, 0, true});
          return;
      }
    };
    stack.push_back({root, 0, false});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const GumboVector& kids = f.node->v.element.children;
      if (f.next < kids.length) {
        enter(static_cast<const GumboNode*>(kids.data[f.next++]));
        continue;
      }
      if (f.written) end_tag(f.node->v.element);
      stack.pop_back();
    }
  }
};

struct OutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

}  // namespace

Cleaned clean(std::string_view html, Images images) {
  GumboOptions options = kGumboDefaultOptions;
  // The reader places the result inside a <div>; parsing it as the
  // children of one gives exactly the tree the web view will build.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  std::optional<std::string> flat = drop_deep_tags(html);
  if (flat) html = *flat;
  std::unique_ptr<GumboOutput, OutputDeleter> parsed(gumbo_parse_with_options(&options, html.data(), html.size()));
  Cleaned result;
  result.html.reserve(html.size());
  if (!parsed || !parsed->root) return result;
  Writer w{result.html, images};
  w.walk(parsed->root);
  result.held = w.held;
  return result;
}

std::string sanitize(std::string_view html) { return clean(html, Images::hold).html; }

}  // namespace htmlview
