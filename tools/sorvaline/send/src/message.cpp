// The outgoing message is assembled by GMime, which owns header encoding
// (RFC 2047 words, RFC 2231 file names), folding and the MIME structure.
#include "sorvaline/send/message.h"
#include "sorvaline/send/text.h"

#include <gmime/gmime.h>
#include <sys/random.h>

#include <mutex>
#include "base/ascii.h"

namespace sorvaline::send {
namespace {

// Builds the bytes of an outgoing mail and checks the content types and Message-ID that go into
// it. build_message first does the steps that can fail without GMime: each attachment's type
// passes parse_content_type, and an id is taken from the mail or made by message_id. Only then
// does it initialise GMime, once per process, fill in the headers, attach the body from text_part
// and the parts from attachment_part, and write the tree to memory. GMime objects are reference
// counted, so each one created here is released here, either by Ref or by hand once its parent
// holds it.
void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Drops the GObject reference when the holder goes out of scope.
template <class T>
struct Ref {
  T* p = nullptr;
  // Takes over the caller's reference without adding one, so it fits freshly created objects.
  explicit Ref(T* x) : p(x) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

core::Result<std::string> message_id(const std::string& from_address) {
  unsigned char r[16];
  // A short read counts as failure too, so an id is never built from partly filled bytes.
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    return core::fail("the system's random source failed");
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : r) {
    // High half first: byte 0xa7 becomes "a7", and the 16 bytes become 32 digits.
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  // The sender's domain keeps ids unique across machines; an address literal
  // or a non-ASCII domain is not valid there, so those use a neutral name.
  std::string domain = from_address.substr(from_address.rfind('@') + 1);
  bool plain = !domain.empty() && domain.front() != '[';
  for (unsigned char c : domain) plain = plain && c < 0x80;
  return id + "@" + (plain ? domain : std::string("sorvaline.invalid"));
}

void add_mailbox(GMimeMessage* msg, GMimeAddressType kind, const Mailbox& m) {
  // A null name makes GMime write the bare address, with no display name before it.
  g_mime_message_add_mailbox(msg, kind, m.name.empty() ? nullptr : m.name.c_str(),
                             m.address.c_str());
}

GMimeObject* text_part(const std::string& body) {
  GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
  // The stream copies the body, and the wrapper and the part each take their own reference, so
  // both holders may let go when this function returns.
  Ref<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
  Ref<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(mem.p, GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(text), content.p);
  g_mime_text_part_set_charset(text, "utf-8");
  // The content must already be set, because GMime scans it to choose. Under the 7-bit constraint
  // a body with UTF-8 letters gets quoted-printable or Base64.
  GMimeContentEncoding enc =
      g_mime_part_get_best_content_encoding(GMIME_PART(text), GMIME_ENCODING_CONSTRAINT_7BIT);
  // Written out even for 7bit, so every reader sees the choice.
  if (enc == GMIME_CONTENT_ENCODING_DEFAULT) enc = GMIME_CONTENT_ENCODING_7BIT;
  g_mime_part_set_content_encoding(GMIME_PART(text), enc);
  return GMIME_OBJECT(text);
}

GMimeObject* attachment_part(const Attachment& a) {
  // The result is used without a check, which relies on build_message having passed the same
  // string through parse_content_type first.
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, a.content_type.c_str());
  GMimePart* part = g_mime_part_new();
  g_mime_object_set_content_type(GMIME_OBJECT(part), ct);
  g_object_unref(ct);
  Ref<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(a.data.data(), a.data.size()));
  Ref<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(mem.p, GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.p);
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  // The name comes from an uploaded file; the builder writes it into the
  // headers as given, so a line break in it would start a header of its own.
  std::string name = a.name;
  // Each control byte becomes one space, so the length stays the same. Bytes from 0x80 up are
  // kept, which leaves UTF-8 names intact.
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  g_mime_part_set_filename(part, name.c_str());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return GMIME_OBJECT(part);
}

}  // namespace

core::Result<ContentType> parse_content_type(std::string_view text) {
  std::string_view t = base::trim(text, base::kSpaceTab);
  size_t semi = t.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole text.
  std::string_view main = base::trim(t.substr(0, semi), base::kSpaceTab);
  size_t slash = main.find('/');
  if (slash == std::string_view::npos) return core::fail("missing \"/\" between type and subtype");
  ContentType ct;
  ct.type = std::string(base::trim(main.substr(0, slash), base::kSpaceTab));
  ct.subtype = std::string(base::trim(main.substr(slash + 1), base::kSpaceTab));
  if (!is_token(ct.type)) return core::fail("invalid type " + std::string("\"") + ct.type + "\"");
  if (!is_token(ct.subtype)) return core::fail("invalid subtype \"" + ct.subtype + "\"");
  if (semi != std::string_view::npos) {
    std::string_view rest = t.substr(semi + 1);
    for (unsigned char c : rest) {
      if (c < 0x20 || c == 0x7f) return core::fail("control character in the parameters");
    }
    // Each parameter must at least read as name=value.
    size_t pos = 0;
    // The bound includes rest.size() so that a trailing semicolon is handled: " charset=utf-8;"
    // has 15 bytes, the second round starts at 15, sees an empty piece, skips it and stops.
    while (pos <= rest.size()) {
      size_t next = rest.find(';', pos);
      std::string_view p = base::trim(rest.substr(pos, next == std::string_view::npos ? next : next - pos), base::kSpaceTab);
      if (!p.empty()) {
        size_t eq = p.find('=');
        if (eq == std::string_view::npos || !is_token(base::trim(p.substr(0, eq), base::kSpaceTab)))
          return core::fail("invalid parameter \"" + std::string(p) + "\"");
      }
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
    ct.params = std::string(base::trim(rest, base::kSpaceTab));
  }
  return ct;
}

core::Result<std::string> new_message_id(const std::string& from_address) { return message_id(from_address); }

core::Result<std::string> build_message(const Outgoing& mail) {
  // All types are checked before any GMime object exists, so one bad attachment fails the whole
  // mail with nothing to release.
  for (const auto& a : mail.attachments) {
    auto ct = parse_content_type(a.content_type);
    if (!ct) return core::fail("bad content type " + debug_quote(a.content_type) + ": " + ct.error());
  }
  // An id chosen beforehand (the sent copy names it) is used when it is a
  // plain one; anything else gets a new id.
  bool chosen = !mail.message_id.empty() && mail.message_id.size() <= 250 &&
                mail.message_id.find('@') != std::string::npos;
  // Spaces, control bytes and non-ASCII bytes rule an id out, and so do angle brackets, since
  // GMime adds those itself.
  for (unsigned char c : mail.message_id) chosen = chosen && c > 0x20 && c < 0x7f && c != '<' && c != '>';
  auto id = chosen ? core::Result<std::string>(mail.message_id) : message_id(mail.from.address);
  if (!id) return core::fail("message: " + id.error());

  init_gmime();
  Ref<GMimeMessage> msg(g_mime_message_new(TRUE));
  add_mailbox(msg.p, GMIME_ADDRESS_TYPE_FROM, mail.from);
  for (const auto& m : mail.to) add_mailbox(msg.p, GMIME_ADDRESS_TYPE_TO, m);
  g_mime_message_set_subject(msg.p, mail.subject.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg.p, now);
  g_date_time_unref(now);
  if (mail.reply_to) add_mailbox(msg.p, GMIME_ADDRESS_TYPE_REPLY_TO, *mail.reply_to);
  g_mime_message_set_message_id(msg.p, id->c_str());

  if (mail.attachments.empty()) {
    GMimeObject* text = text_part(mail.body);
    // The message takes its own reference, so the one from text_part is dropped right after. The
    // multipart branch follows the same pattern for each part.
    g_mime_message_set_mime_part(msg.p, text);
    g_object_unref(text);
  } else {
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    // Parts are written in the order they are added, so the text has to go in before the
    // attachments.
    GMimeObject* text = text_part(mail.body);
    g_mime_multipart_add(mixed, text);
    g_object_unref(text);
    for (const auto& a : mail.attachments) {
      GMimeObject* part = attachment_part(a);
      g_mime_multipart_add(mixed, part);
      g_object_unref(part);
    }
    g_mime_message_set_mime_part(msg.p, GMIME_OBJECT(mixed));
    g_object_unref(mixed);
  }

  GMimeFormatOptions* opts = g_mime_format_options_clone(nullptr);
  // DOS means CRLF, the line end SMTP requires; GMime's default on Unix is a bare LF.
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_DOS);
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(msg.p), opts, out.p);
  g_mime_format_options_free(opts);
  if (n < 0) return core::fail("message: writing the message failed.");
  // The array still belongs to the stream, so the bytes are copied into the returned string before
  // out releases it.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace sorvaline::send
