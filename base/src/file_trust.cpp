/*
 * Judges a path from its metadata alone, without opening it. lstat describes the name itself; when
 * that is a link, judge runs once on the link and again on what it leads to. The first rule that
 * fails supplies the sentence returned.
 */
#include "base/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace base {
namespace {

std::string mode_text(mode_t m) {
  char b[8];
  // The mask drops the file type bits: st_mode 0100644 prints as 0644.
  std::snprintf(b, sizeof b, "%04o", unsigned(m & 07777));
  return b;
}

std::string owner_and_mode(const struct stat& st) {
  return "owner uid " + std::to_string(st.st_uid) + ", mode " + mode_text(st.st_mode);
}

std::optional<std::string> judge(const std::string& path, const struct stat& st, const FileTrust& how) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    return path + " belongs to another user (" + owner_and_mode(st) + "; this user is uid " + std::to_string(me) +
           "), so it is not read: remove it if you did not put it there, or give it to this user (chown)";
  // The owner's own bits on a link mean nothing; what it names is judged.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  // 022 is the write bit of group and of others: mode 0664 leaves 020 and is refused, 0644 leaves
  // 0.
  if ((st.st_mode & 022) != 0)
    return path + " may be changed by other users (" + owner_and_mode(st) +
           "), so it is not read: remove it if you did not make it, or narrow it (chmod go-w)";
  // 044 is the matching pair of read bits, so 0640 is refused for a secret only.
  if (how.secret && (st.st_mode & 044) != 0)
    return path + " holds a secret other users may read (" + owner_and_mode(st) +
           "), so it is not used: narrow it (chmod 600), and make a new one if others may have read it";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted_file(const std::string& path, FileTrust how) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    if (!how.follow_link)
      return path + " is a symbolic link, which is not followed at this name: remove it (" + owner_and_mode(st) + ")";
    if (auto why = judge(path, st, how)) return why;
    // stat overwrites st with the target's record, so the last judge call sees the target and not
    // the link.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // a dangling link reads as absent
  }
  return judge(path, st, how);
}

}  // namespace base
