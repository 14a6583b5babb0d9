// The key names of the mail plane's JSON documents and of a stored
// message, written down once: every reader and writer of either program
// names a key through these.
#pragma once

namespace sorvaline::docs {

// The one array each document object holds.
namespace doc_key {
inline constexpr const char* kAccounts = "accounts";  // 70.0.0.2
inline constexpr const char* kRules = "rules";        // 70.0.0.3
inline constexpr const char* kContacts = "contacts";  // 70.0.0.6
inline constexpr const char* kLists = "lists";        // 70.0.0.6
inline constexpr const char* kDrafts = "drafts";      // 70.0.0.9
}  // namespace doc_key

namespace account_key {
inline constexpr const char* kId = "id";
inline constexpr const char* kName = "name";
inline constexpr const char* kHost = "host";
inline constexpr const char* kPort = "port";
inline constexpr const char* kUser = "user";
inline constexpr const char* kPass = "pass";
inline constexpr const char* kTls = "tls";
inline constexpr const char* kSmtpHost = "smtp_host";
inline constexpr const char* kSmtpPort = "smtp_port";
inline constexpr const char* kSmtpMode = "smtp_mode";
inline constexpr const char* kSmtpInsecure = "smtp_insecure";
inline constexpr const char* kFromName = "from_name";
inline constexpr const char* kAddress = "address";
inline constexpr const char* kReplyTo = "reply_to";
inline constexpr const char* kSignature = "signature";
inline constexpr const char* kAuth = "auth";
inline constexpr const char* kToken = "token";
inline constexpr const char* kOauthClient = "oauth_client";
inline constexpr const char* kOauthRefresh = "oauth_refresh";
inline constexpr const char* kOauthEndpoint = "oauth_endpoint";
inline constexpr const char* kOauthExpires = "oauth_expires";
}  // namespace account_key

// One row of the folder table (70.0.0.1).
namespace folder_key {
inline constexpr const char* kIndex = "index";
inline constexpr const char* kName = "name";
inline constexpr const char* kAccount = "account";
inline constexpr const char* kAttrs = "attrs";
}  // namespace folder_key

// One filing rule, an element of "rules" (70.0.0.3).
namespace rule_key {
inline constexpr const char* kId = "id";
inline constexpr const char* kField = "field";
inline constexpr const char* kMode = "mode";
inline constexpr const char* kPattern = "pattern";
inline constexpr const char* kFolder = "folder";
inline constexpr const char* kEnabled = "enabled";
}  // namespace rule_key

// One draft, an element of "drafts" (70.0.0.9), and one of its files.
namespace draft_key {
inline constexpr const char* kId = "id";
inline constexpr const char* kTo = "to";
inline constexpr const char* kCc = "cc";
inline constexpr const char* kSubject = "subject";
inline constexpr const char* kBody = "body";
inline constexpr const char* kAccount = "account";
inline constexpr const char* kAt = "at";
inline constexpr const char* kAttachments = "attachments";
inline constexpr const char* kFileName = "name";
inline constexpr const char* kFileMime = "mime";
inline constexpr const char* kFileB64 = "b64";
}  // namespace draft_key

// A contact (an element of "contacts") and a distribution list (an element
// of "lists") of the address book (70.0.0.6).
namespace book_key {
inline constexpr const char* kId = "id";
inline constexpr const char* kName = "name";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kNote = "note";
inline constexpr const char* kMembers = "members";
}  // namespace book_key

}  // namespace sorvaline::docs
