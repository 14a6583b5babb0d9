// The real program's pages as a person reads them: on a store that holds
// chat, a group, a published page, HTML and plain mail and a newsletter,
// headless Chromium walks every page reachable from the start page and the
// answers of the forms (a delivered and a failed send, refusals, notes),
// once with the system set to a light colour scheme and once to a dark
// one, and measures the contrast of every visible text and control edge
// against what is really behind it (WCAG 2.1 AA). Each page is laid out at
// 1280 and at 400 pixels: nothing may be wider than the window, an opened
// message must be in view, every field must be labelled and named, and
// every page must lead on. A screenshot of each page, wide in the dark
// scheme and narrow, is kept under the build folder. The same run's standard error is checked line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "atrest/sidecar.h"
#include "mail/reader.h"
#include "mailsync/module.h"
#include "messaging/records.h"
#include "temp_dir.h"
#include "testsupport/browser.h"
#include "testsupport/chromium.h"
#include "testsupport/net.h"
#include "testsupport/program.h"
#include "tovu_app/datadir.h"

namespace {

using nlohmann::json;
using tovu_test::TempDir;

const std::string kTourBin = TOVU_ZEDAZUR_BIN;
const std::string kArtefacts = std::string(TOVU_ARTEFACT_DIR) + "/pages-tour";

// Runs in the page: every visible text and every control edge whose
// contrast is below AA, as [{what, where, text, ratio, need}], and how many
// were measured. Text inside a message's own HTML is the sender's, not the
// program's, and is left out; so is a disabled control.
const char kContrastScript[] = R"JS((function(scheme){
function parse(c){var m=/rgba?\(([^)]*)\)/.exec(c||'');if(!m)return null;
 var p=m[1].split(/[\s,\/]+/).filter(function(x){return x.length;}).map(parseFloat);
 return {r:p[0],g:p[1],b:p[2],a:p.length>3?p[3]:1};}
function over(t,b){var a=t.a+b.a*(1-t.a);if(!a)return {r:0,g:0,b:0,a:0};
 function mix(x,y){return (x*t.a+y*b.a*(1-t.a))/a;}
 return {r:mix(t.r,b.r),g:mix(t.g,b.g),b:mix(t.b,b.b),a:a};}
function lum(c){function ch(v){v/=255;return v<=0.03928?v/12.92:Math.pow((v+0.055)/1.055,2.4);}
 return 0.2126*ch(c.r)+0.7152*ch(c.g)+0.0722*ch(c.b);}
function ratio(x,y){var a=lum(x),b=lum(y);return (Math.max(a,b)+0.05)/(Math.min(a,b)+0.05);}
var canvas=scheme==='dark'?{r:18,g:18,b:18,a:1}:{r:255,g:255,b:255,a:1};
function behind(el){var layers=[];
 for(var e=el;e;e=e.parentElement){var c=parse(getComputedStyle(e).backgroundColor);
  if(c&&c.a>0){layers.push(c);if(c.a>=1)break;}}
 var bg=canvas;for(var i=layers.length-1;i>=0;i--)bg=over(layers[i],bg);return bg;}
function opacity(el){var o=1;for(var e=el;e;e=e.parentElement)o*=parseFloat(getComputedStyle(e).opacity);return o;}
function where(el){var s=[];for(var e=el;e&&e!==document.body&&s.length<4;e=e.parentElement){
  var t=e.tagName.toLowerCase(),id=e.getAttribute('id');if(id)t+='#'+id;
  if(typeof e.className==='string'&&e.className.trim())t+='.'+e.className.trim().split(/\s+/).join('.');
  s.unshift(t);}return s.join(' > ');}
function visible(el){if(!el.getClientRects().length)return false;var st=getComputedStyle(el);
 return st.visibility!=='hidden'&&opacity(el)>0.01;}
function sender_styled(el){var box=el.closest('.htmlemail');if(!box)return false;
 for(var e=el;e&&e!==box;e=e.parentElement)if(e.hasAttribute('style')||e.hasAttribute('bgcolor'))return true;return false;}
function skipped(el){return sender_styled(el)||!!el.closest('script,style,noscript,template,option')||
 el.matches(':disabled')||!!el.closest('fieldset:disabled');}
function large(st){var px=parseFloat(st.fontSize),w=parseInt(st.fontWeight,10)||400;return px>=24||(px>=18.66&&w>=700);}
var bad=[],measured=0;
function check(el,color,text,st){var bg=behind(el);var fg=parse(color);if(!fg)return;
 fg=over({r:fg.r,g:fg.g,b:fg.b,a:fg.a*opacity(el)},bg);var r=ratio(fg,bg),need=large(st)?3:4.5;measured++;
 if(r<need-0.005)bad.push({what:'text',where:where(el),text:text.trim().slice(0,40),ratio:Math.round(r*100)/100,need:need});}
var all=document.body?document.body.querySelectorAll('*'):[];
for(var i=0;i<all.length;i++){var el=all[i];if(skipped(el)||!visible(el))continue;var st=getComputedStyle(el);
 var own='';for(var n=el.firstChild;n;n=n.nextSibling)if(n.nodeType===3)own+=n.nodeValue;
 var tag=el.tagName;
 if(own.trim())check(el,st.color,own,st);
 if(tag==='INPUT'||tag==='TEXTAREA'||tag==='SELECT'){var type=(el.getAttribute('type')||'').toLowerCase();
  if(['hidden','checkbox','radio','file','range','color','image'].indexOf(type)>=0)continue;
  if(tag!=='SELECT'&&el.value)check(el,st.color,el.value,st);
  if(tag==='SELECT'&&el.selectedOptions.length)check(el,st.color,el.selectedOptions[0].text,st);
  if(tag!=='SELECT'&&!el.value&&el.placeholder)check(el,getComputedStyle(el,'::placeholder').color,el.placeholder,st);}
 if(tag==='INPUT'||tag==='TEXTAREA'||tag==='SELECT'||tag==='BUTTON'){
  var type2=(el.getAttribute('type')||'').toLowerCase();
  if(tag==='INPUT'&&['hidden','checkbox','radio','file','range','color','image'].indexOf(type2)>=0)continue;
  var outside=el.parentElement?behind(el.parentElement):canvas;
  var own_bg=parse(st.backgroundColor),face=own_bg?over(own_bg,outside):outside;
  var bw=parseFloat(st.borderTopWidth)||0,edge=parse(st.borderTopColor);
  var has_edge=bw>0&&st.borderTopStyle!=='none'&&edge&&edge.a>0;
  if(!has_edge&&(!own_bg||own_bg.a===0))continue;
  var best=ratio(face,outside);if(has_edge)best=Math.max(best,ratio(over(edge,outside),outside));
  measured++;
  if(best<2.995)bad.push({what:'control edge',where:where(el),text:(el.textContent||el.placeholder||el.name||'').trim().slice(0,40),
   ratio:Math.round(best*100)/100,need:3});}}
return JSON.stringify({bad:bad,measured:measured});})(%SCHEME%))JS";

// Colours are measured settled: a change of scheme would otherwise be
// caught half-way through a button's colour transition.
const char kSettleScript[] =
    "(function(){var s=document.createElement('style');s.textContent='*,*::before,*::after{transition:none!important;"
    "animation:none!important}';(document.head||document.documentElement).appendChild(s);return 'ok';})()";

// Same-origin links of the page that a person can follow to another page:
// not the hand-over to the system browser, downloads, raw records, proxied
// pictures, a published page's own content, or a call that would start.
const char kLinksScript[] = R"JS(JSON.stringify(Array.from(document.querySelectorAll('a[href]')).map(function(a){return a.href;})))JS";

// What sticks out of the window sideways: the document's scroll width and
// up to eight elements whose box crosses an edge without a scrolling box
// around them that stays inside.
const char kLayoutScript[] = R"JS((function(){var w=document.documentElement.clientWidth,out=[];
function where(el){var t=el.tagName.toLowerCase();if(el.id)t+='#'+el.id;
 if(typeof el.className==='string'&&el.className.trim())t+='.'+el.className.trim().split(/\s+/).join('.');return t;}
var all=document.body?document.body.querySelectorAll('*'):[];
for(var i=0;i<all.length&&out.length<8;i++){var el=all[i];if(!el.getClientRects().length)continue;
 var r=el.getBoundingClientRect();if(r.width===0||(r.right<=w+1&&r.left>=-1))continue;var held=false;
 for(var e=el.parentElement;e&&e!==document.body;e=e.parentElement){var st=getComputedStyle(e);
  if(st.overflowX!=='visible'){var pr=e.getBoundingClientRect();if(pr.right<=w+1&&pr.left>=-1){held=true;break;}}}
 if(!held)out.push(where(el)+' '+Math.round(r.left)+'..'+Math.round(r.right));}
return JSON.stringify({scroll:document.documentElement.scrollWidth,width:w,over:out});})())JS";

// Fields without a name or without a label a screen reader can say.
const char kLabelScript[] = R"JS(JSON.stringify(Array.from(document.querySelectorAll('input,select,textarea')).filter(function(e){
var t=(e.getAttribute('type')||'').toLowerCase();if(['hidden','submit','button','reset','image'].indexOf(t)>=0)return false;
var named=!!(e.getAttribute('name')||'').trim();
var labelled=Array.from(e.labels||[]).some(function(l){return l.textContent.trim().length>0;})||
 !!(e.getAttribute('aria-label')||'').trim()||!!e.getAttribute('aria-labelledby');
return !named||!labelled;}).map(function(e){return e.outerHTML.slice(0,140);})))JS";

// Links that lead to another of the program's pages.
const char kWayOnScript[] = R"JS(Array.from(document.querySelectorAll('a[href]')).filter(function(a){
var u=new URL(a.href,location.href);return u.origin===location.origin&&(u.pathname+u.search)!==(location.pathname+location.search);
}).length)JS";

// Where the opened message's heading stands in the window, and its height.
const char kOpenedScript[] =
    "(function(){var h=document.querySelector('.reader .head');if(!h)return 'none';"
    "return JSON.stringify({top:h.getBoundingClientRect().top,height:innerHeight});})()";

bool followable(const std::string& path) {
  for (const char* no : {"/open", "/mail/attach", "/raw", "/mail/img", "/page/view", "/file", "/share", "/badge",
                         "/notify", "/call/"}) {
    const std::size_t n = std::char_traits<char>::length(no);
    if (path.compare(0, n, no) == 0 && (path.size() == n || path[n] == '?' || no[n - 1] == '/')) return false;
  }
  return path.rfind("/call?", 0) != 0;
}

// One page per path and set of query names: the values only pick which
// message, folder or group a page shows, not how it is built.
std::string page_key(const std::string& path) {
  const std::size_t q = path.find('?');
  std::string key = path.substr(0, q);
  if (q == std::string::npos) return key;
  std::set<std::string> names;
  std::string query = path.substr(q + 1);
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    std::string name = pair.substr(0, pair.find('='));
    if (!name.empty() && name != "t") names.insert(name);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  for (const auto& n : names) key += "|" + n;
  return key;
}

std::string slug(const std::string& path) {
  std::string s;
  for (char c : path) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s.empty() || s == "_" ? "start" : s.substr(0, 60);
}

// An inbox, a group with its room, so the chat, inbox and room pages show
// each kind of line; sealed as the program seals them.
void seed_side_files(const std::string& store) {
  std::filesystem::create_directories(store);
  auto id = tovu_app::read_or_create_identity(store + "/id.key");
  ASSERT_TRUE(id.ok()) << id.error();
  const atrest::Key key = atrest::key_from_identity(*id);
  const std::string sha(64, 'a');
  const messaging::Inbox inbox = {
      {"message", "3.1.1.4", sha, "in", "ann", "me", 1700000400, "in the room", std::string("g1"), {}},
      {"message", "3.1.1.3", sha, "sent", "me", "ann", 1700000300, "sent to ann", {}, {}},
      {"notes.txt", "10.1.1.1", sha, "file", "ann", {}, 1700000200, {}, {}, {}},
      {"message", "3.1.1.1", sha, "in", "ann", "me", 1700000100, "hello from ann", {}, {}},
  };
  const messaging::Groups groups = {{"g1", "crew", {"ann", "bob"}}};
  ASSERT_TRUE(atrest::write_side_file(key, store + "/inbox.json", messaging::inbox_json(inbox)).ok());
  ASSERT_TRUE(atrest::write_side_file(key, store + "/groups.json", messaging::groups_json(groups)).ok());
}

std::string location_of(const std::string& answer) {
  const std::size_t at = answer.find("\nLocation: ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + 11;
  return answer.substr(from, answer.find_first_of("\r\n", from) - from);
}

// An unrated published page, and imported mail: an HTML mail whose body
// holds a remote picture, a newsletter with its unsubscribe headers and
// links, and a plain-text mail. Returns the page the first import leads to
// (the folder it filed into).
std::string seed_pages(testsupport::Program& p, const std::string& dir) {
  auto pub = p.post("/publish", {{"title", "garden notes"},
                                 {"content", "<!doctype html><h1>garden</h1><p>tomatoes</p>"},
                                 {"summary", "the garden"},
                                 {"listed", "1"}});
  EXPECT_EQ(pub.status, 200) << pub.body;
  const std::pair<const char*, const char*> mails[] = {
      {"one.eml",
       "From: Carl <carl@example.test>\r\nTo: me@example.test\r\nSubject: a picture for you\r\n"
       "Date: Thu, 10 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<p>look at this</p><img src=\"http://127.0.0.1:9/p.png\" alt=\"p\">\r\n"},
      {"news.eml",
       "From: Garden News <news@lists.example.test>\r\nTo: me@example.test\r\nSubject: tomatoes this week\r\n"
       "Date: Wed, 09 Dec 2026 08:00:00 +0000\r\nList-Id: Garden News <garden.lists.example.test>\r\n"
       "List-Unsubscribe: <https://lists.example.test/u?x=1>, <mailto:leave@lists.example.test>\r\n"
       "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n<h1>Garden News</h1><h2>this week</h2><p>Read <a "
       "href=\"https://lists.example.test/a\">the news</a>, <code>code</code>.</p><p><a "
       "href=\"https://lists.example.test/u?x=1\">Unsubscribe</a></p>\r\n"},
      {"plain.eml",
       "From: Dora <dora@example.test>\r\nTo: me@example.test\r\nSubject: plain words\r\n"
       "Date: Tue, 08 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "see https://example.test/tomatoes for the tomatoes\r\n"},
  };
  std::string first;
  for (const auto& [name, text] : mails) {
    const std::string eml = dir + "/" + name;
    testsupport::put(eml, text);
    const std::string at =
        location_of(p.curl({"-F", "file=@" + eml + ";type=message/rfc822", p.base() + "/mail/import"}));
    EXPECT_FALSE(at.empty()) << name;
    if (first.empty()) first = at;
  }
  return first.empty() ? "/mail" : first;
}

struct Finding {
  std::string page, scheme;
  json item;
};

// What one tour finds beyond contrast: each a line naming the page.
struct Tour {
  std::vector<std::string> pages;  // every page measured, by its label
  std::vector<Finding> contrast;
  std::vector<std::string> faults;
  std::size_t measured = 0;
};

constexpr int kWide = 1280, kNarrow = 400, kHigh = 800;

// The page the tab shows, measured: contrast in both schemes at 1280
// pixels, the layout at 1280 and 400, its fields and its ways on.
void check_page(testsupport::Browser& b, const std::string& label, Tour& t) {
  t.pages.push_back(label);
  EXPECT_TRUE(b.eval(kSettleScript).ok());
  EXPECT_TRUE(b.set_window(kWide, kHigh).ok());
  for (const char* scheme : {"light", "dark"}) {
    EXPECT_TRUE(b.emulate_color_scheme(scheme).ok());
    std::string script = kContrastScript;
    script.replace(script.find("%SCHEME%"), 8, json(scheme).dump());
    auto got = b.eval(script);
    if (!got.ok()) {
      ADD_FAILURE() << label << ": " << got.error();
      continue;
    }
    json r = json::parse(*got);
    t.measured += r["measured"].get<std::size_t>();
    for (const json& item : r["bad"]) t.contrast.push_back({label, scheme, item});
  }
  EXPECT_TRUE(b.screenshot(kArtefacts + "/dark-" + slug(label) + ".png").ok()) << label;
  if (auto fields = b.eval(kLabelScript); fields.ok()) {
    for (const json& f : json::parse(*fields)) t.faults.push_back(label + ": a field without a label or a name: " + f.get<std::string>());
  }
  if (b.eval(kWayOnScript).value_or("0") == "0") t.faults.push_back(label + ": no link leads on from this page");
  for (int width : {kWide, kNarrow}) {
    if (width != kWide) {
      EXPECT_TRUE(b.set_window(width, kHigh).ok());
    }
    auto got = b.eval(kLayoutScript);
    if (!got.ok()) continue;
    json r = json::parse(*got);
    if (r["scroll"].get<int>() > r["width"].get<int>() || !r["over"].empty())
      t.faults.push_back(label + " at " + std::to_string(width) + " px: " + std::to_string(r["scroll"].get<int>()) +
                         " px wide; out of the window: " + r["over"].dump());
  }
  if (label.find("msg=") != std::string::npos) {
    auto opened = b.eval(kOpenedScript);
    json r = json::parse(opened.value_or("null"), nullptr, false);
    if (!r.is_object() || r["top"].get<double>() >= r["height"].get<double>())
      t.faults.push_back(label + " at 400 px: the opened message is not in view (" + opened.value_or("") + ")");
  }
  EXPECT_TRUE(b.screenshot(kArtefacts + "/narrow-" + slug(label) + ".png").ok()) << label;
}

// Posts a form from the page the tab shows, as its button would, and
// waits for the answer.
core::Status post_in(testsupport::Browser& b, const std::string& path, const testsupport::Fields& fields) {
  std::string js = "(function(){var f=document.createElement('form');f.method='post';f.action=" + json(path).dump() + ";";
  for (const auto& [k, v] : fields) {
    js += "var i=document.createElement('input');i.type='hidden';i.name=" + json(k).dump() + ";i.value=" +
          json(v).dump() + ";f.appendChild(i);";
  }
  js += "var s=document.createElement('button');s.type='submit';s.id='tour-post';s.textContent='go';f.appendChild(s);"
        "document.body.appendChild(f);return 'ok';})()";
  if (auto made = b.eval(js); !made.ok()) return made.take_error();
  return b.click("#tour-post");
}

// The answers and refusals a person meets after a form or a bad address.
struct Answer {
  const char* label;
  const char* path;
  testsupport::Fields fields;  // empty: a GET of the path
};

std::vector<Answer> answers(const std::string& bob_ttp, const std::string& bob_key) {
  const std::string sha(64, 'a');
  return {
      {"POST /compose delivered", "/compose", {{"to", "bob"}, {"peer", bob_ttp}, {"pin", bob_key}, {"text", "hello bob"}}},
      {"POST /compose failed", "/compose", {{"to", "carol"}, {"peer", "127.0.0.1:1"}, {"pin", bob_key}, {"text", "lost"}}},
      {"POST /publish published", "/publish", {{"title", "tour page"}, {"content", "<p>tour</p>"}, {"summary", "tour"}}},
      {"POST /publish refused", "/publish", {{"title", "x"}, {"content", "x"}, {"summary", " "}}},
      {"POST /rate refused", "/rate", {{"sha256", sha}, {"stars", "3"}}},
      {"POST /__tovu_submit submitted", "/__tovu_submit", {{"order", "two tomatoes"}}},
      {"POST /groups note", "/groups", {{"name", "tour crew"}, {"members", "ann"}}},
      {"POST /room note", "/room", {{"id", "g1"}, {"text", "to the crew"}}},
      {"POST /files note", "/files", {{"to", "bob"}, {"peer", bob_ttp}, {"data", ""}}},
      {"POST /call/answer note", "/call/answer", {{"call", "none"}, {"accept", "0"}}},
      {"POST /mail/addressbook saved", "/mail/addressbook", {{"action", "save-contact"}, {"name", "Ann"}, {"email", "ann@example.test"}}},
      {"POST /mail/addressbook refused", "/mail/addressbook", {{"action", "save-contact"}, {"email", "not an address"}}},
      {"GET 404", "/no/such/page", {}},
      {"GET /page bad coord", "/page?coord=x", {}},
      {"GET /page not a page", "/page?coord=7.1.1.3", {}},
      {"GET /mail error note", "/mail?note=the%20server%20said%20no&err=1", {}},
      {"GET /mail/lists/one gone", "/mail/lists/one?l=gone%40example.test", {}},
  };
}

// Walks the answers, then the pages from the start page, in one browser
// session; each page is measured as check_page says.
Tour tour(testsupport::Program& p, const std::string& imported, const std::string& bob_ttp, const std::string& bob_key) {
  Tour t;
  auto browser = testsupport::Browser::start();
  EXPECT_TRUE(browser.ok()) << browser.error();
  if (!browser.ok()) return t;
  testsupport::Browser& b = **browser;
  // The checks catch what they look for: an unlabelled field, a page with
  // no way on, a box wider than the window.
  EXPECT_TRUE(b.open("data:text/html,<body><input%20placeholder=x><div%20style='width:900px'>wide</div></body>").ok());
  EXPECT_TRUE(b.set_window(kNarrow, kHigh).ok());
  EXPECT_EQ(json::parse(b.eval(kLabelScript).value_or("[]")).size(), 1u);
  EXPECT_EQ(b.eval(kWayOnScript).value_or(""), "0");
  EXPECT_FALSE(json::parse(b.eval(kLayoutScript).value_or("{}")).value("over", json::array()).empty());
  // The first page takes the launch token and leaves the cookie.
  EXPECT_TRUE(b.open(p.browser_url("/")).ok());
  // Each form is posted from the page the tab shows, one of the program's.
  for (const Answer& a : answers(bob_ttp, bob_key)) {
    const core::Status st = a.fields.empty() ? b.open(p.base() + a.path) : post_in(b, a.path, a.fields);
    if (!st.ok()) {
      ADD_FAILURE() << a.label << ": " << st.error();
      continue;
    }
    check_page(b, a.label, t);
  }
  // Pages the program shows only while something holds it up (mail that
  // loads while a sync holds the store, an account lookup that runs),
  // written into a page of the gateway's origin without their scripts and
  // refresh, which would leave them before they are measured.
  const std::pair<const char*, std::string> held[] = {
      {"loading mail", mail::store_busy_page()},
      {"account lookup wait", mailsync::page_lookup_wait("ann@example.test", "/mail/settings", 1)},
  };
  for (const auto& [label, html] : held) {
    EXPECT_TRUE(b.open(p.base() + "/").ok());
    std::string still = std::regex_replace(html, std::regex("<script[^>]*>[\\s\\S]*?</script>"), "");
    still = std::regex_replace(still, std::regex("http-equiv"), "data-http-equiv");
    EXPECT_TRUE(b.eval("(function(){document.open();document.write(" + json(still).dump() +
                       ");document.close();return 'ok';})()")
                    .ok());
    check_page(b, label, t);
  }
  // The start page, the pages that only their address opens, and the
  // pages a button, a form or a folder picker opens: mail compose, a
  // search that finds mail and pages, and the folder the import filed into.
  std::deque<std::string> queue{"/",           "/inbox", "/compose", "/mail/compose", "/search?field=summary&q=tomatoes",
                                "/mail/sync/status", imported};
  std::set<std::string> seen;
  for (const auto& q : queue) seen.insert(page_key(q));
  while (!queue.empty()) {
    const std::string path = queue.front();
    queue.pop_front();
    if (auto st = b.open(p.base() + path); !st.ok()) {
      ADD_FAILURE() << path << ": " << st.error();
      continue;
    }
    if (b.eval("document.contentType").value_or("") != "text/html") continue;
    check_page(b, path, t);
    auto links = b.eval(kLinksScript);
    if (!links.ok()) continue;
    for (const json& l : json::parse(*links)) {
      std::string href = l.get<std::string>();
      if (href.rfind(p.base() + "/", 0) != 0) continue;
      std::string next = href.substr(p.base().size());
      next = next.substr(0, next.find('#'));
      if (next.empty() || !followable(next)) continue;
      // Every stored message is opened: plain, HTML and a newsletter's
      // each colour the reader differently.
      const bool message = next.find("&msg=") != std::string::npos && next.find("view=") == std::string::npos;
      if (seen.insert(message ? next : page_key(next)).second) queue.push_back(next);
    }
  }
  return t;
}

TEST(PagesTour, EveryPageReadsInBothSchemesAtAnyWidthAndEveryErrorLineIsPrefixed) {
  TempDir d;
  const std::string store = d / "data";
  seed_side_files(store);
  // A peer that takes a message, so the tour meets the delivered page.
  const std::string bob_ttp = "127.0.0.1:" + std::to_string(testsupport::free_port());
  testsupport::Program bob(kTourBin, d / "bob", {"--handle", "bob", "--ttp", bob_ttp});
  ASSERT_TRUE(bob.up()) << bob.log();
  ASSERT_TRUE(bob.wait_log("transport listening")) << bob.log();
  // A relay that is not there and a direct listener give the run lines of
  // the relay client and the transport besides the gateway's.
  testsupport::Program p(kTourBin, store,
                         {"--reach", "127.0.0.1:1/relay", "--ttp", "127.0.0.1:0", "--form-target", "9.1.1.1"},
                         {"TOVU_RELAY_DEBUG=1", "TC_SYNC_TRACE="});
  ASSERT_TRUE(p.up()) << p.log();
  const std::string imported = seed_pages(p, d.path);
  EXPECT_EQ(p.get("/no/such/page").status, 404);

  if (testsupport::have_chromium()) {
    std::filesystem::create_directories(kArtefacts);
    const Tour t = tour(p, imported, bob_ttp, bob.pubkey());
    const auto reached = [&](const std::string& must) {
      return std::any_of(t.pages.begin(), t.pages.end(),
                         [&](const std::string& x) { return x.substr(0, x.find('?')) == must; });
    };
    // The tour reached the pages a person reaches from the start page.
    for (const char* must : {"/", "/inbox", "/compose", "/groups", "/room", "/search", "/publish", "/files", "/relay",
                             "/call", "/mail", "/mail/settings", "/mail/compose", "/mail/rules", "/mail/lists",
                             "/mail/lists/one", "/mail/addressbook", "/mail/sync/status", "/page"}) {
      EXPECT_TRUE(reached(must)) << must << " was not reached";
    }
    // The messages the import filed, opened in the reader.
    EXPECT_TRUE(std::any_of(t.pages.begin(), t.pages.end(),
                            [](const std::string& x) { return x.find("&msg=") != std::string::npos; }));
    EXPECT_GT(t.measured, t.pages.size() * 20);
    for (const Finding& f : t.contrast) {
      ADD_FAILURE() << f.page << " (" << f.scheme << "): " << f.item["what"].get<std::string>() << " of "
                    << f.item["where"].get<std::string>() << " \"" << f.item["text"].get<std::string>() << "\" is "
                    << f.item["ratio"] << ":1, needs " << f.item["need"] << ":1";
    }
    for (const std::string& f : t.faults) ADD_FAILURE() << f;
  } else {
    for (const char* path : {"/", "/search?q=garden", "/mail", "/mail/settings", "/relay", "/room?id=g1"})
      EXPECT_EQ(p.get(path).status, 200) << path;
  }

  // Every line the program wrote on standard error, through start-up, the
  // pages, its failed relay and its shut-down, carries the prefix.
  EXPECT_EQ(p.stop(), 0);
  const std::string log = p.log();
  EXPECT_NE(log.find("tovu-contact: refused 404"), std::string::npos) << log;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t nl = log.find('\n', at);
    const std::string line = log.substr(at, nl - at);
    EXPECT_EQ(line.rfind("tovu-contact: ", 0), 0u) << line;
    at = nl + 1;
  }
}

}  // namespace
