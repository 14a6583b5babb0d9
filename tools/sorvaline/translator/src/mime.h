// The thin layer over GMime that the translator's rules are written
// against: owned handles, header lookup, MIME type, parameters and bodies
// of one part. Every text that leaves this layer is valid UTF-8.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvaline::translator::mime {

void ensure_ready();
// The parser options every GMime call here uses (set up by ensure_ready).
GMimeParserOptions* options();

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// A parsed message over the caller's bytes, which GMime reads in place
// rather than copying (a sync parses every message it fetches): the bytes
// must outlive it. A message is read as its top part, which then holds
// every header: a GMimeMessage around it also parses each address and
// date header into objects no rule reads, and costs as much again. Only a
// head the part's parser refuses is read as a message, which passes over
// lines a part's header parser does not take.
class Parsed {
 public:
  Parsed() = default;
  Parsed(GByteArray* borrowed, GMimeObject* top, GMimeMessage* msg);
  Parsed(Parsed&& o) noexcept;
  Parsed& operator=(Parsed&&) = delete;
  ~Parsed();
  GMimeObject* top() const { return top_; }
  explicit operator bool() const { return part_ || msg_; }
  // The decoded value of the message's first header called `name`.
  std::optional<std::string> header(const char* name) const;

 private:
  // The objects go first; the array's frame (not its bytes) after them.
  GByteArray* borrowed_ = nullptr;
  Owned<GMimeObject> part_;    // the message read as its top part, or
  Owned<GMimeMessage> msg_;    // read as a message, whose part is top_
  GMimeObject* top_ = nullptr;
};

// The parsed message, empty when GMime refuses the bytes.
Parsed parse(std::string_view raw);

// The decoded value of the first header called `name` (ASCII case
// ignored), encoded words undone and folds joined.
std::optional<std::string> header(GMimeObject* part, const char* name);

// type/subtype, ASCII lower-cased; text/plain when undeclared.
std::string mime_type(GMimeObject* part);
std::optional<std::string> content_type_param(GMimeObject* part, const char* name);
std::optional<std::string> disposition_param(GMimeObject* part, const char* name);

// Sub-parts in order (empty for a leaf).
std::vector<GMimeObject*> children(GMimeObject* part);

// A part's body with only the transfer encoding undone, viewed in the
// stream that holds it (empty when the body cannot be written out).
struct DecodedBody {
  Owned<GMimeStream> stream;
  std::string_view bytes;
};
// None for a container, which has no body of its own.
std::optional<DecodedBody> decoded_body(GMimeObject* part);

// A body's decoded length and its first `keep` bytes, the rest not held.
struct BodyHead {
  std::size_t size = 0;
  std::string head;
};
std::optional<BodyHead> body_head(GMimeObject* part, std::size_t keep);

// The same as an owned copy.
std::optional<std::string> body_bytes(GMimeObject* part);
// The body converted to UTF-8 from its declared charset. None when the
// part has no body of its own.
std::optional<std::string> text_body(GMimeObject* part);

}  // namespace sorvaline::translator::mime
