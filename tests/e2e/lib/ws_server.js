// A small WebSocket server (text frames, ping/pong, close) on Node's own
// http module, for tests that stand in for the program's hub.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');

function encodeFrame(opcode, payload) {
  const len = payload.length;
  let header;
  if (len < 126) {
    header = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(len, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([header, payload]);
}

class Peer {
  constructor(socket, query) {
    this.socket = socket;
    this.query = query;
    this.buffer = Buffer.alloc(0);
    this.onmessage = () => {};
    this.onclose = () => {};
    this.closed = false;
    socket.on('data', (d) => this.read(d));
    socket.on('close', () => { if (!this.closed) { this.closed = true; this.onclose(); } });
    socket.on('error', () => {});
  }

  read(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const opcode = this.buffer[0] & 0x0f;
      let len = this.buffer[1] & 0x7f;
      let offset = 2;
      if (len === 126) { if (this.buffer.length < 4) return; len = this.buffer.readUInt16BE(2); offset = 4; }
      else if (len === 127) { if (this.buffer.length < 10) return; len = Number(this.buffer.readBigUInt64BE(2)); offset = 10; }
      const masked = (this.buffer[1] & 0x80) !== 0;
      const maskLen = masked ? 4 : 0;
      if (this.buffer.length < offset + maskLen + len) return;
      const mask = masked ? this.buffer.subarray(offset, offset + 4) : null;
      const payload = Buffer.from(this.buffer.subarray(offset + maskLen, offset + maskLen + len));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      this.buffer = this.buffer.subarray(offset + maskLen + len);
      if (opcode === 0x1) this.onmessage(JSON.parse(payload.toString('utf8')));
      else if (opcode === 0x9) this.socket.write(encodeFrame(0xa, payload));
      else if (opcode === 0x8) this.close();
    }
  }

  send(obj) {
    if (!this.closed) this.socket.write(encodeFrame(0x1, Buffer.from(JSON.stringify(obj))));
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    try { this.socket.end(encodeFrame(0x8, Buffer.alloc(0))); } catch (_) { /* gone */ }
    this.socket.destroy();
    this.onclose();
  }
}

// onConnect(peer) is called for every upgraded connection on `path`.
function startWsServer(port, path, onConnect) {
  const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname !== path) { socket.destroy(); return; }
    const accept = crypto.createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    onConnect(new Peer(socket, Object.fromEntries(url.searchParams)));
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

module.exports = { startWsServer };
