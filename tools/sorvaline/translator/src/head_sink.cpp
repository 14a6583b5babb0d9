// A GMime stream that only counts what is written to it and keeps the
// first bytes: the facts of an attachment need its decoded length and its
// first 512 bytes, and writing a decoded attachment of some MB into memory
// only to measure it cost a buffer and a copy per attachment.
#include "head_sink.h"

#include <algorithm>

extern "C" {

typedef struct {
  GMimeStream parent_object;
  gint64 written;
  std::size_t keep;
  std::string* head;
} SorvalineHeadSink;

typedef struct {
  GMimeStreamClass parent_class;
} SorvalineHeadSinkClass;

G_DEFINE_TYPE(SorvalineHeadSink, sorvaline_head_sink, GMIME_TYPE_STREAM)

static ssize_t head_sink_write(GMimeStream* stream, const char* buf, size_t len) {
  auto* s = reinterpret_cast<SorvalineHeadSink*>(stream);
  if (s->head && s->head->size() < s->keep) s->head->append(buf, std::min(len, s->keep - s->head->size()));
  s->written += static_cast<gint64>(len);
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

static int head_sink_flush(GMimeStream*) { return 0; }
static int head_sink_close(GMimeStream*) { return 0; }
static gboolean head_sink_eos(GMimeStream*) { return TRUE; }
static ssize_t head_sink_read(GMimeStream*, char*, size_t) { return 0; }
static int head_sink_reset(GMimeStream*) { return -1; }
static gint64 head_sink_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
static gint64 head_sink_tell(GMimeStream* stream) { return stream->position; }
static gint64 head_sink_length(GMimeStream* stream) { return reinterpret_cast<SorvalineHeadSink*>(stream)->written; }
static GMimeStream* head_sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

static void sorvaline_head_sink_class_init(SorvalineHeadSinkClass* klass) {
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  c->read = head_sink_read;
  c->write = head_sink_write;
  c->flush = head_sink_flush;
  c->close = head_sink_close;
  c->eos = head_sink_eos;
  c->reset = head_sink_reset;
  c->seek = head_sink_seek;
  c->tell = head_sink_tell;
  c->length = head_sink_length;
  c->substream = head_sink_substream;
}

static void sorvaline_head_sink_init(SorvalineHeadSink* s) {
  s->written = 0;
  s->keep = 0;
  s->head = nullptr;
}

}  // extern "C"

namespace sorvaline::translator::mime {

HeadSink::HeadSink(std::size_t keep) {
  auto* s = static_cast<SorvalineHeadSink*>(g_object_new(sorvaline_head_sink_get_type(), nullptr));
  g_mime_stream_construct(GMIME_STREAM(s), 0, -1);
  s->keep = keep;
  s->head = &head_;
  stream_.reset(GMIME_STREAM(s));
}

std::size_t HeadSink::written() const {
  return static_cast<std::size_t>(reinterpret_cast<const SorvalineHeadSink*>(stream_.get())->written);
}

}  // namespace sorvaline::translator::mime
