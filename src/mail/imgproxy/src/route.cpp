// GET /mail/img and the proxy's module.
#include "htmlview/url.h"
#include "mail/imgproxy.h"

namespace mail {
namespace {

void img_route(gateway::Ctx& c) {
  std::string u = c.q("u");
  auto scheme = htmlview::url_scheme(u);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !htmlview::is_web_url(u))
    return c.refuse(400, "only http and https images are loaded");
  const ImgProxyState* st = c.app.modules.find<ImgProxyState>();
  // Fetched as the web view would have asked for it: surrounding blanks
  // and control characters cut, tabs and line breaks dropped.
  auto image = fetch_image(htmlview::url_input(u), st ? st->policy : ImgProxyState::image_policy());
  if (!image) return c.refuse(403, "that image was not loaded: over 1 MB or unreachable");
  gateway::http::Response r;
  r.status = 200;
  r.body = std::move(image->bytes);
  r.headers.emplace_back("Content-Type", image->media_type);
  r.headers.emplace_back("Cache-Control", "private, max-age=3600");
  // Opened on its own (a new tab), the answer runs nothing and reaches
  // nothing in the gateway's origin.
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  c.req.respond(std::move(r));
}

}  // namespace

void register_imgproxy_routes(gateway::Routes& routes) { routes.get("/mail/img", img_route); }

shell::Module imgproxy_module() {
  shell::Module m;
  m.name = "mail image proxy";
  m.add_state = [](shell::ModuleStates& s, const shell::Args&) { s.add(std::make_shared<ImgProxyState>()); };
  m.register_routes = register_imgproxy_routes;
  return m;
}

}  // namespace mail
