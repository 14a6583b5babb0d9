/*
 * Decides where a form submission may go and stores it there. choose_target settles the coordinate
 * or gives a refusal with an HTTP status; submit_form then writes the fields as JSON. submit_form
 * does not check the plane itself, so its target must already have passed choose_target.
 */
#include "pages/submit.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/util.h"
#include "sorvaline/records.h"

namespace pages {

using tovucoords::Czyx;

std::variant<Czyx, TargetRefusal> choose_target(const std::optional<Czyx>& form_target,
                                                const std::optional<std::string>& page_target) {
  std::optional<Czyx> named;
  if (page_target) {
    if (auto at = core::parse_coord(*page_target); at.ok()) named = *at;
  }
  if (!form_target) {
    if (named)
      return TargetRefusal{403, "form submissions go only into the plane of --form-target, and this app has none"};
    return TargetRefusal{400, "this page names no form target and the app has no --form-target"};
  }
  if (!named) return *form_target;
  if (named->c != form_target->c)
    return TargetRefusal{403, "a page may submit only into plane " + std::to_string(form_target->c) +
                                  " (the plane of --form-target); " + core::coord_str(*named) + " is outside it"};
  return *named;
}

std::string submission_json(const std::map<std::string, std::string>& fields, Czyx target, std::uint64_t now) {
  nlohmann::json j;
  j["fields"] = nlohmann::json::object();
  for (const auto& [k, v] : fields) j["fields"][k] = v;
  j["submitted"] = now;
  j["target"] = core::coord_str(target);
  j["type"] = kFormKind;
  return core::pretty_json(j);
}

core::Result<Submitted> submit_form(shell::App& app, Czyx target, const std::map<std::string, std::string>& fields) {
  const std::string coord = core::coord_str(target);
  // One lock covers the read, the type check, the write and the flush, so no other writer can fill
  // the seat in between.
  auto store = shell::lock_sound(app.store);
  auto there = store->read(target);
  if (!there.ok())
    return core::fail(there.kind(), "the record at " + coord + " could not be read (" + there.error().display() +
                                        "); it was left untouched");
  // An empty seat or an earlier submission may be written over. A record with no doc_type at all
  // also differs from kFormKind and is refused.
  if (*there && (*there)->header.doc_type != std::optional<std::string>(kFormKind))
    return core::fail(core::ErrorKind::denied,
                      coord + " holds a record that is not a form submission; it was left untouched");
  CORE_TRY(sorvaline::docs::put_page(*store, target, kFormKind, kFormKind,
                                     submission_json(fields, target, core::now_secs())));
  if (auto st = store->flush(); !st.ok()) return core::fail(st.kind(), "flush: " + st.error().display());
  return Submitted{coord, store->store().last_seq()};
}

}  // namespace pages
