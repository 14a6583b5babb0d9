/*
 * Turns submitted web forms into rule and list values for redisplay, and makes ids for new
 * records. The draft functions check nothing and fill gaps with defaults, so a refused form can be
 * shown again as typed.
 */
#include "mail/records.h"

#include <limits>

#include "core/crypto/bytes.h"
#include "core/util.h"
#include "mail/predicates.h"
#include "sorvaline/text.h"

namespace mail {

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
  // A form without an id is a new rule and starts enabled. One with an id is an edit, where a
  // missing "enabled" key means disabled.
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
  // Four random bytes give eight hex digits.
  auto rnd = core::random_bytes(4);
  if (!rnd) return rnd.context("making a record id");
  return core::crypto::hex_encode(*rnd);
}

}  // namespace mail
