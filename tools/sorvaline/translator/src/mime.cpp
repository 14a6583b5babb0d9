#include "mime.h"

#include <array>
#include <mutex>
#include <utility>

#include "charset.h"
#include "head_sink.h"
#include "sorvaline/translator/gmime_init.h"
#include "text_util.h"

namespace sorvaline::translator {

void ensure_gmime() { mime::ensure_ready(); }

namespace mime {
namespace {

GMimeParserOptions* g_options = nullptr;

void init_once() {
  g_mime_init();
  g_options = g_mime_parser_options_new();
  // Unlabelled 8-bit header bytes: UTF-8 when they are, else the usual
  // Western legacy charsets; ISO-8859-1 last because it takes any byte.
  static const char* fallback[] = {"UTF-8", "windows-1252", "iso-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(g_options, fallback);
  g_mime_parser_options_set_rfc2047_compliance_mode(g_options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(g_options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(g_options, GMIME_RFC_COMPLIANCE_LOOSE);
}

// The fallback charsets are tried on every unlabelled 8-bit header.
void keep_fallbacks_loaded() {
  charset::keep_loaded("windows-1252");
  charset::keep_loaded("iso-8859-1");
}

std::string clean(const char* s) { return s ? text::utf8_lossy(s) : std::string(); }

std::optional<std::string> header_in(GMimeHeaderList* list, const char* name) {
  if (!list) return std::nullopt;
  GMimeHeader* h = g_mime_header_list_get_header(list, name);
  if (!h) return std::nullopt;
  return clean(g_mime_header_get_value(h));
}

}  // namespace

void ensure_ready() {
  static std::once_flag once;
  std::call_once(once, init_once);
  static std::once_flag fallbacks;
  std::call_once(fallbacks, keep_fallbacks_loaded);
}

GMimeParserOptions* options() {
  ensure_ready();
  return g_options;
}

Parsed::Parsed(GByteArray* borrowed, GMimeObject* top, GMimeMessage* msg)
    : borrowed_(borrowed),
      part_(msg ? nullptr : top),
      msg_(msg),
      top_(msg ? g_mime_message_get_mime_part(msg) : top) {}

Parsed::Parsed(Parsed&& o) noexcept
    : borrowed_(std::exchange(o.borrowed_, nullptr)),
      part_(std::move(o.part_)),
      msg_(std::move(o.msg_)),
      top_(std::exchange(o.top_, nullptr)) {}

Parsed::~Parsed() {
  part_.reset();
  msg_.reset();
  if (borrowed_) g_byte_array_free(borrowed_, FALSE);  // frees the frame, never the caller's bytes
}

namespace {

// Each thread keeps one parser and sets it on every message in turn: a
// new parser allocates and clears buffers of some KB, a cost per message
// as large as parsing a short one. Between messages it reads an empty
// stream of its own, so it never holds on to a caller's bytes.
struct ThreadParser {
  Owned<GMimeStream> idle{g_mime_stream_mem_new()};
  Owned<GMimeParser> parser{g_mime_parser_new_with_stream(idle.get())};
};

struct Constructed {
  GMimeObject* top = nullptr;
  GMimeMessage* msg = nullptr;
};

Constructed construct(GMimeStream* stream) {
  thread_local ThreadParser tp;
  if (!tp.parser) return {};
  auto start = [&] {
    g_mime_parser_init_with_stream(tp.parser.get(), stream);
    g_mime_parser_set_format(tp.parser.get(), GMIME_FORMAT_MESSAGE);
  };
  Constructed out;
  start();
  out.top = g_mime_parser_construct_part(tp.parser.get(), g_options);
  if (!out.top && g_mime_stream_reset(stream) == 0) {
    start();
    out.msg = g_mime_parser_construct_message(tp.parser.get(), g_options);
  }
  g_mime_parser_init_with_stream(tp.parser.get(), tp.idle.get());
  return out;
}

}  // namespace

Parsed parse(std::string_view raw) {
  ensure_ready();
  if (raw.empty() || raw.size() > G_MAXUINT) return {};
  charset::keep_loaded_for(raw);
  // A stream that does not own its array never frees or grows it, and the
  // parser only reads: the caller's bytes are safe to lend.
  GByteArray* frame = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(raw.data())),
                                            static_cast<gsize>(raw.size()));
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(frame));
  if (!stream) {
    g_byte_array_free(frame, FALSE);
    return {};
  }
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  Constructed c = construct(stream.get());
  stream.reset();
  return Parsed(frame, c.top, c.msg);
}

std::optional<std::string> Parsed::header(const char* name) const {
  if (msg_)
    if (auto v = mime::header(GMIME_OBJECT(msg_.get()), name)) return v;
  return mime::header(top_, name);
}

std::optional<std::string> header(GMimeObject* part, const char* name) {
  if (!part) return std::nullopt;
  return header_in(g_mime_object_get_header_list(part), name);
}

std::string mime_type(GMimeObject* part) {
  GMimeContentType* ct = part ? g_mime_object_get_content_type(part) : nullptr;
  if (!ct) return "text/plain";
  GText t(g_mime_content_type_get_mime_type(ct));
  if (!t) return "text/plain";
  return text::ascii_lower(clean(t.get()));
}

std::optional<std::string> content_type_param(GMimeObject* part, const char* name) {
  GMimeContentType* ct = part ? g_mime_object_get_content_type(part) : nullptr;
  if (!ct) return std::nullopt;
  const char* v = g_mime_content_type_get_parameter(ct, name);
  if (!v) return std::nullopt;
  return clean(v);
}

std::optional<std::string> disposition_param(GMimeObject* part, const char* name) {
  GMimeContentDisposition* cd = part ? g_mime_object_get_content_disposition(part) : nullptr;
  if (!cd) return std::nullopt;
  const char* v = g_mime_content_disposition_get_parameter(cd, name);
  if (!v) return std::nullopt;
  return clean(v);
}

std::vector<GMimeObject*> children(GMimeObject* part) {
  std::vector<GMimeObject*> out;
  if (!part || !GMIME_IS_MULTIPART(part)) return out;
  GMimeMultipart* mp = GMIME_MULTIPART(part);
  const int n = g_mime_multipart_get_count(mp);
  out.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) out.push_back(child);
  }
  return out;
}

namespace {

bool has_own_body(GMimeObject* part) {
  return part && !GMIME_IS_MULTIPART(part) && (GMIME_IS_MESSAGE_PART(part) || GMIME_IS_PART(part));
}

GMimeDataWrapper* content_of(GMimeObject* part) {
  return GMIME_IS_PART(part) ? g_mime_part_get_content(GMIME_PART(part)) : nullptr;
}

// Writes the part's body, transfer encoding undone, into `sink`.
bool write_decoded(GMimeObject* part, GMimeStream* sink) {
  if (GMIME_IS_MESSAGE_PART(part)) {
    // An attached message has no transfer encoding worth undoing: its body
    // is the message as written.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    return inner && g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink) >= 0;
  }
  GMimeDataWrapper* content = content_of(part);
  return content && g_mime_data_wrapper_write_to_stream(content, sink) >= 0;
}

}  // namespace

std::optional<DecodedBody> decoded_body(GMimeObject* part) {
  if (!has_own_body(part)) return std::nullopt;
  DecodedBody body;
  GMimeDataWrapper* content = content_of(part);
  // Room for the encoded size up front: a decoded body is never larger,
  // and the sink then never copies itself into a bigger buffer.
  gint64 encoded = -1;
  if (GMimeStream* src = content ? g_mime_data_wrapper_get_stream(content) : nullptr) encoded = g_mime_stream_length(src);
  if (encoded > 0 && encoded <= gint64{1} << 30)
    body.stream.reset(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(static_cast<guint>(encoded))));
  else
    body.stream.reset(g_mime_stream_mem_new());
  GMimeStream* sink = body.stream.get();
  if (write_decoded(part, sink)) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
    if (bytes && bytes->len) body.bytes = std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len);
  }
  return body;
}

namespace {

// The encoded bytes of a part parsed from memory, where they lie.
std::optional<std::string_view> encoded_bytes(GMimeDataWrapper* content) {
  GMimeStream* st = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (!st || !GMIME_IS_STREAM_MEM(st)) return std::nullopt;
  GByteArray* buf = GMIME_STREAM_MEM(st)->buffer;
  if (!buf) return std::nullopt;
  const gint64 len = buf->len;
  const gint64 start = st->bound_start, end = st->bound_end < 0 ? len : st->bound_end;
  if (start < 0 || start > end || end > len) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(buf->data) + start, static_cast<std::size_t>(end - start));
}

std::string base64_decoded(std::string_view enc) {
  std::string out(enc.size() / 4 * 3 + 3, '\0');
  int state = 0;
  guint32 save = 0;
  out.resize(g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(enc.data()), enc.size(),
                                                 reinterpret_cast<unsigned char*>(out.data()), &state, &save));
  return out;
}

// What each byte is in a base64 text. Looked up, not compared: the letters
// of a binary attachment come in no order a branch could learn.
enum : std::uint8_t { kLetter, kBreak, kPad, kOther };
constexpr std::array<std::uint8_t, 256> kBase64Class = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kOther);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kLetter;
  t['+'] = t['/'] = kLetter;
  t['\r'] = t['\n'] = kBreak;
  t['='] = kPad;
  return t;
}();

// A plain base64 text (letters and line breaks, padding only at its end,
// whole groups of four) decodes group by group: four letters are three
// bytes. Its length and first bytes then need only the first letters and
// the last group decoded. None for any other text, which is decoded whole.
std::optional<BodyHead> plain_base64_head(std::string_view enc, std::size_t keep) {
  const std::size_t head_letters = (keep + 2) / 3 * 4;
  std::size_t letters = 0, pad = 0, head_end = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(enc.data());
  for (std::size_t i = 0; i < enc.size(); ++i) {
    // Eight letters at a time through a line (kLetter is 0), once the
    // first letters are counted and before any padding.
    if (head_end && !pad)
      while (enc.size() - i >= 8 &&
             (kBase64Class[b[i]] | kBase64Class[b[i + 1]] | kBase64Class[b[i + 2]] | kBase64Class[b[i + 3]] |
              kBase64Class[b[i + 4]] | kBase64Class[b[i + 5]] | kBase64Class[b[i + 6]] | kBase64Class[b[i + 7]]) == 0) {
        letters += 8;
        i += 8;
      }
    if (i == enc.size()) break;
    const std::uint8_t cls = kBase64Class[b[i]];
    if (cls == kLetter) {
      if (pad) return std::nullopt;
      if (++letters == head_letters) head_end = i + 1;
    } else if (cls == kPad) {
      if (++pad > 2) return std::nullopt;
    } else if (cls == kOther) {
      return std::nullopt;
    }
  }
  const std::size_t groups = (letters + pad) / 4;
  if ((letters + pad) % 4 != 0 || groups <= head_letters / 4 + 1) return std::nullopt;
  std::string tail;  // the last group, read back from the end
  for (std::size_t i = enc.size(); i-- > 0 && tail.size() < 4;)
    if (kBase64Class[static_cast<unsigned char>(enc[i])] != kBreak) tail.insert(tail.begin(), enc[i]);
  BodyHead out;
  out.size = (groups - 1) * 3 + base64_decoded(tail).size();
  out.head = base64_decoded(enc.substr(0, head_end));
  if (out.head.size() > keep) out.head.resize(keep);
  return out;
}

}  // namespace

std::optional<BodyHead> body_head(GMimeObject* part, std::size_t keep) {
  if (!has_own_body(part)) return std::nullopt;
  GMimeDataWrapper* content = content_of(part);
  if (content && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64)
    if (auto enc = encoded_bytes(content))
      if (auto head = plain_base64_head(*enc, keep)) return head;
  HeadSink sink(keep);
  BodyHead out;
  // A body that cannot be written out counts as empty, as decoded_body
  // gives it.
  if (write_decoded(part, sink.stream())) {
    out.size = sink.written();
    out.head = sink.head();
  }
  return out;
}

std::optional<std::string> body_bytes(GMimeObject* part) {
  auto body = decoded_body(part);
  if (!body) return std::nullopt;
  return std::string(body->bytes);
}

namespace {

// Base64 or quoted-printable undone in one call over the whole text, the
// last (and only) chunk GMime's own decoding filter would see.
std::string transfer_decoded(std::string_view enc, GMimeContentEncoding encoding) {
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, enc.size()), '\0');
  out.resize(g_mime_encoding_flush(&state, enc.data(), enc.size(), out.data()));
  return out;
}

}  // namespace

std::optional<std::string> text_body(GMimeObject* part) {
  if (!has_own_body(part)) return std::nullopt;
  const auto cs = content_type_param(part, "charset");
  const std::string_view name = cs ? std::string_view(*cs) : std::string_view();
  // Decoded from the bytes where the parser left them, rather than written
  // through a stream into a buffer of its own and copied out of that.
  GMimeDataWrapper* content = content_of(part);
  if (auto enc = content ? encoded_bytes(content) : std::nullopt) {
    switch (const auto encoding = g_mime_data_wrapper_get_encoding(content)) {
      case GMIME_CONTENT_ENCODING_DEFAULT:
      case GMIME_CONTENT_ENCODING_7BIT:
      case GMIME_CONTENT_ENCODING_8BIT:
      case GMIME_CONTENT_ENCODING_BINARY:
        return charset::to_utf8(*enc, name);
      case GMIME_CONTENT_ENCODING_BASE64:
      case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
        return charset::to_utf8(transfer_decoded(*enc, encoding), name);
      default:
        break;  // uuencoded text: GMime's filter finds its "begin" line
    }
  }
  auto body = decoded_body(part);
  return charset::to_utf8(body ? body->bytes : std::string_view(), name);
}

}  // namespace mime
}  // namespace sorvaline::translator
