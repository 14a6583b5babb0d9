/*
 * Prepares what a run needs before it can work on the store: the record key, the image path and
 * the opened store. Environment values come in as arguments or through a lookup function, so a
 * caller can supply its own. main checks the key first, then finds the default path and makes its
 * directory if no path was given, and opens the image last.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/fs.h"
#include "sorvaline/cli.h"

namespace sorvaline {

core::Result<atrest::Key> key_from_env(const char* value) {
  if (value == nullptr)
    return core::fail(
        "SORVALINE_KEY_HEX is not set; it must hold the identity seed as 64 hex digits (the "
        "desktop program's id.key)");
  std::string_view hex(value);
  bool ok = hex.size() == 64;
  // The cast is needed because isxdigit is undefined for a negative char, which a byte above 127
  // can be.
  for (char c : hex) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok)
    return core::fail(
        "SORVALINE_KEY_HEX must be exactly 64 hexadecimal digits (the identity seed), with "
        "nothing around them");
  auto seed = core::crypto::hex_decode_fixed<32>(hex);
  if (!seed) return core::fail("SORVALINE_KEY_HEX: " + seed.error());
  auto identity = core::crypto::ed25519_from_seed(*seed);
  // Wiped before the result is tested, so the seed is cleared on the failure path too. The copy
  // inside identity is wiped only once the key has been derived from it.
  core::crypto::wipe(*seed);
  if (!identity) return core::fail("SORVALINE_KEY_HEX: " + identity.error());
  auto key = atrest::key_from_identity(*identity);
  core::crypto::wipe(identity->seed);
  return key;
}

core::Result<std::string> default_store_path(
    const std::function<const char*(const char*)>& getenv) {
  std::string data;
  // A variable that is set but empty counts as unset: with XDG_DATA_HOME="" and HOME=/home/u the
  // result is /home/u/.local/share/sorvaline/store.img. The user database is asked only when HOME
  // gives nothing either.
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x) {
    data = x;
  } else {
    std::string home;
    if (const char* h = getenv("HOME"); h && *h) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
      home = pw->pw_dir;
    } else {
      return core::fail("no data directory: neither XDG_DATA_HOME nor HOME is set");
    }
    data = home + "/.local/share";
  }
  return data + "/sorvaline/store.img";
}

core::Status ensure_private_dir(const std::string& image_path) {
  auto slash = image_path.rfind('/');
  // "a.img" lies in the current directory and "/a.img" in the root, so there is nothing to create
  // for them.
  if (slash == std::string::npos || slash == 0) return core::ok();
  auto made = core::ensure_private_dir(image_path.substr(0, slash));
  if (!made.ok()) return made.take_error();
  // Text in a successful result is only a notice; it is printed and the run goes on.
  if (!made->empty()) std::cerr << "sorvaline: " << *made << "\n";
  return core::ok();
}

std::variant<atrest::AtRest, OpenFailure> open_store(const std::string& path,
                                                     const atrest::Key& key) {
  // A wrong seed would seal new records under a key that nothing else
  // opens, and the readers would take the store's documents as empty: the
  // open refuses it before any file changes.
  auto opened = atrest::AtRest::open(path, key, tovustore::durable::StoreMode::Engine);
  // Tested before the general failure, which would otherwise report a wrong key with kExitNoStore
  // instead of kExitBadInput.
  if (!opened.ok() && atrest::is_key_refusal(opened.failure()))
    return OpenFailure{kExitBadInput, opened.failure().text +
                                          ": none of its sealed records opens under SORVALINE_KEY_HEX (is it the "
                                          "identity of another program?); nothing was changed"};
  if (!opened.ok()) return OpenFailure{kExitNoStore, "open store: " + opened.failure().debug()};
  // The store is moved into the variant, so the caller owns it from here.
  return std::move(opened.value());
}

}  // namespace sorvaline
