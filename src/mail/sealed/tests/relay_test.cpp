// The sealed relay: the block format and key document, and the whole road
// through the real gateway: a stand-in sealing service (Python) confirms a
// registration, a body sealed by an independent script (Python
// `cryptography`) is imported and opens in the reader pane.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gwtest/test_app.h"
#include "gwtest/test_client.h"
#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/x25519.h"
#include "core/proc/proc.h"
#include "mail/accounts.h"
#include "mail/folders.h"
#include "mail/module.h"
#include "mail/pages.h"
#include "mail/reader.h"
#include "mail/relay.h"
#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"
#include "testsupport/net.h"

namespace {

using nlohmann::json;
using core::crypto::Bytes;

// A block sealed here the way the service seals (for the format's edges;
// the end-to-end test uses the independent Python sealer).
std::string seal(const core::crypto::Key32& to, const Bytes& plain) {
  // A fresh ephemeral pair for each block. Its secret with the receiver's public key gives the
  // same shared secret that decrypt gets from the private key and the ephemeral public key.
  auto eph = *core::crypto::x25519_generate();
  auto shared = *core::crypto::x25519(eph.secret, to);
  // Same order as in decrypt, ephemeral key first and receiver's key second; any other order would
  // derive a key that does not open the block.
  Bytes salt(eph.public_key.begin(), eph.public_key.end());
  salt.insert(salt.end(), to.begin(), to.end());
  auto key = *core::crypto::hkdf_sha256(shared, salt, core::crypto::as_bytes(relay::kSealLabel), 32);
  // A constant nonce is enough for the test, since the fresh ephemeral pair gives each block its
  // own key.
  Bytes nonce(12, 7);
  auto ct = *core::crypto::chacha20poly1305_seal(key, nonce, {}, plain);
  // The layout decrypt cuts apart again: 32 bytes of key at offset 0, 12 of nonce at 32,
  // ciphertext and tag from 44.
  Bytes all(eph.public_key.begin(), eph.public_key.end());
  all.insert(all.end(), nonce.begin(), nonce.end());
  all.insert(all.end(), ct.begin(), ct.end());
  return core::crypto::base64_encode(all);
}

// The hex forms go to decrypt and the raw key goes to seal, so the tests need not convert between
// them.
struct Pair {
  std::string priv, pub;
  core::crypto::Key32 pub_key;
};

Pair pair() {
  auto p = *core::crypto::x25519_generate();
  return {core::crypto::hex_encode(p.secret), core::crypto::hex_encode(p.public_key), p.public_key};
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SealedBlock, OpensOrSaysWhyNot) {
  Pair k = pair();
  Pair other = pair();
  std::string hello = seal(k.pub_key, core::crypto::to_bytes("hello there"));
  // No plaintext at all, so the block is 32 + 12 + 16 = 60 bytes, the smallest size decrypt
  // accepts.
  std::string empty = seal(k.pub_key, {});
  // 0xFF cannot occur in UTF-8, so this block opens under the right key and fails only at the text
  // check.
  std::string binary = seal(k.pub_key, Bytes{0xFF, 0xFE, 0x00});
  // Breaks after characters 10 and 30, once with a newline and blanks and once with CRLF, to show
  // that payload removes both kinds before decoding.
  std::string split = hello.substr(0, 10) + "\n  " + hello.substr(10, 20) + "\r\n" + hello.substr(30);
  // The full form has 96 characters. Without the "=" there are 95, which the decoder refuses, so
  // decrypt reports no payload instead of a damaged block.
  std::string unpadded = hello;  // 71 bytes: one "=" at the end
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // One byte below the minimum but well-formed Base64, so it gets through payload and fails at the
  // size check.
  std::string short59 = core::crypto::base64_encode(Bytes(59, 1));
  struct Case {
    std::string name, pub, priv, body;
    std::string want;  // plaintext, or "!" + error
  } cases[] = {
      {"framed", k.pub, k.priv, "intro\nBEGIN TOVU SEALED\n" + hello + "\nEND TOVU SEALED\nsig", "hello there"},
      {"no end marker", k.pub, k.priv, "BEGIN TOVU SEALED" + hello, "hello there"},
      {"split over lines", k.pub, k.priv, "BEGIN TOVU SEALED\n" + split + "\nEND TOVU SEALED", "hello there"},
      {"upper-case private key", k.pub, " " + upper(k.priv) + "\n", "BEGIN TOVU SEALED " + hello, "hello there"},
      {"exactly 60 bytes", k.pub, k.priv, "BEGIN TOVU SEALED " + empty, ""},
      {"no marker", k.pub, k.priv, hello, "!no sealed payload"},
      {"unpadded", k.pub, k.priv, "BEGIN TOVU SEALED " + unpadded, "!no sealed payload"},
      {"59 bytes", k.pub, k.priv, "BEGIN TOVU SEALED " + short59, "!sealed payload is too short"},
      {"62 hex private key", k.pub, k.priv.substr(0, 62), "BEGIN TOVU SEALED " + hello, "!bad private key"},
      {"bad public key", "zz", k.priv, "BEGIN TOVU SEALED " + hello, "!bad public key"},
      {"another key", other.pub, other.priv, "BEGIN TOVU SEALED " + hello, "!this key does not open the message"},
      {"not text", k.pub, k.priv, "BEGIN TOVU SEALED " + binary, "!the sealed body is not text"},
  };
  // Each failing row passes the steps of decrypt that come before the one it names, so the exact
  // error text shows which check stopped it.
  for (const auto& c : cases) {
    auto r = relay::decrypt(c.pub, c.priv, c.body);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.name;
    } else {
      // ASSERT leaves the test here, because the next line reads the value and there is none in a
      // failed result.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(SealingService, SuccessIsAJsonObjectWhoseOkIsTrue) {
  // Success needs the real boolean in the top-level object: the string "true", the number 1 and an
  // object inside an array all fail. The echo row carries "ok":true inside a string, which a plain
  // text search would take for success.
  struct Case {
    const char* answer;
    bool ok;
  } cases[] = {
      {R"({"ok":true})", true},
      {R"({"ok": true, "id": 4})", true},
      {"{\"ok\":\n true}", true},
      {R"({"ok":false})", false},
      {R"({"ok":"true"})", false},
      {R"({"ok":1})", false},
      {R"([{"ok":true}])", false},
      {R"({"ok":false,"echo":"\"ok\":true"})", false},
      {R"(<html>"ok":true</html>)", false},
      {R"({"ok":true)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::confirms(c.answer), c.ok) << c.answer;
}

TEST(SealingService, EndpointComesFromTheEnvironmentTrimmed) {
  // The "///" row loses all its slashes and becomes empty, so it falls back to the built-in base
  // just as blanks do.
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "https://sealing.tovu-zedazur.invalid/relay"},
      {"  https://seal.example.test/relay/  ", "https://seal.example.test/relay"},
      {"https://seal.example.test//", "https://seal.example.test"},
      {"   ", "https://sealing.tovu-zedazur.invalid/relay"},
      {"///", "https://sealing.tovu-zedazur.invalid/relay"},
  };
  for (const auto& c : cases) {
    // The last argument makes setenv overwrite the value left by the row before.
    if (c.value) setenv("TOVU_RELAY_ENDPOINT", c.value, 1);
    else unsetenv("TOVU_RELAY_ENDPOINT");
    EXPECT_EQ(relay::endpoint_base(), c.want) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the variable is cleared for tests that run
  // after this one.
  unsetenv("TOVU_RELAY_ENDPOINT");
}

TEST(SealingService, PlainHttpAndLocalAddressesAreRefusedWithoutTheTestSwitch) {
  // The first two rows are refused for their address, even over https for the private one; the
  // third has a public address and is refused for its scheme. The differing error kinds keep the
  // two reasons apart.
  struct Case {
    const char* endpoint;
    core::ErrorKind kind;
  } cases[] = {
      {"http://127.0.0.1:9/relay", core::ErrorKind::denied},
      {"https://10.0.0.8/relay", core::ErrorKind::denied},
      {"http://93.184.216.34/relay", core::ErrorKind::invalid},  // the password would travel in the clear
  };
  for (const auto& c : cases) {
    setenv("TOVU_RELAY_ENDPOINT", c.endpoint, 1);
    // Uses the program's own policy without the loopback switch that RelayRoad sets.
    auto r = relay::register_account(relay::SealedRelayState::service_policy(), "u@example.test", "pw", std::string(64, 'a'));
    ASSERT_FALSE(r.ok()) << c.endpoint;
    EXPECT_EQ(r.kind(), c.kind) << c.endpoint << ": " << r.error();
  }
  unsetenv("TOVU_RELAY_ENDPOINT");
}

TEST(KeyDocument, NewPairsStartOffAndAreReused) {
  auto t = gwtest::make_test_app("tok");
  auto store = t->app->store.lock();
  EXPECT_TRUE(relay::load(*store).empty());
  auto first = relay::ensure_keys(*store, "acct1");
  ASSERT_TRUE(first.ok()) << first.error();
  // 32 key bytes written as two hex digits each.
  EXPECT_EQ(first->first.size(), 64u);
  auto map = relay::load(*store);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_FALSE(map["acct1"].enabled);
  EXPECT_EQ(map["acct1"].pub, first->second);
  // The public key is the private key's.
  auto pub = core::crypto::x25519_public_from_secret(*relay::hex_bytes(first->first));
  EXPECT_EQ(core::crypto::hex_encode(*pub), first->second);
  // Switching the flag on makes the next call telling: had ensure_keys made a new entry, the pair
  // would differ and the flag would be off again.
  map["acct1"].enabled = true;
  ASSERT_TRUE(relay::save(*store, map).ok());
  auto again = relay::ensure_keys(*store, "acct1");
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(relay::load(*store)["acct1"].enabled);
  auto rec = store->get_record(sorvaline::sync::kRelayKeysAt);
  ASSERT_TRUE(rec);
  std::string body(rec->second.begin(), rec->second.end());
  // Compares the stored bytes exactly: no blanks, and members in byte order, enabled before priv
  // before pub.
  EXPECT_EQ(body, R"({"accounts":{"acct1":{"enabled":true,"priv":")" + first->first + R"(","pub":")" + first->second + R"("}}})");
  EXPECT_EQ(rec->first.title, "sealed relay keys");
}

TEST(KeyDocument, ForgivingReadsAndNoRewriteOverAnUnreadableDocument) {
  auto t = gwtest::make_test_app("tok");
  auto store = t->app->store.lock();
  // Writes the text directly instead of through save, which could not produce such documents. An
  // ASSERT inside the lambda leaves only the lambda, not the test around it.
  auto put = [&](const std::string& body) {
    ASSERT_TRUE(sorvaline::docs::put_page(*store, sorvaline::sync::kRelayKeysAt, "sealed relay keys", "mail-relay-keys", body).ok());
  };
  // For "a" the flag is a string and priv a number, so they read as off and "" while pub survives;
  // "b" is no object and reads as a default entry.
  put(R"({"accounts":{"a":{"enabled":"yes","priv":5,"pub":"p"},"b":7}})");
  auto map = relay::load(*store);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["a"], (relay::RelayKeys{"", "p", false}));
  EXPECT_EQ(map["b"], relay::RelayKeys{});
  put(R"({"accounts":[]})");
  EXPECT_TRUE(relay::load(*store).empty());
  // Text that is not JSON reads as empty, and is not replaced by a new pair.
  put("not json {");
  EXPECT_TRUE(relay::load(*store).empty());
  // load sees no accounts, so a new pair is generated, and the save must then refuse. Without that
  // refusal the new document would replace one that may still hold private keys.
  auto made = relay::ensure_keys(*store, "acct1");
  EXPECT_FALSE(made.ok());
  auto rec = store->get_record(sorvaline::sync::kRelayKeysAt);
  EXPECT_EQ(std::string(rec->second.begin(), rec->second.end()), "not json {");
}

// The stand-in sealing service as a child process.
struct Service {
  core::proc::Child child;
  // Stays 0 when the child did not start or printed no line; SetUp checks for that, since the
  // constructor has no way to fail the test.
  std::uint16_t port = 0;

  Service() {
    auto c = core::proc::start({"python3", "tests/testdata/sealing_service.py"});
    if (!c.ok()) return;
    child = std::move(*c);
    std::string line;
    // The first line the child prints is its port number, so reading it also waits until the child
    // has got that far.
    if (testsupport::read_line(child.stdout_fd(), line)) port = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~Service() {
    // Standard input is closed before the wait, so a child reading it sees the end, and the wait
    // itself is limited to five seconds.
    child.close_stdin();
    (void)child.wait(std::chrono::seconds(5));
  }
  // Takes the next line the child printed for a request, in order, so a test must read the earlier
  // ones before it can check a later one. No line gives null, and text that is not JSON gives a
  // discarded value instead of an exception.
  json next_request() {
    std::string line;
    if (!testsupport::read_line(child.stdout_fd(), line)) return nullptr;
    return json::parse(line, nullptr, false);
  }
};

struct RelayRoad : ::testing::Test {
  std::unique_ptr<gwtest::TestApp> t;
  gateway::Running running;
  Service service;

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // running service.
    ASSERT_NE(service.port, 0) << "the stand-in sealing service did not start";
    shell::ModuleStates modules;
    modules.add(std::make_shared<mail::State>());
    modules.add(std::make_shared<mail::ReaderState>());
    auto st = std::make_shared<relay::SealedRelayState>();
    // policy_of finds this object among the app's modules. With the default policy each
    // registration here would be refused, as the service is on plain http at a loopback address.
    st->policy.allow_loopback = true;  // the test's own service
    modules.add(st);
    t = gwtest::make_test_app("tok", {}, std::move(modules));
    auto routes = std::make_shared<gateway::Routes>();
    mail::register_routes(*routes);
    mail::register_reader_routes(*routes);
    mail::pages_module().register_routes(*routes);  // the import form posts there
    relay::register_routes(*routes);
    // Port 0 lets the system choose a free port, which is read back from running.
    auto server = gateway::http::Server::listen("127.0.0.1:0");
    ASSERT_TRUE(server.ok());
    auto started = gateway::start(std::move(server.value()), t->app, routes);
    ASSERT_TRUE(started.ok());
    running = *started;
    gwtest::host_port = running.port;
    // The blanks and the trailing slash are there for endpoint_base to remove; the service must
    // still see "/relay/register" with a single slash.
    setenv("TOVU_RELAY_ENDPOINT", (" http://127.0.0.1:" + std::to_string(service.port) + "/relay/ ").c_str(), 1);
    auto store = t->app->store.lock();
    // The tests expect a different answer for each address: success for a1, HTTP 500 for b2, HTML
    // for c3 and a misleading JSON object for d4.
    for (auto [id, user] : {std::pair{"a1", "u@example.test"}, {"b2", "fail500@example.test"},
                            {"c3", "nonjson@example.test"}, {"d4", "trick@example.test"}}) {
      mail::Account a;
      a.id = id;
      a.name = std::string("acct ") + id;
      a.host = "imap.example.test";
      a.user = user;
      // The blanks and "&" would break a form that was not encoded; the registration test compares
      // the password as the service decoded it.
      a.pass = "pw & secret";
      ASSERT_TRUE(mail::save_account(*store, a).ok());
      ASSERT_TRUE(mail::ensure_account_inbox(*store, id).ok());
    }
  }
  void TearDown() override {
    running.stop(core::net::Deadline::after(std::chrono::seconds(5)));
    unsetenv("TOVU_RELAY_ENDPOINT");
  }

  gwtest::Answer post(const std::string& path, const std::string& body, const std::string& type) {
    // The cookie carries the token the app was made with. A failed round trip becomes an empty
    // answer, so the caller's checks fail without dereferencing a missing value.
    return gwtest::roundtrip(running.port, gwtest::post_req(path, body, "Cookie: tovu_token=tok\r\nContent-Type: " + type + "\r\n"))
        .value_or(gwtest::Answer{});
  }
  gwtest::Answer relay_action(const std::string& account, const std::string& action) {
    return post("/mail/relay", "account=" + account + "&action=" + action, "application/x-www-form-urlencoded");
  }
  gwtest::Answer get(const std::string& target) {
    return gwtest::roundtrip(running.port, gwtest::get_req(target, "Cookie: tovu_token=tok\r\nSec-Fetch-Site: same-origin\r\n")).value_or(gwtest::Answer{});
  }
  // Returns a copy and releases the lock, so a request can follow at once. An account without an
  // entry reads as default keys. Not to be called with the store lock held.
  relay::RelayKeys keys(const std::string& id) {
    auto store = t->app->store.lock();
    auto map = relay::load(*store);
    return map.count(id) ? map[id] : relay::RelayKeys{};
  }

  // Imports one message into the account's mail; its coordinate.
  std::string import_message(const std::string& body) {
    std::uint8_t inbox = 0;
    {
      // The lock ends with this block, before the import request, whose handler works on the same
      // store from the server.
      auto store = t->app->store.lock();
      inbox = *mail::ensure_account_inbox(*store, "a1");
    }
    std::string eml = "From: Sealer <sealer@example.test>\r\nTo: u@example.test\r\nSubject: sealed one\r\n"
                      "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
    std::string b = "XyZbOuNdArY";
    std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\n" + std::to_string(inbox) +
                       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.eml\"\r\n"
                       "Content-Type: message/rfc822\r\n\r\n" + eml + "\r\n--" + b + "--\r\n";
    auto a = post("/mail/import", form, "multipart/form-data; boundary=" + b);
    EXPECT_EQ(a.status, 303) << a.body;
    std::string loc = a.header("Location").value_or("");
    auto at = loc.find("folder=");
    EXPECT_NE(at, std::string::npos) << loc;
    // Cuts the number out between "folder=" and the next "&". In "/mail?folder=12&x" at is 6 and
    // "&" is at 15, so the value starts at 13 and has 15 - 6 - 7 = 2 characters.
    std::string z = loc.substr(at + 7, loc.find('&', at) - at - 7);
    // The tail is fixed, not read from the answer, so two imports into one folder would return the
    // same coordinate.
    return "70." + z + ".1.1";
  }
};

TEST_F(RelayRoad, ConfirmedRegistrationTurnsItOnAndASealedBodyOpensInThePane) {
  auto on = relay_action("a1", "enable");
  ASSERT_EQ(on.status, 200);
  EXPECT_NE(on.body.find("sealed relay on \xE2\x80\x94 the server now seals this account&#39;s new mail, and only this app "
                         "can open it"),
            std::string::npos);
  EXPECT_NE(on.body.find("acct a1 \xE2\x80\x94 sealed relay ON"), std::string::npos);
  // The texts around the switch tell the state as it is: who it is on for,
  // and that the password now also goes to the sealing service.
  EXPECT_NE(on.body.find("<p class=\"note\">Now on for: acct a1.</p>"), std::string::npos);
  EXPECT_EQ(on.body.find("one account at a time"), std::string::npos);
  auto settings_on = get("/mail/settings");
  EXPECT_NE(settings_on.body.find("go only to the account's own mail servers, and, while its sealed relay is on "
                                  "(acct a1), to the sealing service at 127.0.0.1"),
            std::string::npos)
      << settings_on.body;
  EXPECT_EQ(settings_on.body.find("never leave the machine"), std::string::npos);
  EXPECT_NE(on.body.find("sends the account's address and mailbox password to the sealing service at 127.0.0.1"),
            std::string::npos);
  relay::RelayKeys k = keys("a1");
  EXPECT_TRUE(k.enabled);
  json seen = service.next_request();
  EXPECT_EQ(seen["path"], "/relay/register");
  // The key the service received must be the one in the store, otherwise it would seal mail that
  // this account cannot open.
  EXPECT_EQ(seen["form"], (json{{"address", "u@example.test"}, {"password", "pw & secret"}, {"pubkey", k.pub}}));
  EXPECT_EQ(seen["agent"], "RUVOZ-mail/0.1 (sealed relay registration)");

  // The script gets the public key as its argument and the text on standard input, so the block is
  // made without this program's own crypto code.
  auto sealed = core::proc::run({"python3", "tests/testdata/seal.py", k.pub}, "meet at 10, bring the <keys>",
                                std::chrono::seconds(30));
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->status, 0) << sealed->err;
  std::string coord = import_message(sealed->out);
  std::string z = coord.substr(3, coord.find('.', 3) - 3);
  auto pane = get("/mail?folder=" + z + "&msg=" + coord);
  ASSERT_EQ(pane.status, 200);
  // The decrypted text is escaped like any other body: the angle brackets sealed into it must
  // reach the page as entities.
  EXPECT_NE(pane.body.find(">sealed relay \xC2\xB7 opened in this app</b>\n\nmeet at 10, bring the &lt;keys&gt;"),
            std::string::npos)
      << pane.body.substr(pane.body.find("mailbody"), 400);
  EXPECT_EQ(pane.body.find("BEGIN TOVU SEALED"), std::string::npos);

  // Turned off (the service confirms), the body shows as it came.
  auto off = relay_action("a1", "disable");
  EXPECT_NE(off.body.find("sealed relay off \xE2\x80\x94 new mail arrives in the clear again"), std::string::npos);
  EXPECT_NE(off.body.find("<p class=\"note\">Now off for every account.</p>"), std::string::npos);
  auto settings_off = get("/mail/settings");
  EXPECT_NE(settings_off.body.find("go only to the account's own mail servers \xE2\x80\x94"), std::string::npos);
  EXPECT_EQ(settings_off.body.find("while its sealed relay is on"), std::string::npos);
  // The registration was already read above, so the next line must be the withdrawal.
  EXPECT_EQ(service.next_request()["path"], "/relay/disable");
  EXPECT_FALSE(keys("a1").enabled);
  // The same message is asked for again: the store still holds the sealed block, and opening
  // happens only when it is shown with the relay on.
  auto shown = get("/mail?folder=" + z + "&msg=" + coord);
  EXPECT_EQ(shown.body.find("opened in this app"), std::string::npos);
  EXPECT_NE(shown.body.find("BEGIN TOVU SEALED"), std::string::npos);

  // On again: the same key pair.
  relay_action("a1", "enable");
  EXPECT_TRUE(keys("a1").enabled);
  // Reusing the pair matters for old mail: messages sealed before the switch-off need the same
  // private key.
  EXPECT_EQ(keys("a1").pub, k.pub);
}

TEST_F(RelayRoad, AnUnconfirmedRegistrationLeavesItOffWithTheErrorShown) {
  // The expected texts are in their HTML-escaped form, because an answer that is not a
  // confirmation is shown to the user as the error itself.
  struct Case {
    std::string account, error;
  } cases[] = {
      {"b2", "the sealing service answered HTTP 500"},
      {"c3", "&lt;html&gt;&lt;body&gt;registered, probably&lt;/body&gt;&lt;/html&gt;"},
      {"d4", "{&quot;ok&quot;: false, &quot;echo&quot;: &quot;\\&quot;ok\\&quot;:true&quot;}"},
  };
  for (const auto& c : cases) {
    auto a = relay_action(c.account, "enable");
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<p class=\"errnote\">"), std::string::npos) << c.account;
    EXPECT_NE(a.body.find(c.error), std::string::npos) << c.account << "\n" << a.body.substr(a.body.find("errnote"), 300);
    EXPECT_NE(a.body.find("acct " + c.account + " \xE2\x80\x94 sealed relay off"), std::string::npos);
    // The request did reach the service, so the relay stayed off because of the answer and not
    // because nothing was sent.
    EXPECT_EQ(service.next_request()["path"], "/relay/register");
    relay::RelayKeys k = keys(c.account);
    EXPECT_FALSE(k.enabled) << c.account;
    EXPECT_EQ(k.pub.size(), 64u);  // the pair is kept for the next try
  }
}

TEST_F(RelayRoad, AFailedSwitchOffIsReportedAndKeepsOpeningSealedMail) {
  relay_action("a1", "enable");
  ASSERT_TRUE(keys("a1").enabled);
  (void)service.next_request();
  // Points the switch-off at a port picked as free, so the request fails without an answer.
  setenv("TOVU_RELAY_ENDPOINT", ("http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/relay").c_str(), 1);
  auto off = relay_action("a1", "disable");
  EXPECT_NE(off.body.find("<p class=\"errnote\">the sealing service did not confirm the switch-off, so the relay stays on here: "),
            std::string::npos);
  EXPECT_EQ(off.body.find("new mail arrives in the clear again"), std::string::npos);
  // disable_account returns before set_enabled when the service does not confirm, so sealed mail
  // that still arrives can be opened.
  EXPECT_TRUE(keys("a1").enabled);
}

TEST_F(RelayRoad, UnknownAccountsAndActionsChangeNothing) {
  struct Case {
    std::string form, note;
  } cases[] = {
      {"account=zz&action=enable", "that account is not in this store"},
      {"account=a1&action=Enable", "unknown relay action: Enable"},
      {"account=a1&action=enable&account=b2", "sealed relay on"},
  };
  for (const auto& c : cases) {
    // Posts the form as written, since relay_action could not produce the repeated account field
    // of the last row.
    auto a = post("/mail/relay", c.form, "application/x-www-form-urlencoded");
    EXPECT_NE(a.body.find(c.note), std::string::npos) << c.form;
  }
  EXPECT_TRUE(keys("a1").enabled);  // the first value of a repeated key counts
  // b2 was named second in that form, so not even a key pair was made for it.
  EXPECT_EQ(keys("b2").pub, "");
}

TEST_F(RelayRoad, AFolderRowNamingTheAddressFindsTheAccountInAnyCase) {
  relay_action("a1", "enable");
  std::string pub = keys("a1").pub;
  std::uint8_t z = 0;
  {
    auto store = t->app->store.lock();
    // The folder row carries the account's address in another letter case, not its id, so only the
    // comparison with the user name can find a1.
    z = *mail::ensure_account_local(*store, "U@Example.TEST", "Old");
  }
  std::string body = "BEGIN TOVU SEALED\n" + seal(*relay::hex_bytes(pub), core::crypto::to_bytes("by address")) + "\nEND TOVU SEALED";
  // The lock above is already released here, as open_for_folder takes the store lock itself and
  // would otherwise wait on this thread.
  EXPECT_EQ(relay::open_for_folder(*t->app, z, body), "by address");
  EXPECT_EQ(relay::open_for_folder(*t->app, 250, body), std::nullopt);  // no such folder
  // A body without the begin marker is turned away before the store is locked or a folder looked
  // up.
  EXPECT_EQ(relay::open_for_folder(*t->app, z, "plain text"), std::nullopt);
}

}  // namespace
