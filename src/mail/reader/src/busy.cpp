#include "mail/reader.h"

namespace mail {

const std::string& store_busy_page() {
  static const std::string page =
      "<!doctype html><html><head><meta charset=utf-8><title>TOVU Zedazur \xE2\x80\x94 loading mail</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
      "html,body{margin:0;height:100%;background:#12171c;color:#e8eef3;font:15px/1.5 system-ui,sans-serif}"
      "body{display:flex;align-items:center;justify-content:center}main{text-align:center;max-width:26rem;"
      "padding:1.4rem}h1{font-size:1.05rem;font-weight:600}p{color:#a9b8c4}"
      ".dot{display:inline-block;width:.5rem;height:.5rem;border-radius:50%;background:#4da3ff;margin-right:.5rem;"
      "animation:p 1s infinite alternate}@keyframes p{from{opacity:.25}to{opacity:1}}</style></head><body><main>"
      "<h1><span class=\"dot\"></span>Loading mail\xE2\x80\xA6</h1><p id=\"s\">checking every account with the "
      "server</p><p style=\"font-size:.8rem;color:#728191\">the window fills in as each account finishes</p></main>"
      "<script>(function(){var fails=0,reloads=0,s=document.getElementById('s');function poll(){"
      "fetch('/mail/sync/state',{cache:'no-store'}).then(function(r){return r.json();}).then(function(j){"
      "if(j&&j.progress){s.textContent=j.progress;}if(j&&j.running===true){setTimeout(poll,2500);return;}"
      "if(reloads<2){reloads++;setTimeout(function(){location.reload();},3000);setTimeout(poll,3200);return;}"
      "s.textContent='the list is ready \\u2014 open it when you want';setTimeout(poll,6000);"
      "}).catch(function(){fails++;if(fails<60){setTimeout(poll,2500);}});}poll();})();</script></body></html>";
  return page;
}

}  // namespace mail
