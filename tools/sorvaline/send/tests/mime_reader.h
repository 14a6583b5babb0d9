// Reads a message back with GMime's parser so tests check what a receiving
// mail program would see.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ReadPart {
  std::string mime_type;  // "text/plain"
  std::string charset;
  std::string encoding;   // Content-Transfer-Encoding as written
  std::string disposition, filename;
  std::string content;    // transfer encoding undone
};

struct ReadMessage {
  bool ok = false;
  std::map<std::string, std::string> raw;  // first header of each (lower-case) name, undecoded
  std::string subject;                     // decoded
  std::string from, to, reply_to;          // decoded address lists
  std::string top_type;                    // type of the top-level part
  std::vector<ReadPart> parts;             // the leaves, in order
};

ReadMessage read_message(const std::string& bytes);
