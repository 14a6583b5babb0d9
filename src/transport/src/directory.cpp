/*
 * Converts directory records to JSON and back. Each reader describes its record as a table of
 * Field entries, and read_fields walks that table over either an object, matched by key, or an
 * array, matched by position. The entries write straight into the record being built, which is
 * returned only if all the checks pass. The table's order is thus part of the format, and the
 * writers add their keys in the same order.
 */
#include "transport/directory.h"

#include <functional>
#include <vector>

#include "core/json.h"

namespace transport {
namespace {

using nlohmann::json;

// One field of a record: where it sits in the array form and how it is read.
struct Field {
  const char* name;
  bool required;
  // Stores the value through a reference to the record under construction, so the table must not
  // be used after that record is gone.
  std::function<core::Status(const json&)> take;
};

core::Status text_into(const json& v, const char* name, std::string& out) {
  if (!v.is_string()) return core::fail(std::string("invalid type for field `") + name + "`: expected a string");
  out = v.get<std::string>();
  return core::ok();
}

core::Status u64_into(const json& v, const char* name, std::uint64_t& out) {
  // Checked before get, which would silently convert a negative or fractional number instead of
  // refusing it.
  if (!core::is_u64(v))
    return core::fail(std::string("invalid type for field `") + name + "`: expected an unsigned 64-bit integer");
  out = v.get<std::uint64_t>();
  return core::ok();
}

core::Status read_fields(const json& j, const std::vector<Field>& fields) {
  if (j.is_array()) {
    // An array may leave out optional fields only at its end, so those must come last in the
    // table. Rendezvous records have four required fields and one optional, so 4 or 5 elements
    // pass, while 3 or 6 are refused.
    std::size_t required = 0;
    for (const Field& f : fields) required += f.required ? 1 : 0;
    if (j.size() < required || j.size() > fields.size())
      return core::fail("invalid length " + std::to_string(j.size()) + ", expected " +
                        std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < j.size(); ++i) CORE_TRY(fields[i].take(j[i]));
    return core::ok();
  }
  if (!j.is_object()) return core::fail("invalid type: expected a record object");
  // Goes by the table and not by the object's keys, so unknown keys are ignored.
  for (const Field& f : fields) {
    auto it = j.find(f.name);
    if (it == j.end()) {
      if (f.required) return core::fail(std::string("missing field `") + f.name + "`");
      continue;
    }
    CORE_TRY(f.take(*it));
  }
  return core::ok();
}

}  // namespace

nlohmann::ordered_json to_json(const ListingEntry& e) {
  nlohmann::ordered_json j;
  j["coord"] = e.coord;
  j["host"] = e.host;
  j["title"] = e.title;
  j["summary"] = e.summary;
  j["sha256"] = e.sha256;
  j["ts"] = e.ts;
  j["pubkey"] = e.pubkey;
  j["sig"] = e.sig;
  return j;
}

nlohmann::ordered_json to_json(const RendezvousEntry& e) {
  nlohmann::ordered_json j;
  j["handle"] = e.handle;
  j["pubkey"] = e.pubkey;
  j["ts"] = e.ts;
  j["sig"] = e.sig;
  // Without a reach the key is left out rather than written as null, though the reader accepts
  // both.
  if (e.reach) j["reach"] = *e.reach;
  return j;
}

core::Result<ListingEntry> listing_from_json(const nlohmann::json& j) {
  ListingEntry e;
  auto text = [](const char* n, std::string& out) {
    return Field{n, true, [n, &out](const json& v) { return text_into(v, n, out); }};
  };
  // With all eight fields required, the array form must have exactly eight elements.
  std::vector<Field> fields = {
      text("coord", e.coord),     text("host", e.host), text("title", e.title), text("summary", e.summary),
      text("sha256", e.sha256),   Field{"ts", true, [&](const json& v) { return u64_into(v, "ts", e.ts); }},
      text("pubkey", e.pubkey),   text("sig", e.sig),
  };
  CORE_TRY(read_fields(j, fields));
  return e;
}

core::Result<RendezvousEntry> rendezvous_from_json(const nlohmann::json& j) {
  RendezvousEntry e;
  auto text = [](const char* n, std::string& out) {
    return Field{n, true, [n, &out](const json& v) { return text_into(v, n, out); }};
  };
  std::vector<Field> fields = {
      text("handle", e.handle),
      text("pubkey", e.pubkey),
      Field{"ts", true, [&](const json& v) { return u64_into(v, "ts", e.ts); }},
      text("sig", e.sig),
      // null reads as absent, like a missing key.
      Field{"reach", false,
            [&](const json& v) -> core::Status {
              if (v.is_null()) return core::ok();
              std::string r;
              // Read into a local first, so reach is set only once the value has proved to be a
              // string.
              CORE_TRY(text_into(v, "reach", r));
              e.reach = std::move(r);
              return core::ok();
            }},
  };
  CORE_TRY(read_fields(j, fields));
  return e;
}

core::Result<ListingEntry> parse_listing(std::string_view text) {
  auto j = core::parse_json_strict(text);
  if (!j) return j.take_error();
  return listing_from_json(*j);
}

}  // namespace transport
