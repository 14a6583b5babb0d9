// The reference for the gateway benchmark: a minimal Node.js http server
// that serves the same answers (status, headers, body bytes captured from
// our gateway) behind the same cookie check. Prints its port, then serves.
//   node node_server.js TOKEN DIR   (DIR holds one PATH.head/PATH.body pair per route)
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const [token, dir] = process.argv.slice(2);
const want = 'tovu_token=' + token;
const routes = new Map();
for (const f of fs.readdirSync(dir)) {
  if (!f.endsWith('.body')) continue;
  const name = f.slice(0, -5);
  const headers = JSON.parse(fs.readFileSync(path.join(dir, name + '.head'), 'utf8'));
  routes.set('/' + name.replace(/_/g, '/'), { headers, body: fs.readFileSync(path.join(dir, f)) });
}

function admitted(req) {
  const c = req.headers.cookie;
  if (!c) return false;
  return c.split(';').some((p) => p.trim() === want);
}

const server = http.createServer((req, res) => {
  const q = req.url.indexOf('?');
  const r = routes.get(q < 0 ? req.url : req.url.slice(0, q));
  if (!admitted(req)) {
    res.writeHead(401, { 'Content-Type': 'text/plain; charset=UTF-8' });
    res.end('this gateway needs the app\'s launch token');
    return;
  }
  if (!r) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, r.headers);
  res.end(r.body);
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
