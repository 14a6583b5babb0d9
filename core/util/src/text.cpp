#include "core/util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/clean_text.h"
#include "base/unique_fd.h"

namespace core {

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

void append_html_escaped(std::string& out, std::string_view text) {
  // The one door of outside text into a page: besides the five special
  // characters, bytes that are no UTF-8 and stray C0 controls (a NUL from a
  // peer, an escape from a page title) become U+FFFD, so every page is
  // valid UTF-8 and nothing after such a byte is lost.
  std::string clean;
  if (!base::clean_text(text)) {
    clean = base::utf8_lossy_text(text);
    text = clean;
  }
  // Runs without a special character are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* with = nullptr;
    switch (text[i]) {
      case '&': with = "&amp;"; break;
      case '<': with = "&lt;"; break;
      case '>': with = "&gt;"; break;
      case '"': with = "&quot;"; break;
      case '\'': with = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(run, i - run));
    out += with;
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_html_escaped(out, text);
  return out;
}

void reserve_page(std::string& page, std::size_t bytes) {
  page.reserve(bytes);
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (page.capacity() < 2 * kHuge) return;
  // Only whole huge pages past what is written already: advice on the rest
  // of the allocation's mapping is no use and the start must be aligned.
  const auto at = reinterpret_cast<std::uintptr_t>(page.data());
  const std::uintptr_t from = (at + page.size() + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (at + page.capacity()) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // failure is harmless
}

bool ready_for_sending(char* at, std::size_t bytes) {
  base::UniqueFd fd(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < bytes) {
    // A MiB at a time: one call per huge page or so, never one huge copy
    // that a signal would make start again.
    ssize_t n = ::read(fd.get(), at + done, std::min<std::size_t>(bytes - done, std::size_t(1) << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done == bytes;
}

std::string pct_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (unsigned char ch : text) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~';
    if (plain) {
      out += char(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace core
