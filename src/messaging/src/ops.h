// Reading operation keys and writing answers, shared by the branches of
// transport_handle. Private to the module.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"
#include "messaging/state.h"

namespace messaging {

// A text key counts only when it is a JSON string.
inline std::optional<std::string> op_text(const nlohmann::json& op, const char* key) {
  if (!op.is_object()) return std::nullopt;
  auto it = op.find(key);
  if (it == op.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A number key counts only when it is a non-negative integer of 64 bits.
inline std::optional<std::uint64_t> op_number(const nlohmann::json& op, const char* key) {
  if (!op.is_object()) return std::nullopt;
  auto it = op.find(key);
  if (it == op.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The sender's message identity, when it is a short text (receipts.h).
std::optional<std::string> op_message_id(const nlohmann::json& op);

// {"code":code,"ok":false} with "detail" when given.
inline std::string refusal(const std::string& code, const std::string& detail = "") {
  nlohmann::json a;
  a["ok"] = false;
  a["code"] = code;
  if (!detail.empty()) a["detail"] = detail;
  return core::compact_json(a);
}

core::Result<std::string> on_file_begin(Messaging& m, const Key32& peer, const nlohmann::json& op,
                                        std::uint64_t channel);
core::Result<std::string> on_file_chunk(Messaging& m, const Key32& peer, const nlohmann::json& op);
core::Result<std::string> on_file_end(Messaging& m, const Key32& peer);
// Drops every transfer a channel began.
void drop_channel_transfers(Messaging& m, std::uint64_t channel);

}  // namespace messaging
