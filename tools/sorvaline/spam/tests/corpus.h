// Reads the generated test corpus (testdata/corpus.jsonl, written by
// make_corpus.py). Shared by the accuracy test and the benchmark.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvaline/spam/scan.h"

namespace sorvaline::spam::corpus {

struct Message {
  bool spam = false;
  std::string subject, from, text, html;
  std::vector<Header> headers;
  std::vector<std::string> attachments;
  std::vector<AttachmentFact> facts;
};

// Expects one JSON object per line. A file that cannot be opened gives an empty list and no error,
// so a caller that needs messages has to check the size.
inline std::vector<Message> read(const std::string& path) {
  std::vector<Message> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a broken line parses to a discarded value, which is not an
    // object and is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    Message m;
    // A missing label, or one other than spam, makes the message good mail.
    m.spam = j.value("label", "") == "spam";
    // The default stands in for a missing key only; a value of the wrong type throws.
    m.subject = j.value("subject", "");
    m.from = j.value("from", "");
    m.text = j.value("text", "");
    m.html = j.value("html", "");
    for (const auto& h : j.value("headers", nlohmann::json::array())) m.headers.emplace_back(h[0], h[1]);
    m.attachments = j.value("attachments", std::vector<std::string>{});
    for (const auto& f : j.value("facts", nlohmann::json::array())) m.facts.push_back({f["name"], f["magic"]});
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace sorvaline::spam::corpus
