// The rules page: the filing rules in the order they are tried, and the
// form that adds one or saves changes.
#include "mail/folders.h"
#include "mail/pages.h"
#include "mail/rules.h"
#include "page_util.h"
#include "shell/locked.h"

namespace mail {
namespace {

using pages::esc;

// The value is escaped for a quoted attribute, but name is written as it stands, so callers pass a
// fixed word there.
std::string hidden(const char* name, const std::string& value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + esc(value) + "\">";
}

// Marks the word equal to chosen as selected. When chosen is none of the words, no option is
// marked and the browser picks the first.
std::string options(std::initializer_list<const char*> words, const std::string& chosen) {
  std::string h;
  for (const char* w : words)
    h += std::string("<option value=\"") + w + "\"" + (chosen == w ? " selected" : "") + ">" + w + "</option>";
  return h;
}

// Gives plain text, not HTML: pattern and folder are unescaped here, so rule_item runs the whole
// line through esc. A disabled rule with field from, mode contains and pattern news reads: off ·
// if from contains "news" → Newsletters.
std::string summary(const Rule& r) {
  return (r.enabled ? "" : "off \xC2\xB7 ") + std::string("if ") + r.field + " " + r.mode + " \"" + r.pattern +
         "\" \xE2\x86\x92 " + r.folder;
}

// i is the rule's place in the list from zero and n the list's length; together they decide which
// move buttons appear.
std::string rule_item(const Rule& r, std::size_t i, std::size_t n) {
  const std::string open = "<form method=\"post\" action=\"/mail/rules\">";
  std::string h = "<li class=\"" + std::string(r.enabled ? "" : "offrow") + "\"><span class=\"rulenum\">" +
                  std::to_string(i + 1) + "</span><div class=\"txt\"><b>" + esc(summary(r)) + "</b></div>";
  // The first rule cannot go up and the last cannot go down. Of three rules, i = 0 gets down, i =
  // 1 both and i = 2 up; a lone rule gets neither.
  if (i > 0)
    h += open + hidden("action", "move") + hidden("id", r.id) + hidden("dir", "up") +
         "<button class=\"minibtn\" title=\"move up\">\xE2\x86\x91</button></form>";
  if (i + 1 < n)
    h += open + hidden("action", "move") + hidden("id", r.id) + hidden("dir", "down") +
         "<button class=\"minibtn\" title=\"move down\">\xE2\x86\x93</button></form>";
  h += "<a class=\"minibtn\" href=\"/mail/rules?edit=" + esc(r.id) + "\">edit</a>";
  h += open + hidden("action", "delete") + hidden("id", r.id) +
       "<button class=\"minibtn danger\" title=\"remove\">remove</button></form></li>";
  return h;
}

}  // namespace

// Copies the rules and folder names out of the store, picks the rule the form shows, then writes
// the page. A redisplayed rule wins over edit, and an edit id that matches no rule leaves the add
// form.
std::string render_mail_rules(shell::App& app, std::optional<std::uint8_t> folder,
                              const std::optional<std::string>& edit, const std::optional<Rule>& redisplay,
                              const std::optional<PageNote>& note) {
  std::vector<Rule> list;
  std::vector<std::string> names;
  std::optional<PageNote> damage;  // the folder table's, said beside the form
  {
    // The lock covers just the reads in this block; the HTML below is built from the copies.
    auto store = shell::lock_sound(app.store);
    list = rules(*store);
    auto listed = folders(*store);
    // An unreadable folder table does not stop the page: the name list stays empty, the error
    // becomes a note and the rules still show.
    if (!listed) damage = PageNote{listed.error(), true};
    for (const auto& r : listed.value_or({})) names.push_back(r.name);
  }
  // The result points into list, so list must not change while it is in use. The cast on the null
  // return keeps both returns the same type, which the lambda's deduced return type needs.
  auto stored = [&](const std::string& id) {
    for (const auto& r : list)
      if (r.id == id) return &r;
    return static_cast<const Rule*>(nullptr);
  };
  Rule shown;
  shown.field = "from";
  shown.mode = "contains";
  if (redisplay) {
    shown = *redisplay;
  } else if (edit && stored(*edit)) {
    shown = *stored(*edit);
  }
  // A redisplayed rule whose id is no longer in the list counts as new, so the form then adds
  // instead of saving changes.
  const bool editing = !shown.id.empty() && stored(shown.id);
  // A rule without an id starts with the box ticked; one with an id shows its own state.
  const bool checked = shown.enabled || shown.id.empty();
  const std::string fq = pages::folder_query(folder);

  std::string h = gateway::groups_head(app, "mail");
  h += "<style>.app{max-width:none;padding:10px 12px;gap:10px}.recl{list-style:none;padding:0;margin:0}"
       ".recl li{display:flex;align-items:center;gap:.5rem;padding:.45rem .3rem;border-bottom:1px solid var(--line)}"
       ".recl li:last-child{border-bottom:none}.recl form{margin:0}.txt{flex:1;min-width:0}.offrow{opacity:.55}"
       ".rulenum{min-width:1.6rem;text-align:right;color:var(--dim)}</style>";
  h += "<div class=\"app\"><p><a class=\"back\" href=\"/mail" + fq + "\">\xE2\x86\x90 back to mail</a></p>";
  h += pages::note_box(note, "div");
  h += pages::note_box(damage, "div");
  h += "<h1>rules</h1><p class=\"note\">A rule files an incoming message into a folder as it syncs. Rules run top to "
       "bottom \xE2\x80\x94 the first match wins \xE2\x80\x94 before the built-in newsletter default "
       "(<b>Newsletters</b>). A folder that is not in the folder list yet means the rule does nothing; sync once and "
       "it appears.</p>";
  h += "<div class=\"panel\"><h2>rule order <span class=\"cnt\">" + std::to_string(list.size()) +
       "</span></h2><ol class=\"recl\">";
  if (list.empty()) h += "<li><span class=\"empty\">no rules yet \xE2\x80\x94 the built-in newsletter rule still runs.</span></li>";
  for (std::size_t i = 0; i < list.size(); ++i) h += rule_item(list[i], i, list.size());
  h += "</ol></div>";

  const char* sel_style = "width:100%";
  h += "<div class=\"panel\"><h2>" + std::string(editing ? "edit rule" : "add a rule") +
       "</h2><form method=\"post\" action=\"/mail/rules" + fq + "\">" + hidden("action", "save");
  // The id is posted just when a listed rule is being changed.
  if (editing) h += hidden("id", shown.id);
  h += "<div class=\"formgrid\">";
  h += std::string("<label>match<select name=\"field\" style=\"") + sel_style + "\">" +
       options({"from", "subject", "to"}, shown.field) + "</select></label>";
  h += std::string("<label>how<select name=\"mode\" style=\"") + sel_style + "\">" +
       options({"contains", "equals"}, shown.mode) + "</select></label>";
  h += "<label>text<input name=\"pattern\" value=\"" + esc(shown.pattern) +
       "\" maxlength=\"120\" placeholder=\"@news.example.com\"></label>";
  // The datalist below only suggests names; another name can still be typed.
  h += "<label>file into<input name=\"folder\" value=\"" + esc(shown.folder) +
       "\" maxlength=\"60\" list=\"foldernames\" placeholder=\"Newsletters\"></label>";
  h += "<datalist id=\"foldernames\">";
  for (const auto& n : names) h += "<option value=\"" + esc(n) + "\">";
  h += "</datalist>";
  // A browser posts nothing for an unticked box, so a rule that is off arrives without the enabled
  // field.
  h += std::string("<label class=\"chk\"><input type=\"checkbox\" name=\"enabled\"") + (checked ? " checked" : "") +
       ">rule is on</label>";
  h += std::string("</div><p><button type=\"submit\">") + (editing ? "save changes" : "add rule") + "</button>";
  if (editing) h += " <a class=\"minibtn\" href=\"/mail/rules" + fq + "\">cancel</a>";
  h += "</p></form></div></div></body></html>";
  return h;
}

}  // namespace mail
