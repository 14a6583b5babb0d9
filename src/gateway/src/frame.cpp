/*
 * Builds the top of the gateway's pages: a document head with the theme script and stylesheet
 * inline, then a header with the tabs and the theme button. The stylesheet is two sets of colour
 * variables followed by rules that refer to them, built once and reused. Counts and group links
 * come from functions registered through the two setters; these are copied under a mutex and
 * called after it is released. The heads leave their elements open, so the caller adds the content
 * and the closing tags.
 */
#include "gateway/frame.h"

#include <mutex>

#include "core/util.h"

namespace gateway {
namespace {

// Both sets read at WCAG AA wherever the pages put them: --faint is text
// (4.5:1 on every panel and bubble) and the edge of the fields and the
// theme button (3:1 beside them); white on --acc-hi is the hovered button.
// --warn is the red of warnings and error notes, one per scheme.
constexpr const char* kDark =
    "--bg:#0b0d10;--panel:#101318;--panel2:#14181d;--line:#242b33;--ink:#e8edf2;--dim:#9aa7b4;"
    "--faint:#8290a0;--acc:#8aff06;--acc-hi:#a5ff2b;--acc-lo:#7ae802;--acc-line:#3f6b12;--acc-ink:#0b0d10;"
    "--link:#39d7ff;--in:#171f2c;--in-line:#2a3444;--sent:#101a08;--log:#0b0d10;--shade:rgba(0,0,0,.35);"
    "--warn:#ff8a8a";
// Defines the same names as kDark. theme_css puts the dark set on :root first, so a variable left
// out here would keep its dark value in the light scheme.
constexpr const char* kLight =
    "--bg:#f3f5f8;--panel:#ffffff;--panel2:#eceff3;--line:#d5dbe2;--ink:#17222c;--dim:#4b5966;"
    "--faint:#5a6876;--acc:#356f00;--acc-hi:#3b7a00;--acc-lo:#28560a;--acc-line:#a5c97a;--acc-ink:#ffffff;"
    "--link:#0b6ea8;--in:#edf3f9;--in-line:#c8dbe8;--sent:#eaf5d9;--log:#f7f9fb;--shade:rgba(23,34,44,.14);"
    "--warn:#b42318";

constexpr const char* kButton =
    "background:var(--acc);color:var(--acc-ink);border:0;border-radius:10px;padding:.5rem 1.1rem;"
    "font-weight:600;cursor:pointer;transition:background .15s ease,transform .12s ease,box-shadow .15s ease";
constexpr const char* kButtonHover = "background:var(--acc-hi);transform:translateY(-1px);box-shadow:0 3px 12px var(--shade)";

// Writes the rules in cascade order: where two matching selectors have equal specificity the later
// one wins, so several rules below depend on their place.
std::string rules() {
  std::string r;
  auto rule = [&](const char* sel, const std::string& decl) {
    r += sel;
    r += '{';
    r += decl;
    r += '}';
  };
  rule("html,body",
       "margin:0;background:var(--bg);color:var(--ink);font-family:system-ui,sans-serif;overflow-wrap:break-word");
  rule("a", "color:var(--link);text-decoration:none");
  rule("a:hover", "text-decoration:underline");
  rule("code", "color:var(--acc);overflow-wrap:anywhere");
  rule(".app",
       "max-width:54rem;margin:0 auto;box-sizing:border-box;padding:14px 16px;display:flex;flex-direction:column;gap:12px");
  // The header and its navigation wrap, so a narrow window shows every tab.
  rule("header", "display:flex;flex-wrap:wrap;gap:8px 12px;align-items:center;justify-content:space-between;flex:none");
  rule("h1", "font-size:1.1rem;margin:0;color:var(--acc)");
  rule(".msgline", "color:var(--faint);font-size:.78rem;font-weight:400;margin-left:14px;white-space:nowrap");
  rule(".msgline .n", "color:var(--acc);font-weight:600");
  rule("nav", "display:inline-flex;flex-wrap:wrap;align-items:center;gap:6px");
  rule("nav a", "padding:4px 12px;border:1px solid var(--line);border-radius:10px;color:var(--dim);font-size:.85rem");
  rule("nav a.active", "border-color:var(--acc-line);color:var(--acc)");
  // A page's own app box inside the frame's takes its width: with the
  // frame's auto margins it would grow to its widest table instead.
  rule(".app .app", "margin:0;padding:0;max-width:none;min-width:0");
  rule(".panel", "border:1px solid var(--line);border-radius:16px;background:var(--panel);padding:14px");
  rule(".panel h2", "font-size:1rem;margin:.1rem 0 .55rem;color:var(--acc)");
  rule(".panel p", "line-height:1.5;font-size:.92rem;margin:.45rem 0");
  rule("li", "margin:.3rem 0");
  rule("ul", "padding-left:1.1rem");
  rule("input,textarea,select",
       "background:var(--panel2);color:var(--ink);border:1px solid var(--faint);border-radius:10px;"
       "padding:.45rem .6rem;font:inherit;box-sizing:border-box;width:100%");
  // Must follow the shared field rule. Both weigh one element name, so placed earlier this rule
  // would lose its arrow image to that rule's `background` shorthand and its `width:auto` to
  // `width:100%`. The arrow's colour starts with %23 because a bare "#" would begin the URL's
  // fragment.
  rule("select",
       "width:auto;appearance:none;-webkit-appearance:none;padding-right:2rem;"
       "background-image:url(\"data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='10' "
       "height='6'><path d='M0 0l5 6 5-6z' fill='%2399a3ad'/></svg>\");"
       "background-repeat:no-repeat;background-position:right .7rem center");
  rule("option", "background:var(--panel2);color:var(--ink)");
  // A box sits beside its label, not stretched over the width above it.
  rule("input[type=checkbox],input[type=radio]", "width:auto;margin:0 .45rem 0 0;vertical-align:middle");
  rule("label.chk,label.check", "display:inline-flex;align-items:center");
  rule("img,video,iframe", "max-width:100%");
  rule("pre", "overflow-x:auto;max-width:100%");
  rule("::placeholder", "color:var(--faint);opacity:1");
  rule(".filebtn", std::string("display:inline-block;") + kButton);
  rule(".filebtn:hover", kButtonHover);
  // Comes after the hover rule, as a pressed button is also hovered and the two selectors weigh
  // the same.
  rule(".filebtn:active", "transform:translateY(0);background:var(--acc-lo)");
  rule("button", kButton);
  rule("button:hover", kButtonHover);
  rule(".themebtn",
       "background:transparent;border:1px solid var(--faint);color:var(--dim);border-radius:10px;padding:2px 9px;"
       "font-size:1rem;line-height:1.3;box-shadow:none");
  rule(".themebtn:hover", "background:var(--panel2);color:var(--ink)");
  rule(".log",
       "max-height:52vh;overflow-y:auto;border:1px solid var(--line);border-radius:12px;background:var(--log);"
       "padding:10px;display:flex;flex-direction:column;gap:8px");
  rule(".msg", "max-width:85%;padding:7px 11px;border-radius:12px;font-size:.92rem;line-height:1.4;overflow-wrap:anywhere");
  // In the flex column of `.log`, `align-self` puts `.in` at the start edge and `.sent` at the end
  // edge, each as wide as its content needs, up to the 85% set by `.msg`.
  rule(".in", "align-self:flex-start;background:var(--in);border:1px solid var(--in-line);border-bottom-left-radius:4px");
  rule(".sent",
       "align-self:flex-end;background:var(--sent);border:1px solid var(--acc-line);border-bottom-right-radius:4px");
  rule(".meta", "color:var(--faint);font-size:.75rem;margin-top:2px");
  rule(".note", "color:var(--dim);font-size:.85rem");
  rule(".dot",
       "display:inline-block;width:.55em;height:.55em;border-radius:50%;margin-right:.4em;vertical-align:middle;"
       "box-sizing:border-box");
  // The dots use fixed colours instead of theme variables, so these do not change with the scheme.
  rule(".doton", "background:#4ade80;box-shadow:0 0 6px rgba(74,222,128,.6)");
  rule(".dotoff", "background:#4b5563");
  rule(".dotunk", "background:transparent;border:1px solid #4b5563");
  rule(".groupsbar", "font-size:.85rem;color:var(--dim)");
  rule(".hleft", "display:flex;flex-wrap:wrap;align-items:center;gap:8px 14px");
  rule(".mailacts", "display:flex;gap:6px;align-items:center");
  rule(".mailacts a",
       "font-size:.76rem;color:var(--dim);border:1px solid var(--line);border-radius:9px;padding:2px 8px;"
       "display:inline-flex;align-items:center;gap:5px;line-height:1.4");
  rule(".mailacts a:hover", "color:var(--ink);border-color:var(--acc-line);text-decoration:none");
  rule(".mailacts a b", "color:var(--acc);font-weight:600;font-size:.7rem");
  rule(".mailacts a svg", "width:14px;height:14px");
  rule(".refused", "color:var(--warn)");
  // Small pieces of the mail pages, read alike on every page.
  rule(".errnote", "color:var(--warn);font-weight:600");
  rule(".dim", "color:var(--dim)");
  rule(".hint", "color:var(--faint);font-size:.85rem");
  rule(".chip",
       "display:inline-block;border:1px solid var(--line);border-radius:8px;padding:0 .45rem;margin:0 .3rem .2rem 0;"
       "font-size:.78rem;color:var(--dim)");
  rule(".chip.on", "border-color:var(--acc-line);color:var(--acc)");
  rule(".minibtn",
       "display:inline-block;font-size:.78rem;padding:.2rem .55rem;border:1px solid var(--faint);border-radius:8px;"
       "background:none;color:var(--ink);font-weight:400");
  rule("a.btn", "display:inline-block;background:var(--acc);color:var(--acc-ink);border-radius:10px;padding:.4rem .9rem;"
                "font-weight:600");
  rule(".unsubbox", "border:1px solid var(--line);border-radius:12px;padding:.6rem .8rem;margin:.5rem 0;"
                    "background:var(--panel)");
  // Stays last: a media query adds no specificity, so these override the earlier `.app` and
  // `.msgline` rules by order alone. The nested `.app .app` keeps its zero padding, having two
  // classes.
  r += "@media (max-width:640px){.app{padding:10px}.msgline{margin-left:8px;white-space:normal}}";
  return r;
}

// Runs in the head, so a saved theme is set before the body is parsed. The button does not exist
// at that point, hence the wait for DOMContentLoaded. Storage access can throw when the browser
// blocks it, so both uses are caught; the choice then lasts for the current page only. Without a
// data-theme attribute the first click starts from the system's scheme, so a light system goes to
// dark. The text sits raw inside a script element and must not contain "</script".
constexpr const char* kThemeScript =
    "(function(){try{var t=localStorage.getItem('tovu-theme');if(t){document.documentElement.setAttribute("
    "'data-theme',t);}}catch(e){}"
    "document.addEventListener('DOMContentLoaded',function(){var b=document.getElementById('themebtn');"
    "if(!b){return;}b.addEventListener('click',function(){var r=document.documentElement;"
    "var cur=r.getAttribute('data-theme')||(window.matchMedia('(prefers-color-scheme: light)').matches?"
    "'light':'dark');var next=cur==='light'?'dark':'light';r.setAttribute('data-theme',next);"
    "b.textContent=next==='light'?'\\u25D1':'\\u25D0';"
    "try{localStorage.setItem('tovu-theme',next);}catch(e){}});});})();";

constexpr const char* kCog =
    "<svg viewBox=\"0 0 24 24\" width=\"14\" height=\"14\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"1.8\" stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">"
    "<circle cx=\"12\" cy=\"12\" r=\"3\"/>"
    "<path d=\"M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 "
    "0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 "
    "1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 "
    "2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 "
    "1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 "
    "4h-.1a1.7 1.7 0 0 0-1.5 1z\"/></svg>";

struct Tab {
  const char* label;
  const char* href;
};
// The order here is the order on the page. The label is both the visible text and the name that
// nav_html compares with `active`.
constexpr Tab kTabs[] = {{"mail", "/mail"},       {"chat", "/"},        {"groups", "/groups"},
                         {"search", "/search"},   {"publish", "/publish"}, {"files", "/files"},
                         {"relay", "/relay"},     {"call", "/call"}};

// The tabs with the one named `active` marked (none for any other name),
// then the theme button.
std::string nav_html(std::string_view active) {
  bool marks = false;
  // A tab is marked only when its label is in this list as well as in kTabs, so a new tab needs
  // both entries.
  for (const char* name : {"mail", "chat", "groups", "search", "publish", "files", "call"}) marks |= active == name;
  std::string h = "<nav>";
  bool first = true;
  for (const Tab& t : kTabs) {
    if (!first) h += ' ';
    first = false;
    h += "<a ";
    if (marks && active == t.label) h += "class=\"active\" ";
    h += "href=\"";
    h += t.href;
    h += "\">";
    h += t.label;
    h += "</a>";
  }
  h += " <button type=\"button\" id=\"themebtn\" class=\"themebtn\" title=\"light / dark\" "
       "aria-label=\"toggle light or dark theme\">\xE2\x97\x90</button></nav>";
  return h;
}

// Returns everything up to the end of the style element and opens no body. The title is escaped
// because it is put into markup; the script and stylesheet go in as they are, since entities are
// not decoded inside those elements.
std::string head_of(const std::string& title) {
  std::string h;
  h.reserve(8192);
  h += "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width,initial-scale=1\">"
       "<meta name=color-scheme content=\"dark light\"><title>";
  h += core::html_escape(title);
  h += " \xE2\x80\x94 TOVU Zedazur</title><script>";
  h += kThemeScript;
  h += "</script><style>";
  h += frame_css();
  h += "</style>";
  return h;
}

std::mutex g_counter_mu;
MailShortcutCounter g_counter;

std::string mail_shortcuts(shell::App& app) {
  MailShortcutCounter counter;
  {
    // Copied out so that neither the wait for the store nor the counting holds up
    // set_mail_shortcut_counter.
    std::lock_guard<std::mutex> g(g_counter_mu);
    counter = g_counter;
  }
  MailShortcutCounts n;
  // The counter runs with the store locked and is handed that store. Without a counter the store
  // is not locked at all and n keeps its defaults.
  if (counter) {
    auto store = shell::lock_sound(app.store);
    n = counter(app, *store);
  }
  std::string s = "<div class=\"mailacts\"><a href=\"/mail/settings\" title=\"mail accounts\" "
                  "aria-label=\"mail accounts settings\">";
  s += kCog;
  s += "</a>\n             <a href=\"/mail/lists\" title=\"newsletters and unsubscribes\">lists<b>";
  s += std::to_string(n.lists);
  s += "</b></a><a href=\"/mail/rules\" title=\"mail rules\">rules<b>";
  s += std::to_string(n.rules);
  s += "</b></a></div>";
  return s;
}

}  // namespace

namespace {

std::mutex g_view_mu;
MessagingView g_view;

// Returns a copy, so callers run the view's functions without the mutex, and a view replaced
// meanwhile stays usable until they finish.
MessagingView current_view() {
  std::lock_guard<std::mutex> g(g_view_mu);
  return g_view;
}

}  // namespace

void set_messaging_view(MessagingView view) {
  std::lock_guard<std::mutex> g(g_view_mu);
  g_view = std::move(view);
}

void set_mail_shortcut_counter(MailShortcutCounter counter) {
  std::lock_guard<std::mutex> g(g_counter_mu);
  g_counter = std::move(counter);
}

// The same text that head_of puts in the page. The policy in csp.cpp hashes it, so a script
// changed in only one place would be blocked.
std::string_view theme_script() { return kThemeScript; }

const std::string& theme_css() {
  // Dark is the default, and the media query swaps in light for a light system. The data-theme
  // rules outrank plain :root by their attribute, so a chosen theme beats the system's: with
  // "dark" chosen on a light system, the first three blocks match and the third wins.
  static const std::string css = std::string(":root{") + kDark + "}@media (prefers-color-scheme:light){:root{" +
                                 kLight + "}}:root[data-theme=dark]{" + kDark + "}:root[data-theme=light]{" +
                                 kLight + "}";
  return css;
}

// Built on the first call and kept until the program ends. C++ makes that initialisation
// thread-safe, and callers may hold on to the reference.
const std::string& frame_css() {
  static const std::string css = theme_css() + rules();
  return css;
}

// `page_name` is the title and also picks the marked tab, an empty one marking "chat". The name
// "mail" adds the shortcuts, whose counter takes the store's lock.
std::string groups_head(shell::App& app, const std::string& page_name) {
  std::string h = head_of(page_name);
  h += "<body><div class=\"app\"><header><div class=\"hleft\">";
  h += brand_line(app);
  if (page_name == "mail") h += mail_shortcuts(app);
  h += "</div>";
  h += nav_html(page_name.empty() ? "chat" : page_name);
  h += "</header>";
  return h;
}

std::string doc_head(const std::string& title) { return head_of(title); }

// The same frame without any app state, so it has no message count and no mail shortcuts. The
// title doubles as the tab name: "files" marks that tab, while a title outside nav_html's list
// marks none.
std::string plain_head(const std::string& title) {
  std::string h = head_of(title);
  h += "<body><div class=\"app\"><header><h1>TOVU Zedazur</h1>";
  h += nav_html(title);
  h += "</header>";
  return h;
}

std::string brand_line(shell::App& app) {
  const MessagingView view = current_view();
  // An unset function counts as 0 messages, so the header can be drawn before a view is
  // registered.
  const std::size_t received = view.received ? view.received(app) : 0;
  // Only chat messages received count here, so the label says so.
  return "<h1>TOVU Zedazur <span class=\"msgline\">chat messages received: <span class=\"n\">" +
         std::to_string(received) +
         "</span></span></h1>";
}

// Group ids go into a query and names into HTML text, so each is escaped for its own place.
// Without a `groups` function the list is empty, and the bar offers the link to start one.
std::string groups_bar(shell::App& app) {
  const MessagingView view = current_view();
  const std::vector<GroupLink> groups = view.groups ? view.groups(app) : std::vector<GroupLink>{};
  std::string s = "<div class=\"groupsbar\">";
  if (groups.empty()) {
    s += "no groups yet \xE2\x80\x94 <a href=\"/groups\">start one</a>";
  } else {
    s += "groups: ";
    for (const GroupLink& g : groups) {
      s += "<a href=\"/room?id=" + core::pct_encode(g.id) + "\">" + core::html_escape(g.name) + "</a> ";
    }
    s += "<a href=\"/groups\">+</a>";
  }
  s += "</div>";
  return s;
}

}  // namespace gateway
