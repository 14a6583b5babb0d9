// The folder plan. Planes are stable: a server folder finds its row again by
// name, local rows and other accounts' rows are carried over untouched.
#include "sorvaline/sync/folder_plan.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sorvaline/engine_docs.h"
#include "sorvaline/folder_row.h"
#include "sorvaline/records.h"
#include "sorvaline/translator/virtual_view.h"
#include "base/ascii.h"

namespace sorvaline::sync {
namespace {

using base::ascii_iequals;

bool has_local(const PlanRow& r) {
  return std::find(r.attrs.begin(), r.attrs.end(), "Local") != r.attrs.end();
}

bool has_local_any_case(const PlanRow& r) {
  return std::any_of(r.attrs.begin(), r.attrs.end(), [](const std::string& a) { return ascii_iequals(a, "local"); });
}

void sort_plan(Plan& plan) {
  std::stable_sort(plan.rows.begin(), plan.rows.end(),
                   [](const PlanRow& a, const PlanRow& b) { return a.index < b.index; });
}

// INBOX first, then the special-use folders, then the rest in server order.
int priority(const ListedFolder& f) {
  if (ascii_iequals(f.name, "INBOX")) return 0;
  static const char* special[] = {"\\junk", "\\sent", "\\trash", "\\drafts", "\\archive"};
  for (const auto& a : f.attributes)
    for (const char* sp : special)
      if (ascii_iequals(a, sp)) return 1;
  return 2;
}

// The server's folders in the order they get planes: the server's own,
// unless they cannot all get one, when INBOX and the special folders go
// first so that a long list cannot push them out.
std::vector<ListedFolder> in_plan_order(const std::vector<ListedFolder>& listed, const std::vector<PlanRow>& table,
                                        const std::set<uint8_t>& used) {
  std::size_t fresh = 0;
  for (const auto& f : listed)
    if (std::none_of(table.begin(), table.end(), [&](const PlanRow& r) { return ascii_iequals(r.name, f.name); })) ++fresh;
  std::vector<ListedFolder> out = listed;
  if (fresh > kFolderPlanes - used.size())
    std::stable_sort(out.begin(), out.end(),
                     [](const ListedFolder& a, const ListedFolder& b) { return priority(a) < priority(b); });
  return out;
}

}  // namespace

std::string custom_text(const std::string& raw) {
  std::string out = "Custom(\"";
  for (char c : raw) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

std::string attr_text(const std::string& a) {
  if (a == "\\Noinferiors") return "NoInferiors";
  if (a == "\\Noselect") return "NoSelect";
  if (a == "\\Marked") return "Marked";
  if (a == "\\Unmarked") return "Unmarked";
  return custom_text(a);
}

std::string flag_text(const std::string& f) {
  if (f == "\\Seen") return "Seen";
  if (f == "\\Answered") return "Answered";
  if (f == "\\Flagged") return "Flagged";
  if (f == "\\Deleted") return "Deleted";
  if (f == "\\Draft") return "Draft";
  if (f == "\\Recent") return "Recent";
  if (f == "\\*") return "MayCreate";
  return custom_text(f);
}

core::Result<std::vector<PlanRow>> read_table(const atrest::AtRest& store) {
  std::vector<PlanRow> rows;
  CORE_TRY(docs::check_rewritable(store, kFolderTableAt));
  auto doc = docs::read_json(store, kFolderTableAt);
  if (!doc || !doc->is_array()) return rows;
  for (const auto& e : *doc)
    if (auto r = docs::sync_folder_row(e)) rows.push_back(PlanRow{r->name, std::move(r->attrs), r->account, false, r->index});
  return rows;
}

std::optional<uint8_t> lowest_free(const std::set<uint8_t>& used) {
  for (int z = kFirstFolderPlane; z <= kLastFolderPlane; ++z)
    if (!used.count(static_cast<uint8_t>(z))) return static_cast<uint8_t>(z);
  return std::nullopt;
}

// Why a listed folder can never be selected: \Noselect, or \NonExistent
// (which implies it); attributes compare without ASCII case. Nothing for
// a selectable one.
std::optional<std::string> not_selectable(const ListedFolder& f) {
  for (const auto& a : f.attributes) {
    if (ascii_iequals(a, "\\noselect")) return std::string("NoSelect");
    if (ascii_iequals(a, "\\nonexistent")) return std::string("NonExistent");
  }
  return std::nullopt;
}

core::Result<Plan> build_plan(const atrest::AtRest& store, const std::vector<ListedFolder>& listed,
                              const std::string& account, std::vector<std::string>& lines,
                              const std::function<bool(const std::string&)>& synced) {
  Plan plan;
  auto read = read_table(store);
  if (!read.ok()) return read.context("folder table");
  std::vector<PlanRow> table = std::move(read.value());
  for (const auto& r : table) plan.used.insert(r.index);
  std::set<uint8_t> taken;  // planes the plan holds a row for
  std::size_t left_out = 0;
  for (const auto& f : in_plan_order(listed, table, plan.used)) {
    std::vector<std::string> attrs;
    for (const auto& a : f.attributes) attrs.push_back(attr_text(a));
    if (auto why = not_selectable(f)) {
      lines.push_back("skip " + f.name + ": " + *why);
      continue;
    }
    if (translator::is_virtual_view(f.name, f.attributes)) {
      lines.push_back("skip " + f.name + ": Gmail virtual view \u2014 its messages live in real folders");
      continue;
    }
    const PlanRow* best = nullptr;
    int best_rank = 9;
    for (const auto& r : table) {
      if (!ascii_iequals(r.name, f.name)) continue;
      int rank = r.account == account ? 0 : r.account.empty() ? 1 : 9;
      if (rank < best_rank && !taken.count(r.index)) {
        best = &r;
        best_rank = rank;
      }
    }
    // A run of some folders only changes their rows: any other listed
    // folder keeps its row as stored, and one without a row waits for a
    // run of the whole account.
    const bool row_only = synced && !synced(f.name);
    if (row_only && !best) continue;
    uint8_t plane;
    if (best) {
      plane = best->index;
    } else {
      auto free = lowest_free(plan.used);
      if (!free) {
        lines.push_back("skip " + f.name + ": the store's folder table is full");
        ++left_out;
        continue;
      }
      plane = *free;
      plan.used.insert(plane);
    }
    taken.insert(plane);
    if (row_only) plan.rows.push_back(PlanRow{best->name, best->attrs, best->account, true, plane});
    else plan.rows.push_back(PlanRow{f.name, attrs, account, true, plane});
  }
  if (left_out)
    lines.push_back("left out " + std::to_string(left_out) + " folder(s): the store's folder table is full");
  for (const auto& r : table) {
    if (taken.count(r.index)) continue;
    bool local = has_local(r) || r.account.empty();
    // Vanished from the server: only a run of the whole account drops the
    // row, in the step that removes its messages (the sweep of planes no
    // row names).
    const bool own = !local && r.account == account;
    if (own && !synced) continue;
    PlanRow kept = r;
    kept.on_server = false;
    taken.insert(r.index);
    plan.rows.push_back(kept);
    if (!own) lines.push_back(std::string("kept ") + (local ? "local" : "other-account") + " folder " + r.name);
  }
  bool have_news = std::any_of(plan.rows.begin(), plan.rows.end(), [&](const PlanRow& r) {
    return ascii_iequals(r.name, "newsletters") && (r.account == account || has_local_any_case(r));
  });
  if (!have_news) {
    if (auto free = lowest_free(plan.used)) {
      plan.used.insert(*free);
      plan.rows.push_back(PlanRow{"Newsletters", {"Local"}, "", false, *free});
      lines.push_back("no Newsletters folder on the server \u2014 seated a local one a rule can file into");
    }
  }
  sort_plan(plan);
  return plan;
}

std::optional<uint8_t> find_junk(const Plan& plan, const std::string& account) {
  std::optional<uint8_t> own;
  for (const auto& r : plan.rows) {
    if (!ascii_iequals(r.name, "junk")) continue;
    if (r.account.empty()) return r.index;
    if (r.account == account && !own) own = r.index;
  }
  return own;
}

std::optional<uint8_t> seat_local_junk(Plan& plan, std::vector<std::string>& lines) {
  auto free = lowest_free(plan.used);
  if (!free) return std::nullopt;
  plan.used.insert(*free);
  plan.rows.push_back(PlanRow{"Junk", {"Local"}, "", false, *free});
  sort_plan(plan);
  lines.push_back("seated a local Junk folder for messages flagged as spam");
  return free;
}

std::optional<uint8_t> find_inbox(const Plan& plan, const std::string& account) {
  for (const auto& r : plan.rows)
    if (ascii_iequals(r.name, "inbox") && (r.account.empty() || r.account == account)) return r.index;
  return std::nullopt;
}

const PlanRow* row_by_plane(const Plan& plan, uint8_t z) {
  for (const auto& r : plan.rows)
    if (r.index == z) return &r;
  return nullptr;
}

core::Status write_table(atrest::AtRest& store, const std::vector<PlanRow>& rows) {
  std::string body;
  try {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& r : rows) arr.push_back(docs::folder_row_json({r.name, r.account, r.attrs, r.index}));
    body = docs::compact(arr);
  } catch (const std::exception& e) {
    return core::fail(std::string("folder table json: ") + e.what());
  }
  tovucoords::TovuHeader h;
  h.title = kFolderDoc.title;
  h.doc_type = kFolderDoc.kind;
  h.size_bytes = body.size();
  h.refresh_flags();
  // The same table, sealed, with the same header: nothing to write. A run
  // that changes nothing then leaves the store's write number as it was.
  if (auto old = store.read(kFolderTableAt); old.ok() && old.value() && old.value()->state == atrest::BodyState::opened) {
    tovucoords::TovuHeader same = old.value()->header;
    same.stamp = h.stamp;
    if (same == h && atrest::to_string(old.value()->body) == body) return core::ok();
  }
  auto st = store.put_record(kFolderTableAt, h, atrest::view(body));
  if (!st) return core::fail("store write folder table failed: " + st.error().display());
  return core::ok();
}

}  // namespace sorvaline::sync
