/*
 * Parses a finished message with GMime and copies what the tests look at into plain strings, so no
 * GMime object outlives the call. read_message fills the headers and address lists and then goes
 * through the body, where leaf turns a single part into a ReadPart. For a multipart, collect is
 * the callback that appends the leaves to the result.
 */
#include "mime_reader.h"

#include <gmime/gmime.h>

#include <mutex>

namespace {

// GMime gives null for an absent header or parameter, which becomes "", so a test cannot tell
// absent from empty here.
std::string str(const char* s) { return s ? s : ""; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

ReadPart leaf(GMimePart* part) {
  ReadPart p;
  GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
  char* mt = g_mime_content_type_get_mime_type(ct);
  p.mime_type = str(mt);
  g_free(mt);
  p.charset = str(g_mime_content_type_get_parameter(ct, "charset"));
  p.encoding = str(g_mime_object_get_header(GMIME_OBJECT(part), "Content-Transfer-Encoding"));
  p.disposition = str(g_mime_object_get_disposition(GMIME_OBJECT(part)));
  p.filename = str(g_mime_part_get_filename(part));
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (w) {
    GMimeStream* out = g_mime_stream_mem_new();
    // Writing through the data wrapper undoes the transfer encoding, so base64 parts arrive as
    // their original bytes.
    g_mime_data_wrapper_write_to_stream(w, out);
    GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    // The byte array belongs to the stream, so it is copied before the stream is released.
    p.content.assign(reinterpret_cast<const char*>(b->data), b->len);
    g_object_unref(out);
  }
  return p;
}

void collect(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  auto* parts = static_cast<std::vector<ReadPart>*>(data);
  // A nested multipart is not a GMimePart and is passed over.
  if (GMIME_IS_PART(part)) parts->push_back(leaf(GMIME_PART(part)));
}

std::string addresses(GMimeMessage* m, GMimeAddressType t) {
  InternetAddressList* l = g_mime_message_get_addresses(m, t);
  if (!l || internet_address_list_length(l) == 0) return "";
  char* s = internet_address_list_to_string(l, nullptr, FALSE);
  std::string out = str(s);
  g_free(s);
  return out;
}

}  // namespace

ReadMessage read_message(const std::string& bytes) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  ReadMessage r;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  // The message holds its own references to what it still needs from the stream.
  g_object_unref(parser);
  g_object_unref(s);
  if (!m) return r;
  r.ok = true;
  GMimeHeaderList* hl = g_mime_object_get_header_list(GMIME_OBJECT(m));
  for (int i = 0; i < g_mime_header_list_get_count(hl); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
    std::string name = lower(str(g_mime_header_get_name(h)));
    std::string raw = str(g_mime_header_get_raw_value(h));
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    // Only the one space after the colon goes; further blanks are part of the raw value.
    if (!raw.empty() && raw.front() == ' ') raw.erase(0, 1);
    // emplace keeps an existing entry, so a repeated header does not replace the first.
    r.raw.emplace(name, raw);
  }
  r.subject = str(g_mime_message_get_subject(m));
  r.from = addresses(m, GMIME_ADDRESS_TYPE_FROM);
  r.to = addresses(m, GMIME_ADDRESS_TYPE_TO);
  r.reply_to = addresses(m, GMIME_ADDRESS_TYPE_REPLY_TO);
  GMimeObject* top = g_mime_message_get_mime_part(m);
  if (top) {
    char* mt = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(top));
    r.top_type = str(mt);
    g_free(mt);
    if (GMIME_IS_MULTIPART(top)) {
      g_mime_multipart_foreach(GMIME_MULTIPART(top), collect, &r.parts);
    } else if (GMIME_IS_PART(top)) {
      r.parts.push_back(leaf(GMIME_PART(top)));
    }
  }
  // hl and top are borrowed from m, so it is released only after both have been read.
  g_object_unref(m);
  return r;
}
