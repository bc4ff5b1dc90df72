#!/usr/bin/env node
// Serves the playground page in this folder at http://localhost:3000, the
// origin the agent accepts pages from. No dependencies: `node web/serve.js`.
// Options: --port N (default 3000; the agent also accepts 3001),
//          --host ADDRESS (default 127.0.0.1: nobody else on the network
//          needs the page, and the agent only listens on this machine anyway).
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// Only the page's own files: plain names directly in this folder, never this
// server's source or anything reached through "..".
const servable = /^[a-z0-9][a-z0-9-]*\.(html|css|js|svg|png|ico)$/;
const notServed = new Set(['serve.js']);
// The client module is the package's own file in ../client, served as is.
const borrowed = { 'paro-agent-client.js': path.join(__dirname, '..', 'client', 'paro-agent-client.js') };

function parseOptions(argv) {
  const options = { port: 3000, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    if (argv[i] === '--port' && /^\d+$/.test(value ?? '') && Number(value) < 65536) {
      options.port = Number(value);
      i++;
    } else if (argv[i] === '--host' && value) {
      options.host = value;
      i++;
    } else {
      console.error('usage: node web/serve.js [--port 3000] [--host 127.0.0.1]');
      process.exit(2);
    }
  }
  return options;
}

function reply(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
  res.end(text + '\n');
}

function handle(req, res) {
  if (req.method !== 'GET' && req.method !== 'HEAD') return reply(res, 405, 'Method Not Allowed');
  let name;
  try {
    name = decodeURIComponent(new URL(req.url, 'http://page').pathname.slice(1)) || 'index.html';
  } catch {
    return reply(res, 400, 'Bad Request');
  }
  if (!servable.test(name) || notServed.has(name)) return reply(res, 404, 'Not Found');
  fs.readFile(borrowed[name] ?? path.join(__dirname, name), (err, body) => {
    if (err) return reply(res, 404, 'Not Found');
    res.writeHead(200, {
      'Content-Type': contentTypes[path.extname(name)],
      'Content-Length': body.length,
      // A page edited on disk shows on the next reload.
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
}

const { port, host } = parseOptions(process.argv.slice(2));
const server = http.createServer(handle);
server.on('error', (err) => {
  if (err.code === 'EADDRINUSE') {
    console.error(`serve: port ${port} on ${host} is taken by another program.` +
      (port === 3000 ? ' Try --port 3001 (the agent accepts pages from http://localhost:3001 too).' : ''));
  } else {
    console.error(`serve: ${err.message}`);
  }
  process.exit(1);
});
server.listen(port, host, () => {
  console.log(`playground page: http://localhost:${port} (serving ${__dirname} on ${host}:${port})`);
});
