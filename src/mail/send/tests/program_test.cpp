// The real program sending mail: drafts through the compose form, messages
// to a real SMTP server on loopback (the test sink: STARTTLS, implicit TLS,
// a slow listener), the sent copy and the undeliverable note in the store,
// the note surviving an INBOX sync from Dovecot, a kill in the middle of a
// send, XOAUTH2 with a token renewed first, and the unsubscribe ledger.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/crypto/bytes.h"
#include "dovecot_env.h"
#include "program_support.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

using json = nlohmann::json;
using namespace mailtest;
using namespace std::chrono_literals;

std::map<std::string, std::string> read_env(const char* var) {
  std::map<std::string, std::string> kv;
  const char* path = std::getenv(var);
  if (!path) return kv;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

using testsupport::eventually;

// The stored body of a record, as the engine program dumps it; "" when absent.
json dumped(const std::string& data, const std::string& coord) {
  auto d = run_sorvaline(data, {"--dump", coord});
  auto at = d.out.find_first_of("{[");
  if (d.status != 0 || at == std::string::npos) return json();
  return json::parse(d.out.substr(at), nullptr, false);
}

class Sink {
 public:
  Sink() : env_(read_env("SMTP_SINK_ENV")) {}
  bool ok() const { return env_.count("SMTP_MAIL") > 0; }
  const std::string& operator[](const std::string& k) { return env_[k]; }
  // Messages stored so far: 1.json, 2.json, ...
  int count() const {
    int n = 0;
    while (std::filesystem::exists(env_.at("SMTP_MAIL") + "/" + std::to_string(n + 1) + ".json")) ++n;
    return n;
  }
  // The next message after `before` messages: (envelope, bytes).
  std::optional<std::pair<json, std::string>> next(int before, std::chrono::seconds limit = 30s) const {
    const std::string base = env_.at("SMTP_MAIL") + "/" + std::to_string(before + 1);
    if (!eventually([&] { return std::filesystem::exists(base + ".json"); }, limit)) return std::nullopt;
    return std::make_pair(json::parse(slurp(base + ".json"), nullptr, false), slurp(base + ".eml"));
  }

 private:
  std::map<std::string, std::string> env_;
};

// Answers token requests on loopback with a fixed access token.
class TokenServer {
 public:
  explicit TokenServer(std::string token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, token] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
          auto end = req.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          auto cl = req.find("ontent-Length: ");
          std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 15));
          if (req.size() >= end + 4 + want) break;
        }
        requests_.push_back(req);
        std::string body = "{\"access_token\":\"" + token + "\",\"refresh_token\":\"r2\",\"expires_in\":3600}";
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TokenServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  std::vector<std::string> requests_;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Saves an account through the settings form. Its first sync cannot reach
// an IMAP server (port 1, or an unknown certificate), which only says so.
void add_account(const Running& p, std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<std::string> args;
  for (const auto& [k, v] : fields) args.insert(args.end(), {"--data-urlencode", k + "=" + v});
  args.push_back(p.base + "/mail/settings");
  std::string a = p.curl(args);
  ASSERT_NE(a.find("saved"), std::string::npos) << a.substr(0, 600);
}

std::vector<json> stored_accounts(const std::string& data) {
  json doc = dumped(data, "70.0.0.2");
  std::vector<json> out;
  if (doc.is_object() && doc["accounts"].is_array())
    for (const auto& a : doc["accounts"]) out.push_back(a);
  return out;
}

std::map<std::string, json> folders_by_name(const Running& p) {
  std::map<std::string, json> out;
  json counts = json::parse(p.body("/mail/counts"), nullptr, false);
  if (counts.is_object())
    for (const auto& f : counts["folders"]) out[f["name"].get<std::string>()] = f;
  return out;
}

TEST(MailSendProgram, DraftWithAnAttachmentIsSavedAndDeleted) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  write_file(d / "notes.txt", "attached notes\n");
  std::string a = p->curl({"-F", "to=ann@example.org", "-F", "subject=plans", "-F", "body=line one",
                           "-F", "attach=@" + (d / "notes.txt"), p->base + "/mail/draft"});
  EXPECT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  EXPECT_EQ(p->location(a), "/mail/drafts?note=saved%20as%20a%20draft.");
  p->stop();

  json doc = dumped(data, "70.0.0.9");
  ASSERT_TRUE(doc.is_object()) << doc;
  ASSERT_EQ(doc["drafts"].size(), 1u);
  json draft = doc["drafts"][0];
  EXPECT_EQ(draft["to"], "ann@example.org");
  EXPECT_EQ(draft["subject"], "plans");
  ASSERT_EQ(draft["attachments"].size(), 1u);
  EXPECT_EQ(draft["attachments"][0]["name"], "notes.txt");
  EXPECT_EQ(draft["attachments"][0]["mime"], "text/plain");
  EXPECT_EQ(draft["attachments"][0]["b64"], "YXR0YWNoZWQgbm90ZXMK");
  const std::string id = draft["id"];
  EXPECT_EQ(id.size(), 8u);

  p = Running::start(data);
  ASSERT_TRUE(p);
  // Saving again with the id and a drop box keeps one draft, without the file.
  a = p->curl({"-F", "draft=" + id, "-F", "to=ann@example.org", "-F", "subject=plans v2", "-F", "drop0=on",
               p->base + "/mail/draft"});
  EXPECT_EQ(p->location(a), "/mail/drafts?note=saved%20as%20a%20draft.");
  a = p->curl({"-d", "id=" + id, p->base + "/mail/draft/delete"});
  EXPECT_EQ(p->location(a), "/mail/drafts?note=draft%20deleted.");
  a = p->curl({"-d", "id=" + id, p->base + "/mail/draft/delete"});
  EXPECT_EQ(p->location(a), "/mail/drafts?note=that%20draft%20is%20no%20longer%20there&err=1");
  p->stop();
  EXPECT_EQ(dumped(data, "70.0.0.9"), json::parse("{\"drafts\":[]}"));
}

// An account "work" that sends through the sink's STARTTLS port (its IMAP
// side unreachable, port 1).
void add_sink_account(const Running& p, Sink& sink, const std::string& from_name = "") {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"name", "work"}, {"host", "127.0.0.1"}, {"port", "1"}, {"tls", "on"}, {"user", sink["SMTP_ADDRESS"]},
      {"pass", sink["SMTP_PASS"]}, {"smtp_host", "127.0.0.1"}, {"smtp_port", sink["SMTP_STARTTLS_PORT"]},
      {"smtp_mode", "starttls"}, {"smtp_insecure", "on"}};
  if (!from_name.empty()) fields.emplace_back("from_name", from_name);
  add_account(p, fields);
}

TEST(MailSendProgram, SendsThroughTheSinkAndKeepsTheSentCopy) {
  Sink sink;
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  add_sink_account(*p, sink, "Me Sender");
  write_file(d / "report.txt", "the report\n");
  const int before = sink.count();
  // A subject with a line break and a header after it, as a hostile page
  // could post it: it stays one subject line.
  std::string a = p->curl({"--form-string", "account=work", "--form-string", "to=Ann <ann@example.org>, bob@example.org",
                           "--form-string", "cc=list@example.org", "--form-string",
                           "subject=Gr\xC3\xBC\xC3\x9F" "e\r\nBcc: evil@example.org", "--form-string",
                           "body=Hello Ann,\nsee the report.\n", "-F", "attach=@" + (d / "report.txt"),
                           p->base + "/mail/send"});
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  const std::string loc = p->location(a);
  EXPECT_NE(loc.find("&note=sending%20now%20with%201%20attachment%28s%29"), std::string::npos) << loc;
  auto got = sink.next(before);
  ASSERT_TRUE(got) << "the sink received nothing";
  auto& [env, eml] = *got;
  EXPECT_EQ(env["mail_from"], sink["SMTP_ADDRESS"]);
  EXPECT_EQ(env["rcpt_tos"], json::array({"ann@example.org", "bob@example.org", "list@example.org"}));
  EXPECT_EQ(env["auth_login"], sink["SMTP_ADDRESS"]);
  EXPECT_EQ(env["tls"], true);
  EXPECT_NE(eml.find("From: Me Sender <sink@localhost>"), std::string::npos) << eml;
  EXPECT_NE(eml.find("Subject: =?UTF-8?B?R3LDvMOfZQ==?=  Bcc: evil@example.org\r\n"), std::string::npos) << eml;
  EXPECT_EQ(eml.find("\nBcc:"), std::string::npos) << eml;
  EXPECT_NE(eml.find("report.txt"), std::string::npos) << eml;
  EXPECT_NE(eml.find("dGhlIHJlcG9ydAo="), std::string::npos) << eml;  // the attachment, base64
  EXPECT_EQ(sink.count(), before + 1);

  auto folders = folders_by_name(*p);
  ASSERT_TRUE(folders.count("Sent")) << p->body("/mail/counts");
  const int z = folders["Sent"]["folder"];
  EXPECT_EQ(loc.rfind("/mail?folder=" + std::to_string(z) + "&", 0), 0u) << loc;
  p->stop();

  json copy = dumped(data, "70." + std::to_string(z) + ".1.1");
  ASSERT_TRUE(copy.is_object());
  EXPECT_EQ(copy["subject"], "Gr\xC3\xBC\xC3\x9F" "e  Bcc: evil@example.org");
  EXPECT_EQ(copy["attachments"], json::array({"report.txt"}));
  EXPECT_EQ(copy["flags"], json::array({"\\Seen"}));
  EXPECT_EQ(copy["headers"]["cc"], "list@example.org");
  EXPECT_TRUE(dumped(data, "70.0.1.1").is_null()) << "the outbox record stayed";
}

// A login that is not an address ("sink"): the form asks for the sending
// address and compose refuses before sending, naming the From; once given,
// the message reaches the sink with it. Certificates are checked all the
// way: without SSL_CERT_FILE neither the IMAP nor the SMTP server's private
// CA is trusted and the notes say it is a certificate problem; with one
// file of both CAs in SSL_CERT_FILE both servers are reached.
TEST(MailSendProgram, ASendingAddressForALoginThatIsNoneAndOneCaSettingForImapAndSmtp) {
  Sink sink;
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  const std::string dove_user = dc.new_user("ca");
  {
    auto imap = dc.session(dove_user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("a@x.org", "hello", "first")).ok());
  }
  TempDir d;
  const std::string data = d / "data";
  const std::string bundle = d / "private-cas.pem";
  write_file(bundle, slurp(dc.ca) + slurp(sink["SMTP_CA"]));
  const std::vector<std::pair<std::string, std::string>> sink_account = {
      {"id", "b1"}, {"name", "outbox"}, {"host", "127.0.0.1"}, {"port", "1"}, {"tls", "on"},
      {"user", sink["SMTP_USER"]}, {"pass", sink["SMTP_PASS"]}, {"smtp_host", "127.0.0.1"},
      {"smtp_port", sink["SMTP_STARTTLS_PORT"]}, {"smtp_mode", "starttls"}};
  auto form = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> args;
    for (const auto& [k, v] : fields) args.insert(args.end(), {"--data-urlencode", k + "=" + v});
    return args;
  };
  auto send = [&](const Running& p) {
    return p.curl({"-d", "account=b1", "-d", "to=ann@example.org", "-d", "subject=minutes", "-d", "body=attached",
                   p.base + "/mail/send"});
  };
  const int before = sink.count();

  auto p = Running::start(data);
  ASSERT_TRUE(p);
  // The IMAP server's CA is unknown here: the first sync's note says what
  // kind of failure it is and what can be done.
  auto args = form({{"name", "dove"}, {"host", dc.host}, {"port", std::to_string(dc.imaps_port)}, {"tls", "on"},
                    {"user", dove_user}, {"pass", dc.pass}});
  args.push_back(p->base + "/mail/settings");
  std::string page = p->curl(args);
  EXPECT_NE(page.find("the first sync failed: "), std::string::npos) << page;
  EXPECT_NE(page.find("certificate verify failed"), std::string::npos) << page;
  EXPECT_NE(page.find("This is a certificate problem"), std::string::npos) << page;
  EXPECT_NE(page.find("SSL_CERT_FILE"), std::string::npos) << page;
  EXPECT_EQ(page.find("once the password or host is right"), std::string::npos) << page;
  EXPECT_NE(page.find("class=\"errnote\""), std::string::npos) << "a failure reads as one";

  args = form(sink_account);
  args.push_back(p->base + "/mail/settings");
  page = p->curl(args);
  EXPECT_NE(page.find("Its login sink is not an email address: give its sending address"), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"address\""), std::string::npos) << "the form has the field it asks for";
  EXPECT_NE(page.find("sending address (the From of your mail"), std::string::npos) << page;

  // Compose refuses before anything is queued, naming the From.
  std::string refused = send(*p);
  EXPECT_NE(refused.find("HTTP/1.1 200"), std::string::npos) << refused.substr(0, 300);
  EXPECT_NE(refused.find("nothing was sent: the From sink of account sink is not a full email address"),
            std::string::npos)
      << refused;
  EXPECT_NE(p->body("/mail/compose?account=b1").find("account sink cannot send yet: its From sink"),
            std::string::npos);

  auto with_address = sink_account;
  with_address.push_back({"address", "minutes@example.org"});
  args = form(with_address);
  args.push_back(p->base + "/mail/settings");
  page = p->curl(args);
  EXPECT_NE(page.find("account sink saved."), std::string::npos) << page;
  EXPECT_EQ(page.find("login sink is not an email address"), std::string::npos) << page;
  EXPECT_NE(page.find("sends as minutes@example.org"), std::string::npos) << page;
  // The sink's CA is unknown too: the undeliverable note names the
  // certificate.
  std::string a = send(*p);
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  ASSERT_TRUE(eventually([&] { return folders_by_name(*p).count("INBOX") > 0; }, 60s));
  const int inbox = folders_by_name(*p)["INBOX"]["folder"];
  p->stop();
  EXPECT_EQ(sink.count(), before);
  json note = dumped(data, "70." + std::to_string(inbox) + ".1.1");
  ASSERT_TRUE(note.is_object());
  EXPECT_EQ(note["subject"], "Undeliverable: minutes");
  EXPECT_NE(note["text"].get<std::string>().find("This is a certificate problem"), std::string::npos) << note;

  // One setting, both servers.
  p = Running::start(data, {"SSL_CERT_FILE=" + bundle});
  ASSERT_TRUE(p);
  a = send(*p);
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  auto got = sink.next(before);
  ASSERT_TRUE(got) << "the sink received nothing";
  auto& [env, eml] = *got;
  EXPECT_EQ(env["mail_from"], "minutes@example.org");
  EXPECT_EQ(env["auth_login"], "sink");
  EXPECT_EQ(env["tls"], true);
  EXPECT_NE(eml.find("\r\nFrom: minutes@example.org\r\n"), std::string::npos) << eml;

  EXPECT_EQ(p->location(p->curl({"-d", "account=dove", p->base + "/mail/sync"})), "/mail/sync/status");
  std::string done;
  ASSERT_TRUE(eventually(
      [&] {
        json st = json::parse(p->body("/mail/sync/state"), nullptr, false);
        if (!st.is_object() || st["running"] != false || st["done"] == "") return false;
        done = st["done"];
        return true;
      },
      60s));
  EXPECT_EQ(done.rfind("synced 1 message ", 0), 0u) << done;
  p->stop();
}

// The base64 of `bytes` as it appears in a message once its line breaks
// are taken out.
bool carries(std::string eml, const std::string& bytes) {
  eml.erase(std::remove(eml.begin(), eml.end(), '\r'), eml.end());
  eml.erase(std::remove(eml.begin(), eml.end(), '\n'), eml.end());
  return eml.find(core::crypto::base64_encode(core::crypto::as_bytes(bytes))) != std::string::npos;
}

// A message with two attachments, the second named outside ASCII.
const std::string kFirstFile = "first file\n", kSecondFile = std::string("\x89PNG\r\n\x1A\n\0\x01", 10);
std::string two_files(const std::string& subject) {
  auto b64 = [](const std::string& s) { return core::crypto::base64_encode(core::crypto::as_bytes(s)); };
  return "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <two@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nboth attached\r\n--b\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64(kFirstFile) +
         "\r\n--b\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename*=UTF-8''Bild%C3%A4.png\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + b64(kSecondFile) + "\r\n--b--\r\n";
}

// The sink refuses the recipient at RCPT TO: the message waits in Drafts
// with its attachment, the Sent copy gives the attachment back, and the
// draft sent again to an address the sink takes delivers the same bytes
// and then goes.
TEST(MailSendProgram, ARefusedSendKeepsItsDraftWholeAndSendingItAgainDelivers) {
  Sink sink;
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  add_sink_account(*p, sink);
  std::string bytes(4000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  write_file(d / "only-copy.bin", bytes);
  const int before = sink.count();
  std::string a = p->curl({"-F", "account=work", "-F", "to=refused@example.org", "-F", "subject=the only copy", "-F",
                           "body=here it is", "-F", "attach=@" + (d / "only-copy.bin"), p->base + "/mail/send"});
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  std::smatch m;
  std::string drafts;
  ASSERT_TRUE(eventually([&] {
    drafts = p->body("/mail/drafts");
    return std::regex_search(drafts, m, std::regex("compose\\?draft=([0-9a-f]{8})"));
  })) << drafts;
  const std::string id = m[1];
  EXPECT_NE(p->body("/mail/compose?draft=" + id).find("only-copy.bin"), std::string::npos);
  EXPECT_EQ(sink.count(), before);
  auto folders = folders_by_name(*p);
  ASSERT_TRUE(folders.count("Sent"));
  const std::string copy = "70." + std::to_string(int(folders["Sent"]["folder"])) + ".1.1";
  std::string got = p->curl({p->base + "/mail/attach?msg=" + copy + "&i=0"});
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 300);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), bytes);

  // Sent again from the draft, to an address the sink takes, no new upload.
  a = p->curl({"-F", "account=work", "-F", "draft=" + id, "-F", "to=ann@example.org", "-F", "subject=the only copy",
               "-F", "body=here it is", p->base + "/mail/send"});
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  auto sent = sink.next(before);
  ASSERT_TRUE(sent) << "the sink received nothing";
  EXPECT_EQ(sent->first["rcpt_tos"], json::array({"ann@example.org"}));
  EXPECT_NE(sent->second.find("only-copy.bin"), std::string::npos);
  EXPECT_TRUE(carries(sent->second, bytes));
  EXPECT_TRUE(eventually([&] { return p->body("/mail/drafts").find("draft=" + id) == std::string::npos; }));
  p->stop();
  EXPECT_EQ(dumped(data, "70.0.0.9"), json::parse("{\"drafts\":[]}"));
}

// A forward of a stored message with two attachments (one named outside
// ASCII): the compose page lists both with a box to leave each out, the
// sink gets both, and a forward with the first box ticked gets only the
// second.
TEST(MailSendProgram, AForwardCarriesTheOriginalsAttachments) {
  Sink sink;
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  add_sink_account(*p, sink);
  write_file(d / "orig.eml", two_files("two files"));
  std::string a = p->import_file(d / "orig.eml");
  ASSERT_NE(p->location(a).find("imported%201%20message"), std::string::npos) << a;
  const std::string coord = "70." + std::to_string(int(folders_by_name(*p)["Imported"]["folder"])) + ".1.1";
  const std::string page = p->body("/mail/compose?fwd=" + coord);
  EXPECT_NE(page.find("name=\"fwd\" value=\"" + coord + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"fdrop0\"> notes.txt"), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"fdrop1\"> Bild\xC3\xA4.png"), std::string::npos) << page;

  const int before = sink.count();
  a = p->curl({"-F", "account=work", "-F", "fwd=" + coord, "-F", "to=bob@example.org", "-F", "subject=Fwd: two files",
               "-F", "body=see below", p->base + "/mail/send"});
  EXPECT_NE(p->location(a).find("sending%20now%20with%202%20attachment"), std::string::npos) << a;
  auto got = sink.next(before);
  ASSERT_TRUE(got) << "the sink received nothing";
  EXPECT_TRUE(carries(got->second, kFirstFile)) << got->second;
  EXPECT_TRUE(carries(got->second, kSecondFile)) << got->second;
  EXPECT_NE(got->second.find("notes.txt"), std::string::npos);

  a = p->curl({"-F", "account=work", "-F", "fwd=" + coord, "-F", "fdrop0=on", "-F", "to=bob@example.org", "-F",
               "subject=Fwd: two files", "-F", "body=only the picture", p->base + "/mail/send"});
  EXPECT_NE(p->location(a).find("sending%20now%20with%201%20attachment"), std::string::npos) << a;
  got = sink.next(before + 1);
  ASSERT_TRUE(got) << "the sink received nothing";
  EXPECT_FALSE(carries(got->second, kFirstFile));
  EXPECT_TRUE(carries(got->second, kSecondFile));

  // Saved as a draft instead, the forward keeps both files with it.
  a = p->curl({"-F", "account=work", "-F", "fwd=" + coord, "-F", "to=bob@example.org", "-F", "subject=Fwd: later",
               "-F", "body=not yet", p->base + "/mail/draft"});
  EXPECT_EQ(p->location(a), "/mail/drafts?note=saved%20as%20a%20draft.");
  std::smatch m;
  const std::string drafts = p->body("/mail/drafts");
  ASSERT_TRUE(std::regex_search(drafts, m, std::regex("compose\\?draft=([0-9a-f]{8})"))) << drafts;
  const std::string kept = p->body("/mail/compose?draft=" + std::string(m[1]));
  EXPECT_NE(kept.find("name=\"drop0\"> notes.txt"), std::string::npos) << kept;
  EXPECT_NE(kept.find("name=\"drop1\"> Bild\xC3\xA4.png"), std::string::npos) << kept;
  p->stop();
}

TEST(MailSendProgram, XOAuth2AccountsRenewTheTokenAndSendWithIt) {
  Sink sink;
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TokenServer tokens(sink["SMTP_TOKEN"]);
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  add_account(*p, {{"name", "cloud"}, {"host", "127.0.0.1"}, {"port", "1"}, {"tls", "on"},
                   {"user", sink["SMTP_ADDRESS"]}, {"oauth", "on"}, {"token", "expired-token"},
                   {"oauth_client", "client-1"}, {"oauth_refresh", "refresh-1"}, {"oauth_endpoint", tokens.url()},
                   {"smtp_host", "127.0.0.1"}, {"smtp_port", sink["SMTP_SSL_PORT"]}, {"smtp_mode", "ssl"},
                   {"smtp_insecure", "on"}});
  const int before = sink.count();
  std::string a = p->curl({"-d", "account=cloud", "-d", "to=ann@example.org", "-d", "subject=via oauth", "-d",
                           "body=x", p->base + "/mail/send"});
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  auto got = sink.next(before);
  ASSERT_TRUE(got) << "the sink received nothing";
  EXPECT_EQ(got->first["auth_mechanism"], "XOAUTH2");
  EXPECT_EQ(got->first["auth_login"], sink["SMTP_ADDRESS"]);
  p->stop();
  ASSERT_EQ(tokens.requests_.size(), 1u);
  EXPECT_NE(tokens.requests_[0].find("grant_type=refresh_token"), std::string::npos);
  EXPECT_NE(tokens.requests_[0].find("refresh_token=refresh-1"), std::string::npos);
  auto stored = stored_accounts(data);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["token"], sink["SMTP_TOKEN"]);
  EXPECT_EQ(stored[0]["oauth_refresh"], "r2");
  EXPECT_TRUE(stored[0]["oauth_expires"].is_number_unsigned());
}

// Two accounts left unnamed; the second's server refuses the login. One
// note lands in the second's INBOX and stays there through a sync of that
// INBOX from Dovecot.
TEST(MailSendProgram, ARefusedLoginLeavesOneNoteThatASyncKeeps) {
  Sink sink;
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  // Logins written as addresses, so they make valid From addresses.
  std::string u1 = dc.new_user("senda") + "@localhost", u2 = dc.new_user("sendb") + "@localhost";
  {
    auto imap = dc.session(u2, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("a@x.org", "one", "first")).ok());
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("b@x.org", "two", "second")).ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  // The one password serves IMAP (Dovecot's) and SMTP, where the sink
  // refuses it.
  for (const auto& user : {u1, u2})
    add_account(*p, {{"host", dc.host}, {"port", std::to_string(dc.imaps_port)}, {"tls", "on"}, {"user", user},
                     {"pass", dc.pass}, {"smtp_host", "127.0.0.1"}, {"smtp_port", sink["SMTP_SSL_PORT"]},
                     {"smtp_mode", "ssl"}, {"smtp_insecure", "on"}});
  p->stop();
  auto stored = stored_accounts(data);
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_EQ(stored[0]["name"], stored[1]["name"]);
  const std::string second = stored[1]["id"];

  p = Running::start(data);
  ASSERT_TRUE(p);
  std::string a = p->curl({"-d", "account=" + second, "-d", "to=ann@example.org", "-d", "subject=quarterly",
                           "-d", "body=numbers", p->base + "/mail/send"});
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  ASSERT_TRUE(eventually([&] { return folders_by_name(*p).count("INBOX") > 0; }));
  auto inbox = folders_by_name(*p)["INBOX"];
  EXPECT_EQ(inbox["count"], 1);
  p->stop();

  json table = dumped(data, "70.0.0.1");
  ASSERT_TRUE(table.is_array());
  int z = 0;
  for (const auto& r : table)
    if (r["name"] == "INBOX") {
      EXPECT_EQ(r["account"], second) << table;
      z = r["index"];
    }
  ASSERT_NE(z, 0);
  const std::string at = "70." + std::to_string(z) + ".1.1";
  json note = dumped(data, at);
  ASSERT_TRUE(note.is_object());
  EXPECT_EQ(note["subject"], "Undeliverable: quarterly");
  EXPECT_EQ(note["from"].get<std::string>().rfind("Mail Delivery System <", 0), 0u);
  EXPECT_NE(note["text"].get<std::string>().find("To: ann@example.org\nSubject: quarterly\n"), std::string::npos);

  auto sync = run_sorvaline(data, {"--account", second, "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  EXPECT_EQ(dumped(data, at)["subject"], "Undeliverable: quarterly");
  json table_after = dumped(data, "70.0.0.1");
  p = Running::start(data);
  ASSERT_TRUE(p);
  json counts = json::parse(p->body("/mail/counts"), nullptr, false);
  p->stop();
  int in_inbox = 0;
  for (const auto& r : table_after)
    if (r["name"] == "INBOX" && r["account"] == second)
      for (const auto& f : counts["folders"])
        if (f["folder"] == r["index"]) in_inbox += f["count"].get<int>();
  EXPECT_EQ(in_inbox, 3) << "two server messages and the note: " << table_after << " " << counts << sync.out;
}

// Subjects of the messages GET /mail lists for a folder.
std::vector<std::string> listed_subjects(const Running& p, int z) {
  std::string html = p.body("/mail?folder=" + std::to_string(z));
  static const std::regex row("<div class=\"subj\">([^<]*)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// The sink takes only its own login, so a test of both servers logs in to
// Dovecot with it too: its mailbox there (the passwd entry made once).
std::unique_ptr<sorvaline::imap::Session> sink_mailbox(const tovu_test::Dovecot& dc, Sink& sink) {
  const std::string user = sink["SMTP_ADDRESS"], pass = sink["SMTP_PASS"];
  if (slurp(dc.passwd).find(user + ":") == std::string::npos) {
    std::ofstream pw(dc.passwd, std::ios::app);
    pw << user << ":{PLAIN}" << pass << ":" << dc.uid << ":" << dc.gid << "::" << dc.mail << "/" << user << "::\n";
  }
  std::unique_ptr<sorvaline::imap::Session> imap;
  (void)testsupport::eventually([&] { return (imap = dc.session(user, pass)) != nullptr; }, 10s);
  return imap;
}

// That login's account on both servers, saved with a first sync that
// reaches Dovecot; the settings form's answer.
std::string add_both_account(const Running& p, const tovu_test::Dovecot& dc, Sink& sink) {
  return p.curl({"--data-urlencode", "name=work", "--data-urlencode", "host=" + dc.host, "--data-urlencode",
                 "port=" + std::to_string(dc.imaps_port), "--data-urlencode", "tls=on", "--data-urlencode",
                 "user=" + sink["SMTP_ADDRESS"], "--data-urlencode", "pass=" + sink["SMTP_PASS"], "--data-urlencode",
                 "smtp_host=127.0.0.1", "--data-urlencode", "smtp_port=" + sink["SMTP_STARTTLS_PORT"],
                 "--data-urlencode", "smtp_mode=starttls", "--data-urlencode", "smtp_insecure=on",
                 p.base + "/mail/settings"});
}

// A forward of a message that lives on the server: its two attachments
// are fetched from there and reach the sink.
TEST(MailSendProgram, AForwardOfAServerMessageFetchesItsAttachments) {
  Sink sink;
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  auto imap = sink_mailbox(dc, sink);
  ASSERT_TRUE(imap);
  const std::string subject = "on the server " + dc.new_user("f");
  ASSERT_TRUE(imap->append("INBOX", "", two_files(subject)).ok());
  TempDir d;
  auto p = Running::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  std::string a = add_both_account(*p, dc, sink);
  ASSERT_NE(p->location(a).find("added"), std::string::npos) << a;
  const int inbox = folders_by_name(*p)["INBOX"]["folder"];
  const std::string list = p->body("/mail?folder=" + std::to_string(inbox));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("msg=(70\\.[0-9]+\\.[0-9]+\\.[0-9]+)\"><div class=\"from\">(?:<span[^>]*></span>)?[^<]*</div><div class=\"subj\">" + subject)))
      << list;
  const std::string coord = m[1];
  const std::string page = p->body("/mail/compose?fwd=" + coord);
  EXPECT_NE(page.find("fetched from the server when sent"), std::string::npos) << page;
  EXPECT_NE(page.find("name=\"fdrop1\"> Bild\xC3\xA4.png"), std::string::npos) << page;
  const int before = sink.count();
  a = p->curl({"-F", "account=work", "-F", "fwd=" + coord, "-F", "to=bob@example.org", "-F", "subject=Fwd: " + subject,
               "-F", "body=see below", p->base + "/mail/send"});
  EXPECT_NE(p->location(a).find("sending%20now%20with%202%20attachment"), std::string::npos) << a;
  auto got = sink.next(before);
  ASSERT_TRUE(got) << "the sink received nothing";
  EXPECT_TRUE(carries(got->second, kFirstFile)) << got->second;
  EXPECT_TRUE(carries(got->second, kSecondFile)) << got->second;
  p->stop();
}

// An account whose server has a Sent folder (and does not file what it is
// given to send): the copy made here lives in that folder's plane, is
// listed once through syncs, a small retention and a restart; once the
// server files its own copy (same Message-ID), one copy remains. Nothing
// is uploaded.
TEST(MailSendProgram, TheSentCopyBesideAServerSentFolderIsKeptAndListedOnce) {
  Sink sink;
  auto dc = tovu_test::Dovecot::from_env();
  if (!sink.ok() || !dc.ok) GTEST_SKIP() << "needs the SMTP sink and Dovecot";
  const std::string user = sink["SMTP_ADDRESS"], pass = sink["SMTP_PASS"];
  auto imap = sink_mailbox(dc, sink);
  ASSERT_TRUE(imap);
  (void)imap->create("Sent");
  auto on_server = [&](const std::string& criteria) {
    auto s = dc.session(user, pass);
    if (!s || !s->select("Sent")) return -1L;
    auto r = s->uid_search(criteria);
    return r ? static_cast<long>(r->size()) : -1L;
  };
  const long sent_before = on_server("ALL");
  const std::string subject = "minutes " + dc.new_user("m");

  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  std::string a = add_both_account(*p, dc, sink);
  ASSERT_NE(p->location(a).find("added"), std::string::npos) << a;
  auto folders = folders_by_name(*p);
  ASSERT_TRUE(folders.count("Sent")) << p->body("/mail/counts");
  const int z = folders["Sent"]["folder"];
  const int before = sink.count();
  a = p->curl({"-d", "account=work", "-d", "to=ann@example.org", "-d", "subject=" + subject, "-d",
                           "body=the notes", p->base + "/mail/send"});
  ASSERT_EQ(p->location(a).rfind("/mail?folder=" + std::to_string(z) + "&", 0), 0u) << a;
  auto got = sink.next(before);
  ASSERT_TRUE(got) << "the sink received nothing";
  const std::string eml = got->second;
  std::smatch mid;
  ASSERT_TRUE(std::regex_search(eml, mid, std::regex("\r\nMessage-I[Dd]: *(<[^>\r\n]+>)"))) << eml;
  auto count_here = [&] {
    auto s = listed_subjects(*p, z);
    return std::count(s.begin(), s.end(), subject);
  };
  EXPECT_EQ(count_here(), 1);
  a = p->curl({"-d", "action=retention", "-d", "keep_max=1", p->base + "/mail/settings"});
  EXPECT_NE(a.find("retention saved"), std::string::npos) << a.substr(0, 400);
  p->stop();
  EXPECT_EQ(on_server("ALL"), sent_before) << "nothing is uploaded";

  // Two syncs with a window of one, then a restart and a third.
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
      ASSERT_TRUE(p);
      EXPECT_EQ(count_here(), 1) << "after a restart";
      p->stop();
    }
    auto sync = run_sorvaline(data, {"--account", "work", "--insecure", "--limit", "1"});
    ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  }
  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  EXPECT_EQ(count_here(), 1) << "after three syncs";
  p->stop();

  // The server files its own copy: after the next sync, still one.
  std::string own = eml;
  ASSERT_TRUE(imap->append("Sent", "(\\Seen)", own).ok());
  auto sync = run_sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  EXPECT_EQ(count_here(), 1) << "beside the server's own copy";
  p->stop();
  EXPECT_EQ(on_server("HEADER Message-ID " + std::string(mid[1])), 1);
}

// An account whose server is the sink's slow port, which holds each
// message a while before taking it.
void add_slow_account(const Running& p, Sink& sink) {
  add_account(p, {{"name", "slow"}, {"host", "127.0.0.1"}, {"port", "1"}, {"tls", "on"},
                  {"user", sink["SMTP_ADDRESS"]}, {"pass", sink["SMTP_PASS"]}, {"smtp_host", "127.0.0.1"},
                  {"smtp_port", sink["SMTP_SLOW_PORT"]}, {"smtp_mode", "none"}});
}

TEST(MailSendProgram, AKillDuringASendLeavesItInTheOutboxAndTheNextStartSendsIt) {
  Sink sink;
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  add_slow_account(*p, sink);
  const std::string slow_log = sink["SMTP_DIR"] + "/slow.log";
  auto waits = [&] { return slurp(slow_log).size(); };
  const std::size_t before_waits = waits();
  const int before = sink.count();
  std::string a = p->curl({"-d", "account=slow", "-d", "to=kill@example.org", "-d", "subject=survives a kill",
                           "-d", "body=x", p->base + "/mail/send"});
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  ASSERT_TRUE(eventually([&] { return waits() > before_waits; })) << "the send never reached the server";
  p->kill_now();
  EXPECT_EQ(sink.count(), before);
  json pending = dumped(data, "70.0.1.1");
  ASSERT_TRUE(pending.is_object()) << "no outbox record after the kill";
  EXPECT_EQ(pending["subject"], "survives a kill");

  p = Running::start(data);
  ASSERT_TRUE(p);
  auto got = sink.next(before);
  ASSERT_TRUE(got) << "the next start did not send it";
  EXPECT_EQ(got->first["rcpt_tos"], json::array({"kill@example.org"}));
  EXPECT_NE(got->second.find("survives a kill"), std::string::npos);
  // The record goes once the server has the message.
  p->stop();
  EXPECT_TRUE(dumped(data, "70.0.1.1").is_null());
  EXPECT_EQ(sink.count(), before + 1);
}

// Closing the program while a send runs: the shutdown waits for it (the
// slow server answers well within the shutdown's time), so it is sent and
// its record cleared before the program ends.
TEST(MailSendProgram, ClosingWaitsForASendInProgress) {
  Sink sink;
  TOVU_NEED_SERVICE(sink.ok(), "SMTP sink (SMTP_SINK_ENV)");
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  add_slow_account(*p, sink);
  const std::string slow_log = sink["SMTP_DIR"] + "/slow.log";
  const std::size_t before_waits = slurp(slow_log).size();
  const int before = sink.count();
  std::string a = p->curl({"-d", "account=slow", "-d", "to=close@example.org", "-d", "subject=sent while closing",
                           "-d", "body=x", p->base + "/mail/send"});
  ASSERT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  ASSERT_TRUE(eventually([&] { return slurp(slow_log).size() > before_waits; })) << "the send never reached the server";
  p->stop();
  EXPECT_EQ(sink.count(), before + 1);
  EXPECT_TRUE(dumped(data, "70.0.1.1").is_null()) << "the outbox record stayed";
}

// One-click requests are sent by the program only to a list's own stored
// one-click address (tested with a list and a server in the mail pages'
// tests); a URL named in the form is never used, so here nothing is sent
// or recorded for it. The link route records what it opened.
TEST(MailSendProgram, TheUnsubscribeLedgerRecordsLinksAndNeverAFormsOneClickUrl) {
  TempDir d;
  std::string data = d / "data";
  std::filesystem::create_directories(d / "bin");
  write_file(d / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (d / "opened") + "\"\n");
  std::filesystem::permissions(d / "bin/xdg-open", std::filesystem::perms::owner_all);
  auto p = Running::start(data, {"PATH=" + (d / "bin") + ":/usr/bin:/bin"});
  ASSERT_TRUE(p);
  std::string a = p->curl({"-d", "l=news@lists.example.org", "-d", "m=one-click", "--data-urlencode",
                           "u=https://lists.example.org/unsub?u=1", p->base + "/mail/lists/unsub"});
  EXPECT_EQ(p->location(a),
            "/mail/lists?note=that%20list%20offers%20no%20one-click%20request%2C%20so%20nothing%20was%20sent&err=1");
  a = p->curl({"-d", "m=one-click", p->base + "/mail/lists/unsub"});
  EXPECT_EQ(p->location(a), "/mail/lists?note=no%20list%20was%20named%2C%20so%20nothing%20was%20recorded&err=1");
  a = p->curl({p->base + "/open?u=https%3A%2F%2Fweekly.example.org%2Fleave&l=%23weekly%20news&m=link"});
  EXPECT_NE(a.find("HTTP/1.1 200"), std::string::npos) << a;
  // Not a web link: refused, and nothing is recorded.
  a = p->curl({p->base + "/open?u=file%3A%2F%2F%2Fetc%2Fpasswd&l=x&m=link"});
  EXPECT_NE(a.find("HTTP/1.1 400"), std::string::npos) << a;
  ASSERT_TRUE(eventually([&] { return slurp(d / "opened").find("weekly.example.org") != std::string::npos; }, 10s));
  p->stop();

  json ledger = dumped(data, "70.0.0.4");
  ASSERT_TRUE(ledger.is_object()) << ledger;
  auto items = ledger["items"];
  ASSERT_EQ(items.size(), 1u) << ledger;
  EXPECT_FALSE(items.contains("news@lists.example.org")) << ledger;
  EXPECT_EQ(items["#weekly news"]["method"], "link");
  EXPECT_EQ(items["#weekly news"]["to"], "https://weekly.example.org/leave");
  EXPECT_GT(items["#weekly news"]["at"].get<std::uint64_t>(), 1700000000u);
}

}  // namespace
