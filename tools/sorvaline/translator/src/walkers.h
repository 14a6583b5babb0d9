// The part-tree rules of translation, over GMime parts. Every walk is
// iterative, so the depth of a hostile tree cannot exhaust the stack.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mime.h"
#include "sorvaline/translator/attachment_info.h"
#include "sorvaline/translator/translate.h"

namespace sorvaline::translator {

// The attachment name of a part: only parts whose Content-Disposition
// begins with "attachment" have one.
std::optional<std::string> attachment_name(GMimeObject* part);

void collect_attachments(GMimeObject* part, std::vector<std::string>& names);
void collect_info(GMimeObject* part, std::vector<AttachmentInfo>& infos);

// One of the texts the walk grows, pieces joined by a blank line. Once it
// holds non-blank text of at least the size limit, nothing appended later
// can change what translation keeps, so later parts are not decoded for it.
struct Growing {
  std::string text;
  bool nonblank = false;  // some piece holds more than white space
  void add(std::string piece);
  bool full() const;
};

// Adds the readable text of a part and all below it: plain text, text made
// from HTML, and HTML.
void walk(GMimeObject* part, Growing& plain, Growing& html_text, Growing& html);

// Calls `visit` on the part and every part below it, depth first in
// document order. `visit` returns false to skip what lies below a part.
template <class Visit>
void for_each_part(GMimeObject* top, Visit&& visit) {
  std::vector<GMimeObject*> stack;
  if (top) stack.push_back(top);
  while (!stack.empty()) {
    GMimeObject* p = stack.back();
    stack.pop_back();
    if (!visit(p)) continue;
    auto kids = mime::children(p);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace sorvaline::translator
