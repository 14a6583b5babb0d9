// A SAX pass over each stored message picks out the top-level keys the sync
// matches on; the big "html" and "text" values are lexed but never copied
// into a document tree, which keeps a no-change resync fast.
#include "stored.h"

#include <nlohmann/json.hpp>

#include "sorvaline/sync/account_sync.h"

namespace sorvaline::sync::detail {
namespace {

using json = nlohmann::json;

class Picker : public nlohmann::json_sax<json> {
 public:
  explicit Picker(StoredMsg& m) : m_(m) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && key_ == "uid" && v >= 0) m_.uid = static_cast<uint32_t>(static_cast<uint64_t>(v));
    if (depth_ == 1 && key_ == kSrcUidValidityKey && v >= 0) m_.src_uidvalidity = static_cast<uint32_t>(v);
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && key_ == "uid") m_.uid = static_cast<uint32_t>(v);
    if (depth_ == 1 && key_ == kSrcUidValidityKey) m_.src_uidvalidity = static_cast<uint32_t>(v);
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && key_ == kSrcAccountKey) {
      m_.src_account = v;
      has_account_ = true;
    } else if (depth_ == 1 && key_ == kSrcFolderKey) {
      m_.src_folder = v;
      has_folder_ = true;
    } else if (depth_ == 2 && in_flags_) {
      m_.flags.push_back(v);
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "flags") in_flags_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_flags_ = false;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return has_account_ && has_folder_; }

 private:
  bool scalar() { return true; }
  StoredMsg& m_;
  int depth_ = 0;
  std::string key_;
  bool in_flags_ = false;
  bool has_account_ = false, has_folder_ = false;
};

}  // namespace

StoredMsg read_stored(const atrest::AtRest& store, const tovucoords::Czyx& at) {
  StoredMsg m;
  m.at = at;
  auto rec = store.read_record(at);
  if (!rec || rec->state == atrest::BodyState::unopened) return m;
  Picker p(m);
  const auto& b = rec->body;
  bool ok = false;
  try {
    ok = json::sax_parse(b.begin(), b.end(), &p);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    StoredMsg bad;
    bad.at = at;
    return bad;
  }
  m.readable = true;
  m.has_src = p.complete();
  return m;
}

std::vector<StoredMsg> scan_mail_plane(const atrest::AtRest& store) {
  std::vector<StoredMsg> out;
  for (const auto& at : store.keys()) {
    if (at.c != 70 || at.z == 0) continue;
    out.push_back(read_stored(store, at));
  }
  return out;
}

}  // namespace sorvaline::sync::detail
