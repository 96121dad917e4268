// The byte stream of the C++ test tools, for the interop runner (Node) and its page (Chromium)
// alike; the runner serves this file to the page. Byte i is the top byte of i * K,
// K = 0x9E3779B97F4A7C15 (mod 2^64), xor (i >> 18). highWord(i) is the high 32 bits of i * K, in
// exact 32-bit pieces.
export function highWord(i) {
  const K_LO = 0x7F4A7C15, K_HI = 0x9E3779B9;
  const a = Math.floor(i / 65536), b = i % 65536;
  const t2 = a * K_LO, t1 = b * K_LO;
  const carry = Math.floor(t2 / 65536) + Math.floor(((t2 % 65536) * 65536 + t1) / 4294967296);
  return (carry + Math.imul(i, K_HI)) >>> 0;
}
// Byte after byte the 64-bit product grows by K: two 32-bit words and a carry, a few integer
// operations per byte (hundreds of MiB take seconds, not minutes).
export function fillPattern(view, offset) {
  const K_LO = 0x7F4A7C15, K_HI = 0x9E3779B9;
  let lo = Math.imul(offset, K_LO) >>> 0;
  let hi = highWord(offset);
  for (let k = 0; k < view.length;) {
    // (i >> 18) is constant up to the next multiple of 2^18.
    const block = Math.floor((offset + k) / 262144);
    const end = Math.min(view.length, (block + 1) * 262144 - offset);
    for (; k < end; k++) {
      view[k] = ((hi >>> 24) ^ block) & 0xff;
      const next = (lo + K_LO) >>> 0;
      hi = (hi + K_HI + (next < lo ? 1 : 0)) >>> 0;
      lo = next;
    }
  }
}
