/*
 * Checks the policy text built for HTML from outside: given scripts and handlers are admitted by
 * hash, and 'unsafe-inline' may appear for styles alone. Expected strings that span several
 * directives also fix their order.
 */
#include <gtest/gtest.h>

#include "gateway/csp.h"
#include "gateway/frame.h"

namespace gateway {
namespace {

TEST(OutsideHtmlCsp, NamesScriptsByHashAndAdmitsNoOtherScript) {
  EXPECT_EQ(script_hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  OutsideHtmlPolicy p;
  p.scripts = {"alert(1)"};
  p.handlers = {"this.form.submit()"};
  std::string csp = outside_html_csp(p);
  EXPECT_EQ(csp.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << csp;
  EXPECT_NE(csp.find(script_hash_source(theme_script())), std::string::npos);
  EXPECT_NE(csp.find("'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"), std::string::npos);
  // Browsers apply hashes to event handler attributes only when 'unsafe-hashes' is present.
  EXPECT_NE(csp.find("'unsafe-hashes' " + script_hash_source("this.form.submit()")), std::string::npos);
  // 'unsafe-inline' stands only for styles
  EXPECT_EQ(csp.find("'unsafe-inline'"), csp.find("style-src 'unsafe-inline';") + 10);
  // Equal first and last positions prove that the word occurs exactly once.
  EXPECT_EQ(csp.find("'unsafe-inline'"), csp.rfind("'unsafe-inline'"));
  EXPECT_NE(csp.find("img-src data:; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"),
            std::string::npos);
  p.gateway_images = true;
  EXPECT_NE(outside_html_csp(p).find("img-src data: 'self';"), std::string::npos);
  // An empty policy has no handlers, so the keyword they need must be absent.
  EXPECT_EQ(outside_html_csp({}).find("unsafe-hashes"), std::string::npos);
}

}  // namespace
}  // namespace gateway
