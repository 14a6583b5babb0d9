#pragma once
// A program's table of command-line options, one record per option: its
// name (and a second name), the word shown for its value ("" for an option
// without one), one line of meaning, and what it does to the program's
// argument record. `apply` gets the next word, or nothing when the option
// was the last word; the help option has no `apply`. The parser and the
// help text both read the table, so the two cannot disagree.
#include <algorithm>
#include <optional>
#include <span>
#include <string>

namespace base {

template <class Args>
struct OptionSpec {
  const char* name;
  const char* alias;
  const char* value;
  const char* meaning;
  void (*apply)(Args&, const std::optional<std::string>& value);
};

// The option named by `word` (either name), or nullptr.
template <class Args>
const OptionSpec<Args>* find_option(std::span<const OptionSpec<Args>> table, const std::string& word) {
  for (const OptionSpec<Args>& o : table) {
    if (word == o.name || (o.alias && word == o.alias)) return &o;
  }
  return nullptr;
}

// One help line per option: its names and value word, padded to `column`
// (or two spaces past a longer name), then its meaning.
template <class Args>
std::string option_lines(std::span<const OptionSpec<Args>> table, std::size_t column) {
  std::string t;
  for (const OptionSpec<Args>& o : table) {
    std::string names = std::string("  ") + o.name + (o.alias ? std::string(", ") + o.alias : std::string());
    if (*o.value) names += std::string(" ") + o.value;
    names.resize(std::max<std::size_t>(names.size() + 2, column), ' ');
    t += names + o.meaning + "\n";
  }
  return t;
}

}  // namespace base
