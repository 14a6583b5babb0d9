// The model's stored document. The token map is the bulk of it and grows
// with the user's mail, so it is read with an event parser straight into the
// model and written without building a JSON tree. Reading is defensive: a
// member that is missing or of the wrong type takes its default, the others
// still count, and a later duplicate member replaces an earlier one.
#include <charconv>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvaline/spam/model.h"
#include "text.h"

namespace sorvaline::spam {

namespace {

using nlohmann::json;

// Where a value event lands.
enum class Slot {
  root,          // the document itself
  skip,          // a value nobody reads (and everything inside it)
  min,           // "min"
  tokens,        // "tokens": the object of tokens
  token,         // one token's value
  token_count,   // element 0 or 1 of a token's array
  trained,       // "trained": the object
  trained_count, // "spam" or "good" in it
  list,          // "seen" or "junk_senders"
  list_item,     // one element of such a list
};

class Reader : public nlohmann::json_sax<json> {
 public:
  Model model;
  bool object_root = false;

  bool null() override { return value(std::nullopt, nullptr); }
  bool boolean(bool) override { return value(std::nullopt, nullptr); }
  bool number_integer(number_integer_t v) override {
    return value(v >= 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v)) : std::nullopt, nullptr);
  }
  bool number_unsigned(number_unsigned_t v) override { return value(static_cast<std::uint32_t>(v), nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt, nullptr); }
  bool string(string_t& s) override { return value(std::nullopt, &s); }
  bool binary(binary_t&) override { return value(std::nullopt, nullptr); }

  bool start_object(std::size_t) override {
    const Slot at = next_slot();
    Slot inside = Slot::skip;
    if (at == Slot::root) {
      object_root = true;
      inside = Slot::root;
    } else if (at == Slot::tokens) {
      model.tokens.clear();
      inside = Slot::tokens;
    } else if (at == Slot::trained) {
      model.trained = {};
      inside = Slot::trained;
    } else {
      reset(at);
    }
    frames_.push_back({inside, false, 0, {}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    const Slot at = next_slot();
    Slot inside = Slot::skip;
    if (at == Slot::token) {
      counts_ = {};
      inside = Slot::token;
    } else if (at == Slot::list) {
      list()->clear();
      inside = Slot::list;
    } else {
      reset(at);
    }
    frames_.push_back({inside, true, 0, {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    Slot inside;   // what the container is
    bool array;
    std::size_t index;  // elements seen so far (arrays)
    std::string key;    // the current member's name (objects)
  };

  // The slot of the value that starts now, from its container and key.
  Slot next_slot() {
    if (frames_.empty()) return Slot::root;
    Frame& f = frames_.back();
    const std::size_t index = f.index++;
    switch (f.inside) {
      case Slot::root:
        if (f.key == "min") return Slot::min;
        if (f.key == "tokens") return Slot::tokens;
        if (f.key == "trained") return Slot::trained;
        if (f.key == "seen" || f.key == "junk_senders") {
          list_key_ = f.key;
          return Slot::list;
        }
        return Slot::skip;
      case Slot::tokens:
        token_ = f.key;
        return Slot::token;
      case Slot::token:
        return index < 2 ? Slot::token_count : Slot::skip;
      case Slot::trained:
        return f.key == "spam" || f.key == "good" ? Slot::trained_count : Slot::skip;
      case Slot::list:
        return Slot::list_item;
      default:
        return Slot::skip;
    }
  }

  std::vector<std::string>* list() { return list_key_ == "seen" ? &model.seen : &model.junk_senders; }

  // A container, or a value of the wrong type, where a reader expected
  // something else: the member takes its default.
  void reset(Slot at) {
    switch (at) {
      case Slot::min: model.min = kDefaultMin; break;
      case Slot::tokens: model.tokens.clear(); break;
      case Slot::token: model.tokens.insert_or_assign(token_, Counts{}); break;
      case Slot::token_count: count_at(0); break;
      case Slot::trained: model.trained = {}; break;
      case Slot::trained_count: trained_at(0); break;
      case Slot::list: list()->clear(); break;
      default: break;
    }
  }

  void count_at(std::uint32_t n) {
    (frames_.back().index == 1 ? counts_.spam : counts_.good) = n;
  }
  void trained_at(std::uint32_t n) { (frames_.back().key == "spam" ? model.trained.spam : model.trained.good) = n; }

  bool value(std::optional<std::uint32_t> count, string_t* text) {
    const Slot at = next_slot();
    switch (at) {
      case Slot::min: model.min = count.value_or(kDefaultMin); break;
      case Slot::token_count: count_at(count.value_or(0)); break;
      case Slot::trained_count: trained_at(count.value_or(0)); break;
      case Slot::list_item:
        if (text) list()->push_back(std::move(*text));
        break;
      default: reset(at); break;
    }
    return true;
  }

  bool close() {
    const Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.inside == Slot::token) model.tokens.insert_or_assign(token_of_parent(), counts_);
    return true;
  }

  // A token's array closes inside the tokens object, whose key names it.
  const std::string& token_of_parent() const { return frames_.back().key; }

  std::vector<Frame> frames_;
  std::string token_;
  std::string list_key_;
  Counts counts_;
};

void put_string(std::string& out, const std::string& s) {
  // Most texts are plain words: copy them between quotes. Anything with a
  // byte that needs escaping, or that is not UTF-8, takes nlohmann's writer
  // (which writes U+FFFD for bad bytes instead of failing the save).
  bool plain = true;
  for (std::size_t i = 0; i < s.size() && plain;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      plain = b >= 0x20 && b != '"' && b != '\\';
      ++i;
      continue;
    }
    const auto c = text::decode_at(s, i);
    plain = c.len > 1;
    i += c.len;
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void put_number(std::string& out, std::uint32_t n) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void put_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put_string(out, list[i]);
  }
  out += ']';
}

}  // namespace

Model model_from_json(std::string_view body) {
  Reader r;
  bool ok = false;
  try {
    ok = json::sax_parse(body, &r);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !r.object_root) return Model{};
  return std::move(r.model);
}

core::Result<std::string> model_to_json(const Model& m) {
  try {
    std::string out;
    out.reserve(64 + m.tokens.size() * 24 + (m.seen.size() + m.junk_senders.size()) * 24);
    out += "{\"junk_senders\":";
    put_strings(out, m.junk_senders);
    out += ",\"min\":";
    put_number(out, m.min);
    out += ",\"seen\":";
    put_strings(out, m.seen);
    out += ",\"tokens\":{";
    bool first = true;
    for (const auto& [token, c] : m.tokens) {
      if (!first) out += ',';
      first = false;
      put_string(out, token);
      out += ":[";
      put_number(out, c.spam);
      out += ',';
      put_number(out, c.good);
      out += ']';
    }
    out += "},\"trained\":{\"good\":";
    put_number(out, m.trained.good);
    out += ",\"spam\":";
    put_number(out, m.trained.spam);
    out += "}}";
    return out;
  } catch (const std::exception& e) {
    return core::fail(std::string("encode model: ") + e.what());
  }
}

}  // namespace sorvaline::spam
