#include "mail/records.h"

#include <limits>

#include "core/crypto/bytes.h"
#include "core/util.h"
#include "mail/predicates.h"
#include "sorvaline/text.h"

namespace mail {
namespace {

std::string str(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool flag(const json& j, const char* key, bool dflt) {
  if (!j.is_object()) return dflt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return dflt;
  return it->get<bool>();
}

// A non-negative integer clamped to 1..65535; anything else the default.
std::uint16_t port(const json& j, const char* key, std::uint16_t dflt) {
  auto it = j.find(key);
  if (it == j.end()) return dflt;
  std::uint64_t v;
  if (it->is_number_unsigned()) {
    v = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    std::int64_t s = it->get<std::int64_t>();
    if (s < 0) return dflt;
    v = static_cast<std::uint64_t>(s);
  } else {
    return dflt;
  }
  if (v == 0) return 1;
  if (v > 65535) return 65535;
  return static_cast<std::uint16_t>(v);
}

std::string or_default(std::string v, const char* dflt) { return v.empty() ? dflt : v; }

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_local(const std::vector<std::string>& attrs) {
  for (const auto& a : attrs)
    if (sorvaline::text::ascii_iequals(a, "local")) return true;
  return false;
}

json account_json(const Account& a) {
  json j = json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["host"] = a.host;
  j["port"] = a.port;
  j["user"] = a.user;
  j["pass"] = a.pass;
  j["tls"] = a.tls;
  j["smtp_host"] = a.smtp_host;
  j["smtp_port"] = a.smtp_port;
  j["smtp_mode"] = a.smtp_mode;
  j["smtp_insecure"] = a.smtp_insecure;
  j["from_name"] = a.from_name;
  j["reply_to"] = a.reply_to;
  j["signature"] = a.signature;
  j["auth"] = a.auth;
  j["token"] = a.token;
  j["oauth_client"] = a.oauth_client;
  j["oauth_refresh"] = a.oauth_refresh;
  j["oauth_endpoint"] = a.oauth_endpoint;
  if (a.oauth_expires) j["oauth_expires"] = a.oauth_expires;
  return j;
}

std::optional<Account> account_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Account a;
  a.id = str(j, "id");
  if (a.id.empty()) return std::nullopt;
  a.name = str(j, "name");
  a.host = str(j, "host");
  a.port = port(j, "port", 993);
  a.user = str(j, "user");
  a.pass = str(j, "pass");
  a.tls = flag(j, "tls", true);
  a.smtp_host = str(j, "smtp_host");
  a.smtp_port = port(j, "smtp_port", 587);
  a.smtp_mode = or_default(str(j, "smtp_mode"), "starttls");
  a.smtp_insecure = flag(j, "smtp_insecure", false);
  a.from_name = str(j, "from_name");
  a.reply_to = str(j, "reply_to");
  a.signature = str(j, "signature");
  a.auth = or_default(str(j, "auth"), "password");
  a.token = str(j, "token");
  a.oauth_client = str(j, "oauth_client");
  a.oauth_refresh = str(j, "oauth_refresh");
  a.oauth_endpoint = strip_trailing_slashes(str(j, "oauth_endpoint"));
  if (auto e = j.find("oauth_expires"); e != j.end() && e->is_number_unsigned()) a.oauth_expires = e->get<std::uint64_t>();
  return a;
}

json folder_row_json(const FolderRow& r) {
  json j = json::object();
  j["account"] = r.account;
  j["attrs"] = r.attrs;
  j["index"] = r.index;
  j["name"] = r.name;
  return j;
}

std::optional<FolderRow> folder_row_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("index");
  if (it == j.end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
  std::int64_t idx = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                    it->get<std::uint64_t>(), 1000))
                                              : it->get<std::int64_t>();
  if (idx < 1 || idx > 255) return std::nullopt;
  FolderRow r;
  r.index = static_cast<std::uint8_t>(idx);
  auto name = j.find("name");
  r.name = name != j.end() && name->is_string() ? name->get<std::string>() : "?";
  r.account = str(j, "account");
  auto attrs = j.find("attrs");
  if (attrs != j.end() && attrs->is_array())
    for (const auto& a : *attrs)
      if (a.is_string()) r.attrs.push_back(a.get<std::string>());
  return r;
}

json rule_json(const Rule& r) {
  json j = json::object();
  j["enabled"] = r.enabled;
  j["field"] = r.field;
  j["folder"] = r.folder;
  j["id"] = r.id;
  j["mode"] = r.mode;
  j["pattern"] = r.pattern;
  return j;
}

Rule rule_from_json(const json& j) {
  Rule r;
  r.id = str(j, "id");
  r.enabled = flag(j, "enabled", true);
  r.field = sorvaline::text::ascii_lower(str(j, "field"));
  r.mode = sorvaline::text::ascii_lower(str(j, "mode"));
  r.pattern = str(j, "pattern");
  r.folder = str(j, "folder");
  return r;
}

json draft_attach_json(const DraftAttach& a) {
  json j = json::object();
  j["b64"] = core::crypto::base64_encode(a.bytes);
  j["mime"] = a.mime;
  j["name"] = a.name;
  return j;
}

DraftAttach draft_attach_from_json(const json& j) {
  DraftAttach a;
  a.name = str(j, "name");
  a.mime = str(j, "mime");
  auto b = core::crypto::base64_decode(str(j, "b64"));
  if (b) a.bytes = std::move(*b);
  return a;
}

json draft_json(const Draft& d) {
  json j = json::object();
  j["id"] = d.id;
  j["to"] = d.to;
  j["cc"] = d.cc;
  j["subject"] = d.subject;
  j["body"] = d.body;
  j["account"] = d.account;
  j["at"] = d.at;
  json atts = json::array();
  for (const auto& a : d.attachments) atts.push_back(draft_attach_json(a));
  j["attachments"] = std::move(atts);
  return j;
}

std::optional<Draft> draft_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  Draft d;
  d.id = id->get<std::string>();
  d.to = str(j, "to");
  d.cc = str(j, "cc");
  d.subject = str(j, "subject");
  d.body = str(j, "body");
  d.account = str(j, "account");
  auto at = j.find("at");
  if (at != j.end()) {
    if (at->is_number_unsigned()) {
      std::uint64_t v = at->get<std::uint64_t>();
      d.at = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
    } else if (at->is_number_integer()) {
      d.at = at->get<std::int64_t>();
    }
  }
  auto atts = j.find("attachments");
  if (atts != j.end() && atts->is_array())
    for (const auto& a : *atts) d.attachments.push_back(draft_attach_from_json(a));
  return d;
}

json zedazur_json(const Zedazur& z) {
  json j = json::object();
  j["email"] = z.email;
  j["id"] = z.id;
  j["name"] = z.name;
  return j;
}

Zedazur zedazur_from_json(const json& j) { return Zedazur{str(j, "id"), str(j, "name"), str(j, "email")}; }

json dist_list_json(const DistList& l) {
  json j = json::object();
  j["id"] = l.id;
  j["members"] = l.members;
  j["name"] = l.name;
  j["note"] = l.note;
  return j;
}

DistList dist_list_from_json(const json& j) {
  DistList l{str(j, "id"), str(j, "name"), str(j, "note"), {}};
  if (j.is_object()) {
    auto m = j.find("members");
    if (m != j.end() && m->is_array())
      for (const auto& e : *m) {
        if (!e.is_string()) continue;
        std::string t(sorvaline::text::trim(e.get<std::string>()));
        if (!t.empty()) l.members.push_back(std::move(t));
      }
  }
  return l;
}

std::string rules_json(const std::vector<Rule>& rules) {
  json arr = json::array();
  for (const auto& r : rules) arr.push_back(rule_json(r));
  json doc = json::object();
  doc["rules"] = std::move(arr);
  return compact(doc);
}

namespace {
std::optional<std::string> field(const Form& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end()) return std::nullopt;
  return it->second;
}
}  // namespace

Rule draft_rule(const Form& form) {
  Rule r;
  r.id = field(form, "id").value_or("");
  auto fld = field(form, "field");
  r.field = fld && !fld->empty() ? *fld : "from";
  auto mode = field(form, "mode");
  r.mode = mode && !mode->empty() ? *mode : "contains";
  r.pattern = field(form, "pattern").value_or("");
  r.folder = field(form, "folder").value_or("");
  r.enabled = !form.count("id") || form.count("enabled");
  return r;
}

DistList draft_list(const Form& form) {
  DistList l;
  l.id = field(form, "id").value_or("");
  l.name = std::string(sorvaline::text::trim(field(form, "name").value_or("")));
  l.note = field(form, "note").value_or("");
  l.members = split_addrs(field(form, "members").value_or(""));
  return l;
}

core::Result<std::string> new_record_id() {
  auto rnd = core::random_bytes(4);
  if (!rnd) return rnd.context("making a record id");
  return core::crypto::hex_encode(*rnd);
}

}  // namespace mail
