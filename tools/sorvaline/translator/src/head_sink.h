// A sink for a decoded body that keeps only its length and first bytes.
#pragma once

#include <cstddef>
#include <string>

#include "mime.h"

namespace sorvaline::translator::mime {

// Not copyable or movable: the stream points at the kept head.
class HeadSink {
 public:
  explicit HeadSink(std::size_t keep);
  HeadSink(const HeadSink&) = delete;
  HeadSink& operator=(const HeadSink&) = delete;
  GMimeStream* stream() const { return stream_.get(); }
  std::size_t written() const;          // every byte written so far
  const std::string& head() const { return head_; }  // the first `keep` of them

 private:
  std::string head_;
  Owned<GMimeStream> stream_;
};

}  // namespace sorvaline::translator::mime
