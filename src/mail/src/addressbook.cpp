/*
 * Keeps the contacts and distribution lists, which share one stored page. Saving or deleting reads
 * both lists, changes one and writes both back, so the untouched one has to be passed along or it
 * would be lost. Form input goes through zedazur_from_form or list_from_form first, which check it
 * and settle the id; the save functions store what they are given unchecked. find_or_add_zedazur
 * makes a contact straight from a message's sender.
 */
#include "mail/addressbook.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "gateway/readers.h"
#include "mail/predicates.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {
namespace {

using gateway::form_field;
using sorvaline::text::ascii_iequals;
using sorvaline::text::char_count;
using sorvaline::text::trim;


std::string trimmed(const Form& form, const char* key) { return std::string(trim(form_field(form, key))); }

core::Status write_book(atrest::AtRest& store, const std::vector<Zedazur>& c, const std::vector<DistList>& l) {
  auto st = sorvaline::docs::rewrite_page(store, kAddressBookDoc.at, kAddressBookDoc.title, kAddressBookDoc.kind,
                                          addressbook_json(c, l));
  if (!st) return core::fail("could not save the address book: " + st.error());
  return core::ok();
}

// Replaces the entry with the same id where it stands, so an edit keeps its position; an unknown
// id is added at the end.
template <class T>
void put_by_id(std::vector<T>& list, const T& rec) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.id == rec.id; });
  if (it != list.end()) *it = rec;
  else list.push_back(rec);
}

bool has_space(std::string_view s) {
  // Walks whole code points, so spaces outside ASCII are found too. Bytes that do not decode are
  // stepped over by the length the decoder reports and do not count as space.
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    std::size_t n = base::utf8_decode(s, i, cp, bad);
    if (n == 0) {
      i += bad;
      continue;
    }
    if (base::is_unicode_space(cp)) return true;
    i += n;
  }
  return false;
}

// The id of a form: an existing one kept, a blank one made anew.
core::Result<std::string> form_id(const Form& form, bool known, const char* gone) {
  std::string id = trimmed(form, "id");
  if (!id.empty()) {
    // An id that is filled in but unknown means the entry was deleted while its form was open.
    // Failing here keeps the save from bringing it back.
    if (!known) return core::fail(gone);
    return id;
  }
  return new_record_id();
}

bool starts_alnum(std::string_view s) {
  std::uint32_t cp = 0;
  std::size_t bad = 0;
  if (s.empty() || base::utf8_decode(s, 0, cp, bad) == 0) return false;
  const auto c = static_cast<UChar32>(cp);
  // Accepts an alphabetic character or a number of any script. "2024 team" passes and "_team" does
  // not.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

}  // namespace

std::vector<Zedazur> contacts(const atrest::AtRest& store) { return read_addressbook(store).first; }

std::string addressbook_json(const std::vector<Zedazur>& contacts, const std::vector<DistList>& lists) {
  json c = json::array(), l = json::array();
  for (const auto& z : contacts) c.push_back(zedazur_json(z));
  for (const auto& d : lists) l.push_back(dist_list_json(d));
  json doc = json::object();
  doc[doc_key::kContacts] = std::move(c);
  doc[doc_key::kLists] = std::move(l);
  return compact(doc);
}

core::Status save_zedazur(atrest::AtRest& store, const Zedazur& contact) {
  auto [c, l] = read_addressbook(store);
  put_by_id(c, contact);
  return write_book(store, c, l);
}

// An unknown id is no error: the book is written back with the same entries.
core::Status delete_zedazur(atrest::AtRest& store, std::string_view id) {
  auto [c, l] = read_addressbook(store);
  std::erase_if(c, [&](const Zedazur& z) { return z.id == id; });
  return write_book(store, c, l);
}

core::Status save_dist_list(atrest::AtRest& store, const DistList& list) {
  auto [c, l] = read_addressbook(store);
  put_by_id(l, list);
  return write_book(store, c, l);
}

core::Status delete_dist_list(atrest::AtRest& store, std::string_view id) {
  auto [c, l] = read_addressbook(store);
  std::erase_if(l, [&](const DistList& d) { return d.id == id; });
  return write_book(store, c, l);
}

// Checks the form and returns a contact ready for save_zedazur, without storing it. The name may
// be empty, the address may not. Limits are counted in characters, not bytes.
core::Result<Zedazur> zedazur_from_form(const Form& form, const std::vector<Zedazur>& existing) {
  std::string want = trimmed(form, "id");
  bool known = std::any_of(existing.begin(), existing.end(), [&](const Zedazur& z) { return z.id == want; });
  auto id = form_id(form, known, "that contact no longer exists");
  if (!id) return id.take_error();
  Zedazur z{*id, trimmed(form, "name"), trimmed(form, "email")};
  if (char_count(z.name) > 60) return core::fail("name is longer than 60 characters");
  if (z.email.empty() || z.email.find('@') == std::string::npos || has_space(z.email))
    return core::fail("an address is needed, like ann@example.org");
  if (char_count(z.email) > 200) return core::fail("the address is longer than 200 characters");
  return z;
}

// Takes the fields without any check, so input that zedazur_from_form refuses can still be carried
// around.
Zedazur draft_zedazur(const Form& form) {
  return Zedazur{form_field(form, "id"), trimmed(form, "name"), trimmed(form, "email")};
}

// Builds the list from the form and stops at the first problem, naming the offending member where
// there is one. Nothing is stored here.
core::Result<DistList> list_from_form(const Form& form, const std::vector<DistList>& existing) {
  std::string want = trimmed(form, "id");
  bool known = std::any_of(existing.begin(), existing.end(), [&](const DistList& d) { return d.id == want; });
  auto id = form_id(form, known, "that list no longer exists");
  if (!id) return id.take_error();
  DistList l;
  l.id = *id;
  l.name = trimmed(form, "name");
  if (l.name.empty()) return core::fail("a distribution list needs a name");
  if (char_count(l.name) > 40) return core::fail("the list name is longer than 40 characters");
  if (!starts_alnum(l.name)) return core::fail("a list name starts with a letter or number");
  for (const std::string& piece : split_addrs(form_field(form, "members"))) {
    if (piece.find('@') == std::string::npos || has_space(piece))
      return core::fail(sorvaline::text::debug_quote(piece) + " is not one email address");
    bool dup = std::any_of(l.members.begin(), l.members.end(), [&](const std::string& m) { return ascii_iequals(m, piece); });
    if (!dup) l.members.push_back(piece);
  }
  if (l.members.empty()) return core::fail("a distribution list needs at least one address");
  // Checked after repeats are dropped, so 201 addresses with one repeat still fit.
  if (l.members.size() > 200) return core::fail("a distribution list holds at most 200 addresses");
  l.note = trimmed(form, "note");
  return l;
}

// Returns the contact with the sender's address, adding one if there is none. An existing contact
// comes back unchanged, even when the sender now uses another name.
core::Result<Zedazur> find_or_add_zedazur(atrest::AtRest& store, std::string_view sender) {
  std::string address = addr_of(sender);
  if (address.find('@') == std::string::npos) return core::fail("that message has no usable sender address");
  auto [c, l] = read_addressbook(store);
  for (const auto& z : c)
    if (ascii_iequals(z.email, address)) return z;
  std::string_view name = sender.substr(0, std::min(sender.size(), sender.find('<')));
  name = trim(name);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  auto id = new_record_id();
  if (!id) return id.take_error();
  Zedazur z{*id, std::string(name), address};
  c.push_back(z);
  CORE_TRY(write_book(store, c, l));
  return z;
}

// Takes the address between the angle brackets, or the whole trimmed text without its outer quotes
// when there are none. It does not check the result, so callers look for the @ themselves.
std::string from_addr(std::string_view from) {
  std::size_t lt = from.find('<');
  if (lt != std::string_view::npos) {
    std::string_view rest = from.substr(lt + 1);
    // A missing `>` is tolerated: the rest of the text is then the address.
    return std::string(trim(rest.substr(0, std::min(rest.size(), rest.find('>')))));
  }
  std::string_view t = trim(from);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace mail
