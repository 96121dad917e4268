// End-to-end decryption for the download page and its service worker. Load
// static/js/e2ee-constants.js first: the commitment labels and frame constants come from there.
//
// `QbmE2EE.init(uid)` runs the key exchange with the sharing server (RSA-OAEP 2048 / SHA-256 in
// WebCrypto), checks the key commitment against the manifest and resolves to a context; the
// content key inside it is a non-extractable CryptoKey, so the context can be handed to a
// service worker with postMessage but never read back as bytes. Decryptors made from a context
// turn received bytes into authenticated plaintext only: AES-GCM in WebCrypto releases a chunk's
// plaintext only after its tag verified, so nothing unauthenticated ever reaches a caller.
//
// Decryptors are single-use and not re-entrant: await each push() before the next.
"use strict";

const QbmE2EE = (() => {
  const C = self.QbmE2EEConstants;
  if (!C) throw new Error("e2ee-constants.js must be loaded before E2EE.js");
  const subtle = self.crypto && self.crypto.subtle;
  const encoder = new TextEncoder();
  const EMPTY = new Uint8Array(0);
  const MAX_CHUNK_INDEX = 0xffffffff;

  // --- bytes ---------------------------------------------------------------------------------

  function concat(parts) {
    if (parts.length === 0) return EMPTY;
    if (parts.length === 1) return parts[0];
    const total = parts.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function fromBase64(text) {
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function toBase64(bytes) {
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function toHex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function u64(value) {
    const out = new Uint8Array(8);
    new DataView(out.buffer).setBigUint64(0, BigInt(value));
    return out;
  }

  function u32(value) {
    const out = new Uint8Array(4);
    new DataView(out.buffer).setUint32(0, value);
    return out;
  }

  // --- format ----------------------------------------------------------------------------------

  // First 8 bytes of the nonce base, then the index as u32 big-endian. An index past 2^32 - 1
  // would reuse a nonce under the same key, so it is refused.
  function buildNonce(nonceBase, chunkIndex) {
    if (!Number.isSafeInteger(chunkIndex) || chunkIndex < 0 || chunkIndex > MAX_CHUNK_INDEX) {
      throw new Error(`Chunk index out of range: ${chunkIndex}`);
    }
    return concat([nonceBase.subarray(0, 8), u32(chunkIndex)]);
  }

  // Struct form (HTTP bodies): name ‖ size u64 BE ‖ index u32 BE. Text form (frames):
  // "name|size|index".
  function buildAAD(filename, filesize, chunkIndex, useStructFormat = true) {
    if (!useStructFormat) return encoder.encode(`${filename}|${filesize}|${chunkIndex}`);
    return concat([encoder.encode(filename), u64(filesize), u32(chunkIndex)]);
  }

  function commitmentMessage(chunkSize, filesize, filename) {
    return concat([encoder.encode(C.COMMITMENT_PREFIX), u64(chunkSize), u64(filesize),
                   encoder.encode(filename)]);
  }

  async function commitmentKey(rawContentKey) {
    const ikm = await subtle.importKey("raw", rawContentKey, "HKDF", false, ["deriveBits"]);
    const bits = await subtle.deriveBits(
        { name: "HKDF", hash: "SHA-256", salt: encoder.encode(C.COMMITMENT_SALT),
          info: encoder.encode(C.COMMITMENT_INFO) }, ikm, 256);
    return subtle.importKey("raw", bits, { name: "HMAC", hash: "SHA-256" }, false,
                            ["sign", "verify"]);
  }

  // HMAC-SHA256 under HKDF(contentKey) of prefix ‖ chunkSize ‖ filesize ‖ name.
  async function buildCommitment(rawContentKey, chunkSize, filesize, filename) {
    const key = await commitmentKey(rawContentKey);
    return new Uint8Array(
        await subtle.sign("HMAC", key, commitmentMessage(chunkSize, filesize, filename)));
  }

  // WebCrypto's HMAC verify compares without revealing where the values differ.
  async function verifyCommitment(rawContentKey, commitment, chunkSize, filesize, filename) {
    if (commitment.length !== 32) return false;
    const key = await commitmentKey(rawContentKey);
    return subtle.verify("HMAC", key, commitment, commitmentMessage(chunkSize, filesize, filename));
  }

  // The content key's fingerprint a share link carries after "#fp=": unpadded Base64url of the
  // first 12 bytes of HKDF(contentKey, COMMITMENT_SALT, LINK_FINGERPRINT_INFO).
  async function buildLinkFingerprint(rawContentKey) {
    const ikm = await subtle.importKey("raw", rawContentKey, "HKDF", false, ["deriveBits"]);
    const bits = await subtle.deriveBits(
        { name: "HKDF", hash: "SHA-256", salt: encoder.encode(C.COMMITMENT_SALT),
          info: encoder.encode(C.LINK_FINGERPRINT_INFO) }, ikm, C.LINK_FINGERPRINT_LENGTH * 8);
    return toBase64(new Uint8Array(bits)).replace(/\+/g, "-").replace(/\//g, "_")
        .replace(/=+$/, "");
  }

  // The fingerprint in a link's fragment ("#fp=..."), or null when the fragment has none.
  function linkFingerprintFromFragment(fragment) {
    const text = (fragment || "").replace(/^#/, "");
    return text.startsWith(C.LINK_FINGERPRINT_PREFIX)
        ? text.slice(C.LINK_FINGERPRINT_PREFIX.length) : null;
  }

  async function importContentKey(rawContentKey) {
    return subtle.importKey("raw", rawContentKey, { name: "AES-GCM" }, false, ["decrypt"]);
  }

  // Opens ciphertext ‖ tag; rejects with a readable message when authentication fails.
  async function openSealed(context, chunkIndex, sealed, aad, what) {
    try {
      return new Uint8Array(await subtle.decrypt(
          { name: "AES-GCM", iv: buildNonce(context.nonceBase, chunkIndex), additionalData: aad,
            tagLength: C.GCM_TAG_LENGTH * 8 },
          context.key, sealed));
    } catch (error) {
      if (error && error.name === "OperationError") {
        throw new Error(`Decryption failed for ${what} ${chunkIndex}: the data was altered or ` +
                        "does not belong to this share");
      }
      throw error;
    }
  }

  // --- key exchange ------------------------------------------------------------------------------

  function routeURL(baseURL, path) {
    return `${baseURL.replace(/\/+$/, "")}${path}`;
  }

  function shareBaseURL(uid) {
    return new URL(`/${uid}`, self.location.origin).href;
  }

  async function checkManifest(baseURL) {
    let response;
    try {
      response = await fetch(routeURL(baseURL, "/e2ee/manifest"),
                             { cache: "no-store", credentials: "same-origin",
                               signal: AbortSignal.timeout(5000) });
    } catch (_) {
      return null;
    }
    if (response.status !== 200) return null;
    const manifest = await response.json().catch(() => null);
    return manifest && manifest.e2eeEnabled === true ? manifest : null;
  }

  function toPEM(spki) {
    const lines = toBase64(new Uint8Array(spki)).match(/.{1,64}/g);
    return `-----BEGIN PUBLIC KEY-----\n${lines.join("\n")}\n-----END PUBLIC KEY-----\n`;
  }

  function validManifest(manifest) {
    return typeof manifest.filename === "string" && Number.isSafeInteger(manifest.filesize) &&
        manifest.filesize >= 0 && Number.isSafeInteger(manifest.chunkSize) &&
        manifest.chunkSize > 0;
  }

  // With `expectedFingerprint` (from the link) the unwrapped key must be the sender's own: a
  // relay that answered the key exchange itself is refused before anything is fetched.
  async function performKeyExchange(baseURL, manifest, expectedFingerprint = null) {
    if (!validManifest(manifest)) throw new Error("E2EE manifest is malformed");
    const pair = await subtle.generateKey(
        { name: "RSA-OAEP", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]),
          hash: "SHA-256" }, false, ["encrypt", "decrypt"]);
    const pem = toPEM(await subtle.exportKey("spki", pair.publicKey));
    const response = await fetch(routeURL(baseURL, "/e2ee/init"), {
      method: "POST", cache: "no-store", credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ publicKey: pem }), signal: AbortSignal.timeout(10000),
    });
    if (response.status !== 200) throw new Error(`E2EE key exchange failed: HTTP ${response.status}`);
    const reply = await response.json();
    const fields = ["wrappedContentKey", "nonceBase", "commitment"];
    if (!fields.every((k) => typeof reply[k] === "string" && reply[k] !== "")) {
      throw new Error("E2EE init response missing required fields");
    }
    const oaep = { name: "RSA-OAEP" };
    let rawKey;
    let nonceBase;
    try {
      rawKey = new Uint8Array(
          await subtle.decrypt(oaep, pair.privateKey, fromBase64(reply.wrappedContentKey)));
      nonceBase = new Uint8Array(
          await subtle.decrypt(oaep, pair.privateKey, fromBase64(reply.nonceBase)));
    } catch (_) {
      throw new Error("E2EE key exchange failed: the keys could not be unwrapped");
    }
    try {
      if (rawKey.length !== C.CONTENT_KEY_LENGTH || nonceBase.length !== C.NONCE_BASE_LENGTH) {
        throw new Error("E2EE key exchange returned keys of the wrong length");
      }
      // Name, size and chunk size come from the manifest; the reply's copies are not trusted.
      const ok = await verifyCommitment(rawKey, fromBase64(reply.commitment), manifest.chunkSize,
                                        manifest.filesize, manifest.filename);
      if (!ok) throw new Error("E2EE commitment verification failed - possible MITM attack");
      if (expectedFingerprint !== null &&
          (await buildLinkFingerprint(rawKey)) !== expectedFingerprint) {
        throw new Error("E2EE key does not match the link's fingerprint - the key exchange was " +
                        "not answered by the sender (possible MITM attack)");
      }
      return {
        key: await importContentKey(rawKey),
        nonceBase,
        filename: manifest.filename,
        filesize: manifest.filesize,
        chunkSize: manifest.chunkSize,
        baseURL,
      };
    } finally {
      rawKey.fill(0);
    }
  }

  // --- tags --------------------------------------------------------------------------------------

  async function fetchTags(baseURL, start, count) {
    const url = `${routeURL(baseURL, "/e2ee/tags")}?start=${start}&count=${count}`;
    const response = await fetch(url, { cache: "no-store", credentials: "same-origin",
                                        signal: AbortSignal.timeout(10000) });
    if (response.status !== 200) throw new Error(`Failed to fetch E2EE tags: HTTP ${response.status}`);
    const reply = await response.json();
    return Array.isArray(reply.tags) ? reply.tags : [];
  }

  // --- HTTP form: bare ciphertext, tags fetched in batches -------------------------------------

  class HTTPDecryptor {
    constructor(context, position) {
      // An uploaded item's page carries every tag; a share's tags are fetched from its sender.
      if (!context.baseURL && !context.embeddedTags) {
        throw new Error("baseURL not found in E2EE context");
      }
      this.context = context;
      this.chunkSize = context.chunkSize;
      this.chunkIndex = Math.floor(position / this.chunkSize);
      this.chunk = new Uint8Array(this.chunkSize);  // the chunk being received
      this.filled = 0;
      this.tags = new Map();
    }

    // Bytes of plaintext that have come out so far, counted from the item's start: always a
    // whole number of chunks, so a resumed body starts here.
    get position() {
      return Math.min(this.chunkIndex * this.chunkSize, this.context.filesize);
    }

    // Bytes of ciphertext taken in so far, counted from the item's start.
    get received() {
      return this.position + this.filled;
    }

    async tagFor(index, finalChunk) {
      if (this.context.embeddedTags) {
        const tag = this.context.embeddedTags.get(index);
        if (!tag) throw new Error(`Missing tag for ${finalChunk ? "final chunk" : "chunk"} ${index}`);
        return tag;
      }
      if (!this.tags.has(index)) {
        for (const entry of await fetchTags(this.context.baseURL, index, C.TAG_FETCH_BATCH)) {
          this.tags.set(entry.chunkIndex, fromBase64(entry.tag));
        }
      }
      const tag = this.tags.get(index);
      if (!tag) throw new Error(`Missing tag for ${finalChunk ? "final chunk" : "chunk"} ${index}`);
      this.tags.delete(index);  // each index is opened once; keeps the map at one batch
      return tag;
    }

    async open(ciphertext, finalChunk) {
      const index = this.chunkIndex;
      const tag = await this.tagFor(index, finalChunk);
      const sealed = new Uint8Array(ciphertext.length + tag.length);
      sealed.set(ciphertext);
      sealed.set(tag, ciphertext.length);
      const { filename, filesize } = this.context;
      const plain = await openSealed(this.context, index, sealed,
                                     buildAAD(filename, filesize, index, true), "chunk");
      this.chunkIndex++;
      return plain;
    }

    async push(data) {
      const { filesize } = this.context;
      if (this.position + this.filled + data.length > filesize) {
        throw new Error(`Received more than the ${filesize} bytes of the encrypted item`);
      }
      const out = [];
      let at = 0;
      while (at < data.length) {
        const take = Math.min(data.length - at, this.chunkSize - this.filled);
        this.chunk.set(data.subarray(at, at + take), this.filled);
        this.filled += take;
        at += take;
        if (this.filled === this.chunkSize) {
          out.push(await this.open(this.chunk, false));
          this.filled = 0;
        }
      }
      return concat(out);
    }

    // Opens the item's last, shorter chunk. A body that stops before the item's end is an error,
    // never a short file that looks complete.
    async finish() {
      const { filesize } = this.context;
      const received = this.received;
      if (received !== filesize) {
        throw new Error(`Encrypted download ended early: ${received} of ${filesize} bytes`);
      }
      if (this.filled === 0) return EMPTY;
      const plain = await this.open(this.chunk.subarray(0, this.filled), true);
      this.filled = 0;
      return plain;
    }
  }

  // --- uploaded items: the page embeds the encryption data, the key comes from the user -----------

  // The object inside an `EMBEDDED_E2EE_DATA` text: Base64 of a zlib stream of JSON.
  async function decodeEmbedded(text) {
    const inflated = new Blob([fromBase64(text)]).stream()
        .pipeThrough(new DecompressionStream("deflate"));
    return JSON.parse(await new Response(inflated).text());
  }

  // The content key typed or taken from a link's fragment: Base64 of 32 bytes, else null.
  function contentKeyFromText(text) {
    try {
      const key = fromBase64((text || "").replace(/^#/, "").replace(/\s+/g, ""));
      return key.length === C.CONTENT_KEY_LENGTH ? key : null;
    } catch (_) {
      return null;
    }
  }

  // The context of an uploaded item from its embedded data and the user's key; the key must
  // match the embedded commitment. The raw key is wiped here.
  async function uploadedItemContext(embedded, rawKey) {
    try {
      const manifest = embedded && embedded.manifest;
      if (!manifest || !validManifest(manifest)) throw new Error("E2EE manifest is malformed");
      if (typeof embedded.nonceBase !== "string" || !embedded.nonceBase) {
        throw new Error("E2EE embedded data missing nonceBase for upload mode");
      }
      if (!manifest.filename) {
        throw new Error("E2EE manifest missing filename (required for AAD verification)");
      }
      const nonceBase = fromBase64(embedded.nonceBase);
      if (nonceBase.length !== C.NONCE_BASE_LENGTH) throw new Error("E2EE nonce base is malformed");
      if (embedded.commitment &&
          !(await verifyCommitment(rawKey, fromBase64(embedded.commitment), manifest.chunkSize,
                                   manifest.filesize, manifest.filename))) {
        throw new Error("Encryption key verification failed - incorrect key provided");
      }
      const embeddedTags = new Map();
      for (const entry of Array.isArray(embedded.tags) ? embedded.tags : []) {
        embeddedTags.set(entry.chunkIndex, fromBase64(entry.tag));
      }
      return {
        key: await importContentKey(rawKey),
        nonceBase,
        filename: manifest.filename,
        filesize: manifest.filesize,
        chunkSize: manifest.chunkSize,
        baseURL: null,
        embeddedTags,
      };
    } finally {
      rawKey.fill(0);
    }
  }

  // --- WebRTC form: self-describing frames ---------------------------------------------------------

  const HEADER = C.FRAME_HEADER_SIZE;

  function frameLength(bytes) {
    return new DataView(bytes.buffer, bytes.byteOffset + 11, 4).getUint32(0);
  }

  function checkFrameHeader(bytes) {
    if (bytes[0] !== C.FRAME_MAGIC[0] || bytes[1] !== C.FRAME_MAGIC[1]) {
      throw new Error(`Invalid magic bytes: ${toHex(bytes.subarray(0, 2))}`);
    }
    if (bytes[2] !== C.FRAME_VERSION) throw new Error(`Invalid version: ${bytes[2]}`);
  }

  async function unpackFrame(context, frame) {
    if (frame.length < HEADER) throw new Error(`Frame too short: ${frame.length} < ${HEADER}`);
    checkFrameHeader(frame);
    const view = new DataView(frame.buffer, frame.byteOffset, HEADER);
    const index = Number(view.getBigUint64(3));
    const n = frameLength(frame);
    if (frame.length < HEADER + n) {
      throw new Error(`Frame incomplete: expected ${HEADER + n}, got ${frame.length}`);
    }
    const tag = frame.subarray(15, 15 + C.GCM_TAG_LENGTH);
    const sealed = new Uint8Array(n + tag.length);
    sealed.set(frame.subarray(HEADER, HEADER + n));
    sealed.set(tag, n);
    const { filename, filesize } = context;
    const aad = buildAAD(filename, filesize, index, false);
    return { index, plaintext: await openSealed(context, index, sealed, aad, "frame") };
  }

  class WebRTCDecryptor {
    constructor(context) {
      this.context = context;
      this.buffer = EMPTY;
    }

    // Opens every whole frame at the front of `bytes`; answers how many bytes were used.
    async openFrames(bytes, out) {
      let used = 0;
      while (bytes.length - used >= HEADER) {
        const rest = bytes.subarray(used);
        const total = HEADER + frameLength(rest);
        if (rest.length < total) {
          checkFrameHeader(rest);  // a bad header fails now, not after buffering its length
          break;
        }
        out.push((await unpackFrame(this.context, rest.subarray(0, total))).plaintext);
        used += total;
      }
      return used;
    }

    async push(data) {
      const bytes = this.buffer.length ? concat([this.buffer, data]) : data;
      const out = [];
      const used = await this.openFrames(bytes, out);
      this.buffer = bytes.slice(used);
      return concat(out);
    }

    async finish() {
      const remaining = this.buffer.length;
      if (remaining === 0) return EMPTY;
      if (remaining < HEADER) {
        throw new Error(`Incomplete frame at end-of-stream: ${remaining} bytes remaining ` +
                        `(minimum ${HEADER} bytes required for header). Data may be truncated ` +
                        "or corrupted.");
      }
      const expected = HEADER + frameLength(this.buffer);
      if (remaining < expected) {
        throw new Error(`Incomplete frame at end-of-stream: ${remaining} bytes remaining, ` +
                        `expected ${expected} bytes for complete frame. Data may be truncated ` +
                        "or corrupted.");
      }
      const out = [];
      const used = await this.openFrames(this.buffer, out);
      const left = remaining - used;
      this.buffer = EMPTY;
      if (left > 0) {
        throw new Error(`Incomplete frame at end-of-stream: ${left} bytes remaining. Data may ` +
                        "be truncated or corrupted.");
      }
      return concat(out);
    }
  }

  // --- public face ---------------------------------------------------------------------------------

  async function fetchMode(uid) {
    const response = await fetch(`/${uid}/status`, { method: "GET", cache: "no-store" });
    return response.headers.get("QBM-Mode") || "";
  }

  return {
    // True when the browser has the primitives the decryptor needs (a secure context).
    isSupported() {
      return subtle !== undefined;
    },
    // True when the share at `uid` announces encryption ("QBM-Mode" ends with "+E2EE").
    async isEnabled(uid) {
      return (await fetchMode(uid)).endsWith("+E2EE");
    },
    // Key exchange with the share `uid` of this origin. Resolves to the context
    // {key, nonceBase, filename, filesize, chunkSize, baseURL}, or null when the share has no
    // encryption manifest. `linkFragment` is the page's location.hash: when it carries a key
    // fingerprint, a key that does not match it, or a share without encryption, is refused.
    async init(uid, linkFragment = "") {
      if (!subtle) throw new Error("This browser cannot decrypt here (WebCrypto unavailable)");
      const expected = linkFingerprintFromFragment(linkFragment);
      const baseURL = shareBaseURL(uid);
      const manifest = await checkManifest(baseURL);
      if (!manifest && expected !== null) {
        throw new Error("the link is for an encrypted share, but the server does not offer " +
                        "encryption (possible MITM attack)");
      }
      return manifest ? performKeyExchange(baseURL, manifest, expected) : null;
    },
    // Decrypts the bare ciphertext of the HTTP body starting at byte `position` of the item; a
    // resumed body must start at a whole chunk (position is rounded down to one).
    createHTTPDecryptor(context, position = 0) {
      return new HTTPDecryptor(context, position);
    },
    // Decrypts the frame stream of a peer-to-peer transfer. Frames carry their own index, so the
    // start position is accepted for symmetry and not needed.
    createWebRTCDecryptor(context, _position = 0) {
      return new WebRTCDecryptor(context);
    },
    decodeEmbedded,
    contentKeyFromText,
    uploadedItemContext,
    // The pieces below are exposed for tests against the program's own encryptor.
    buildNonce,
    buildAAD,
    buildCommitment,
    verifyCommitment,
    buildLinkFingerprint,
    linkFingerprintFromFragment,
    importContentKey,
    fetchTags,
  };
})();

self.QbmE2EE = QbmE2EE;
