// A loopback static server that answers the pages' requests as the window shell does: only the
// asset table's keys, from web/, each page with its content-security policy.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { webDir, manifest, assetKey } = require('./assets');

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Starts the server on an ephemeral port of 127.0.0.1. Answers { origin, requests, close }, where
// `requests` lists every path asked for, in order.
async function startServer() {
  const keys = new Set(manifest.keys);
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const key = assetKey(req.url);
    if ((req.method !== 'GET' && req.method !== 'HEAD') || !keys.has(key)) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('not found');
      return;
    }
    const body = fs.readFileSync(path.join(webDir, key.slice(1)));
    const headers = {
      'Content-Type': contentTypes[path.extname(key)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    };
    const policy = manifest.policies[key];
    if (policy) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

module.exports = { startServer };
