// The mail plane (class 70) of the record store: where each mail document
// lives, which planes hold folders, and how a message's seat maps to its
// coordinate. The one place these numbers are written down.
#pragma once

#include <cstdint>
#include <optional>

#include "tovucoords/czyx.h"

namespace sorvaline::sync {

using tovucoords::Czyx;

inline constexpr std::uint8_t kMailPlane = 70;

// Documents sit in plane z = 0.
inline constexpr Czyx kFolderTableAt{kMailPlane, 0, 0, 1};   // "mail folders" / "mail-folders"
inline constexpr Czyx kAccountsAt{kMailPlane, 0, 0, 2};      // "mail accounts" / "mail-accounts"
inline constexpr Czyx kRulesAt{kMailPlane, 0, 0, 3};         // "mail rules" / "mail-rules"
inline constexpr Czyx kUnsubAt{kMailPlane, 0, 0, 4};
inline constexpr Czyx kSpamModelAt{kMailPlane, 0, 0, 5};     // "spam model" / "mail-spam"
inline constexpr Czyx kAddressBookAt{kMailPlane, 0, 0, 6};
inline constexpr Czyx kRetentionAt{kMailPlane, 0, 0, 7};
inline constexpr Czyx kSpamSettingsAt{kMailPlane, 0, 0, 8};  // "spam settings" / "mail-spam-settings"
inline constexpr Czyx kDraftsAt{kMailPlane, 0, 0, 9};
inline constexpr Czyx kRelayKeysAt{kMailPlane, 0, 0, 10};  // "sealed relay keys" / "mail-relay-keys"
inline constexpr Czyx kPendingDeletesAt{kMailPlane, 0, 0, 11};

// A document with the header title and kind its writers give it.
struct DocPlace {
  Czyx at;
  const char* title;
  const char* kind;
};
inline constexpr DocPlace kFolderDoc{kFolderTableAt, "mail folders", "mail-folders"};
inline constexpr DocPlace kAccountsDoc{kAccountsAt, "mail accounts", "mail-accounts"};
inline constexpr DocPlace kRulesDoc{kRulesAt, "mail rules", "mail-rules"};
inline constexpr DocPlace kSpamModelDoc{kSpamModelAt, "spam model", "mail-spam"};
inline constexpr DocPlace kSpamSettingsDoc{kSpamSettingsAt, "spam settings", "mail-spam-settings"};
inline constexpr DocPlace kPendingDeletesDoc{kPendingDeletesAt, "mail pending deletes", "mail-pending-deletes"};

// Folders are planes 1..254, one per row of the folder table.
inline constexpr std::uint8_t kFirstFolderPlane = 1;
inline constexpr std::uint8_t kLastFolderPlane = 254;
inline constexpr std::uint32_t kFolderPlanes = kLastFolderPlane - kFirstFolderPlane + 1;

// Messages of a plane: seat n at y = n / 254 + 1, x = n % 254 + 1, so a
// plane has 255 * 254 = 64,770 seats.
inline constexpr std::uint32_t kSeatsPerRow = 254;
inline constexpr std::uint32_t kSeatsPerPlane = 255 * kSeatsPerRow;

// A message record: 70.z.y.x with z a folder plane.
constexpr bool is_message_at(const Czyx& at) { return at.c == kMailPlane && at.z != 0; }

// The seat of the n-th message (from 0) of plane z; nothing past the last.
constexpr std::optional<Czyx> message_seat(std::uint8_t z, std::uint32_t n) {
  if (n >= kSeatsPerPlane) return std::nullopt;
  return Czyx{kMailPlane, z, static_cast<std::uint8_t>(n / kSeatsPerRow + 1),
              static_cast<std::uint8_t>(n % kSeatsPerRow + 1)};
}

// The seat of a coordinate (y or x of 0 count as 0).
constexpr std::uint32_t seat_of(const Czyx& at) {
  std::uint32_t y = at.y ? at.y - 1u : 0u, x = at.x ? at.x - 1u : 0u;
  return y * kSeatsPerRow + x;
}

}  // namespace sorvaline::sync
