// The fixed spam rules over one message. Every function is pure and linear in
// the length of its inputs, so hostile text (long runs of '<', unclosed tags,
// huge attribute values) is scanned in bounded time. Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvaline/spam/finding.h"
#include "sorvaline/spam/verdict.h"

namespace sorvaline::spam {

// What the rules need of one attachment's facts: its name and content kind
// ("pe", "elf", "macho", "ole", "zip", "rlo", ...). `facts_of` copies them
// from any list of records with `name` and `magic` (the translator's).
struct AttachmentFact {
  std::string name;
  std::string magic;
};

template <class Range>
std::vector<AttachmentFact> facts_of(const Range& infos) {
  std::vector<AttachmentFact> out;
  for (const auto& i : infos) out.push_back(AttachmentFact{i.name, i.magic});
  return out;
}

// The message's findings: header, attachment, HTML and link rules and the
// shouting-subject rule, sorted by weight (highest first, stable) and with
// repeated (kind, detail) pairs dropped.
std::vector<Finding> scan(std::string_view subject, std::string_view from, Headers headers,
                          std::string_view text, std::string_view html,
                          std::span<const std::string> attachment_names,
                          std::span<const AttachmentFact> facts);

std::vector<Finding> scan_headers(std::string_view from, Headers headers);
std::vector<Finding> scan_attachments(std::span<const std::string> names);
std::vector<Finding> scan_attachment_info(std::span<const AttachmentFact> facts);
std::vector<Finding> scan_html(std::string_view html);
std::vector<Finding> scan_links(std::string_view text, std::string_view html);

// The http:// and https:// links in a text, as written, in order.
std::vector<std::string> collect_urls(std::string_view text);
// The host of a link in lower case, without user part and port.
std::optional<std::string> host_of(std::string_view link);

// The ten link-shortening hosts that "shortened link" names.
std::span<const std::string_view> shortener_hosts();

}  // namespace sorvaline::spam
