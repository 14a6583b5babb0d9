#include "mail/predicates.h"

#include "mail/accounts.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {

using sorvaline::text::ascii_iequals;
using sorvaline::text::trim;

std::vector<std::string> split_addrs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == ',' || text[i] == ';') {
      std::string_view piece = trim(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

namespace {

std::string_view strip_marks(std::string_view s) {
  auto mark = [](char c) { return c == '"' || c == '<' || c == '>'; };
  while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string addr_of(std::string_view value) {
  std::string_view v = trim(value);
  std::size_t lt = v.find('<');
  std::size_t gt = v.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    std::string_view inner = trim(v.substr(lt + 1, gt - lt - 1));
    if (inner.find('@') != std::string_view::npos) return std::string(inner);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || ascii_space(v[i]) || v[i] == ',') {
      std::string_view piece = strip_marks(v.substr(start, i - start));
      if (piece.find('@') != std::string_view::npos) return std::string(piece);
      start = i + 1;
    }
  }
  return std::string(v);
}

bool emailish(std::string_view text) {
  std::string_view t = trim(text);
  return t.find('@') != std::string_view::npos && t.find_first_of(" <>") == std::string_view::npos;
}

bool sendable_address(std::string_view text) {
  std::string_view t = trim(text);
  std::size_t at = t.find('@');
  return emailish(t) && at != 0 && at + 1 < t.size() && t.find('@', at + 1) == std::string_view::npos;
}

bool is_seen_flag(std::string_view flag) {
  while (!flag.empty() && flag.front() == '\\') flag.remove_prefix(1);
  return ascii_iequals(flag, "seen");
}

std::pair<std::vector<Zedazur>, std::vector<DistList>> read_addressbook(const atrest::AtRest& store) {
  std::pair<std::vector<Zedazur>, std::vector<DistList>> out;
  auto doc = sorvaline::docs::read_json(store, kAddressBookDoc.at);
  if (!doc || !doc->is_object()) return out;
  auto c = doc->find(doc_key::kContacts);
  if (c != doc->end() && c->is_array())
    for (const auto& e : *c) out.first.push_back(zedazur_from_json(e));
  auto l = doc->find(doc_key::kLists);
  if (l != doc->end() && l->is_array())
    for (const auto& e : *l) out.second.push_back(dist_list_from_json(e));
  return out;
}

std::vector<DistList> dist_lists(const atrest::AtRest& store) { return read_addressbook(store).second; }

std::string expand_with(const std::vector<DistList>& lists, std::string_view text) {
  std::string out;
  for (const std::string& piece : split_addrs(text)) {
    std::string_view rest = piece;
    if (rest.size() >= 5 && rest.substr(0, 5) == "list:") rest.remove_prefix(5);
    rest = trim(rest);
    const DistList* found = nullptr;
    for (const auto& l : lists) {
      if (!l.members.empty() && ascii_iequals(l.name, rest)) {
        found = &l;
        break;
      }
    }
    std::string repl;
    if (found) {
      for (const auto& m : found->members) repl += (repl.empty() ? "" : ", ") + m;
    } else {
      repl = piece;
    }
    out += (out.empty() ? "" : ", ") + repl;
  }
  return out;
}

std::pair<std::string, std::string> expand_recipients(const atrest::AtRest& store, std::string_view to,
                                                      std::string_view cc) {
  auto lists = dist_lists(store);
  return {expand_with(lists, to), expand_with(lists, cc)};
}

bool msg_unread(const atrest::AtRest& store, const Czyx& at) {
  auto doc = sorvaline::docs::read_json(store, at);
  if (!doc || !doc->is_object()) return false;
  auto f = doc->find(msg_key::kFlags);
  if (f == doc->end() || !f->is_array()) return false;
  for (const auto& e : *f) {
    if (!e.is_string()) return false;
    if (sorvaline::docs::shows_seen(e.get_ref<const std::string&>())) return false;
  }
  return true;
}

std::optional<Account> find_account(const std::vector<Account>& accounts, std::string_view text) {
  std::string_view t = trim(text);
  for (const auto& a : accounts) {
    if (ascii_iequals(a.id, t) || ascii_iequals(account_label(a), t) || ascii_iequals(a.name, t)) return a;
  }
  return std::nullopt;
}

}  // namespace mail
