// Frames of the terminal socket: version 1, opcode, big-endian length, payload.
export const OP_DATA = 1;
export const OP_RESIZE = 2;
export const OP_PONG = 4;
export const OP_ERROR = 255;

export function encodeFrame(op: number, payload: Uint8Array = new Uint8Array()): Uint8Array {
  const out = new Uint8Array(6 + payload.length);
  out[0] = 1;
  out[1] = op;
  new DataView(out.buffer).setUint32(2, payload.length, false);
  out.set(payload, 6);
  return out;
}

export function decodeFrame(buf: ArrayBuffer): { op: number; payload: Uint8Array } | null {
  if (buf.byteLength < 6) return null;
  const view = new DataView(buf);
  if (view.getUint8(0) !== 1) return null;
  const len = view.getUint32(2, false);
  if (buf.byteLength < 6 + len) return null;
  return { op: view.getUint8(1), payload: new Uint8Array(buf, 6, len) };
}
