// Streams a download from the sharing server straight into the browser's download manager and
// reports progress to the page on the "qbm-progress" broadcast channel. The page navigates a
// hidden frame to "<scope>qbm-download?id=&src=&name=[&e2ee=1]"; this worker answers that
// navigation with the server's response body, counted on its way through and continued with a
// range request when it breaks ("retrying" tells the page), so the item never sits in page memory
// whatever its size.
"use strict";

const CHANNEL = new BroadcastChannel("qbm-progress");
const PROGRESS_INTERVAL_MS = 200;

// Encrypted shares: the worker decrypts what it streams. The page runs the key exchange and posts
// the context (its content key is a non-extractable CryptoKey) under the download's id before
// navigating the frame; the context is used once and forgotten. A decryptor that fails to load
// must not take plain downloads down with it.
let E2EE_LOAD_ERROR = null;
try {
  importScripts("e2ee-constants.js", "E2EE.js");
} catch (error) {
  E2EE_LOAD_ERROR = `decryption unavailable: ${error.message || error}`;
}
const E2EE_CONTEXTS = new Map();
// A body cut off mid-way is asked for again from the last whole chunk this many times.
const E2EE_RESUME_ATTEMPTS = 5;
const E2EE_RESUME_DELAY_MS = 1000;

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

function sameOrigin(url) {
  try {
    return new URL(url).origin === self.location.origin;
  } catch (_) {
    return false;
  }
}

function attachmentHeader(name) {
  // RFC 6266 / RFC 8187: an ASCII fallback plus the exact UTF-8 name.
  const fallback = name.replace(/[^\x20-\x7e]|["\\]/g, "_");
  return `attachment; filename="${fallback}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

// A plain body that breaks (the sender's connection dropped, or it went quiet) is asked for again
// from the byte reached, with If-Range so that only the same item is continued. Attempts go on
// for this long after the last byte, so a sender that comes back within it is resumed.
const PLAIN_RESUME_WINDOW_MS = 120000;
const PLAIN_RESUME_DELAY_MS = 1000;
// No byte for this long on an open body: it is given up and asked for again.
const PLAIN_SILENCE_MS = 15000;

async function streamDownload(request) {
  const params = new URL(request.url).searchParams;
  const id = params.get("id") || "";
  const src = params.get("src") || "";
  const name = params.get("name") || "download";
  if (!sameOrigin(src)) return new Response("Refused: foreign source", { status: 400 });

  let upstream;
  try {
    upstream = await fetch(src, { cache: "no-store", credentials: "same-origin" });
  } catch (error) {
    CHANNEL.postMessage({ type: "error", id, message: String(error) });
    return new Response("Download failed", { status: 502 });
  }
  if (!upstream.ok || !upstream.body) {
    CHANNEL.postMessage({ type: "error", id, message: `HTTP ${upstream.status}` });
    return new Response("Download failed", { status: upstream.status || 502 });
  }
  const total = Number(upstream.headers.get("Content-Length")) || 0;
  const etag = upstream.headers.get("ETag");
  let reader = upstream.body.getReader();
  let loaded = 0;
  let lastReport = 0;
  let lastByteAt = Date.now();

  // A read that waits longer than PLAIN_SILENCE_MS counts as a broken body.
  function readWithSilenceLimit() {
    let timer;
    const silence = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("no data from the sender")), PLAIN_SILENCE_MS);
    });
    return Promise.race([reader.read(), silence]).finally(() => clearTimeout(timer));
  }

  // Only a body of known length can be continued with a range.
  async function resume(cause) {
    reader.cancel().catch(() => {});
    if (total === 0) throw cause;
    CHANNEL.postMessage({ type: "retrying", id, loaded });
    for (;;) {
      if (Date.now() - lastByteAt > PLAIN_RESUME_WINDOW_MS) throw cause;
      await new Promise((resolve) => setTimeout(resolve, PLAIN_RESUME_DELAY_MS));
      // The time limit covers the answer's headers only, never the body that follows.
      const answered = new AbortController();
      const timer = setTimeout(() => answered.abort(), PLAIN_SILENCE_MS);
      let response;
      try {
        response = await fetchBody(src, loaded, etag, answered.signal);
      } catch (_) {
        continue;  // the sender is not reachable yet
      } finally {
        clearTimeout(timer);
      }
      if (response.status === 404 || response.status >= 500) continue;
      checkUpstream(response, loaded);
      reader = response.body.getReader();
      return;
    }
  }

  const body = new ReadableStream({
    async pull(controller) {
      for (;;) {
        let step;
        try {
          step = await readWithSilenceLimit();
        } catch (broken) {
          try {
            await resume(broken);
            continue;
          } catch (error) {
            CHANNEL.postMessage({ type: "error", id, message: error.message || String(error) });
            controller.error(error);
            return;
          }
        }
        if (step.done) {
          if (total > 0 && loaded < total) {
            try {
              await resume(new Error(`received ${loaded} of ${total} bytes`));
              continue;
            } catch (error) {
              CHANNEL.postMessage({ type: "error", id, message: error.message });
              controller.error(error);
              return;
            }
          }
          CHANNEL.postMessage({ type: "done", id, loaded });
          controller.close();
          return;
        }
        loaded += step.value.byteLength;
        lastByteAt = Date.now();
        if (lastByteAt - lastReport >= PROGRESS_INTERVAL_MS) {
          lastReport = lastByteAt;
          CHANNEL.postMessage({ type: "progress", id, loaded, total });
        }
        controller.enqueue(step.value);
        return;
      }
    },
    cancel() {
      reader.cancel().catch(() => {});
      CHANNEL.postMessage({ type: "error", id, message: "The download was cancelled" });
    },
  });
  const headers = new Headers({
    "Content-Type": upstream.headers.get("Content-Type") || "application/octet-stream",
    "Content-Disposition": attachmentHeader(name),
  });
  if (total > 0) headers.set("Content-Length", String(total));
  return new Response(body, { headers });
}

// --- encrypted downloads ------------------------------------------------------------------------

// `etag`: the validator of the first answer; a resume continues only that item.
function fetchBody(src, position, etag, signal = undefined) {
  const headers = position > 0 ? { Range: `bytes=${position}-` } : {};
  if (position > 0 && etag) headers["If-Range"] = etag;
  return fetch(src, { cache: "no-store", credentials: "same-origin", headers, signal });
}

// A resumed answer must continue exactly at `position`, or bytes would be decrypted as the wrong
// chunk.
function checkUpstream(response, position) {
  if (position === 0) {
    if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
    return;
  }
  const range = response.headers.get("Content-Range") || "";
  if (response.status !== 206 || !range.startsWith(`bytes ${position}-`) || !response.body) {
    throw new Error(`resuming at byte ${position} failed: HTTP ${response.status}`);
  }
}

// Fetches the bare ciphertext, decrypts it chunk by chunk and hands out only authenticated
// plaintext. A broken connection resumes at the last whole chunk with a Range request; a chunk
// that fails authentication ends the download with the decryptor's message.
async function streamEncryptedDownload(id, src, name, context) {
  const total = context.filesize;
  let decryptor = QbmE2EE.createHTTPDecryptor(context, 0);
  let upstream;
  let etag = null;
  try {
    upstream = await fetchBody(src, 0);
    checkUpstream(upstream, 0);
    etag = upstream.headers.get("ETag");
  } catch (error) {
    CHANNEL.postMessage({ type: "error", id, message: error.message || String(error) });
    return new Response("Download failed", { status: 502 });
  }
  let reader = upstream.body.getReader();
  let attempts = 0;
  let lastReport = 0;

  function fail(controller, error) {
    const message = error && error.message ? error.message : String(error);
    CHANNEL.postMessage({ type: "error", id, message });
    reader.cancel().catch(() => {});
    controller.error(new Error(message));
  }

  async function resume() {
    reader.cancel().catch(() => {});
    if (++attempts > E2EE_RESUME_ATTEMPTS) return false;
    await new Promise((resolve) => setTimeout(resolve, E2EE_RESUME_DELAY_MS));
    // The partly received chunk is dropped: it was never authenticated, so never handed out.
    decryptor = QbmE2EE.createHTTPDecryptor(context, decryptor.position);
    const response = await fetchBody(src, decryptor.position, etag);
    checkUpstream(response, decryptor.position);
    reader = response.body.getReader();
    return true;
  }

  const body = new ReadableStream({
    async pull(controller) {
      for (;;) {
        let step;
        try {
          step = await reader.read();
        } catch (networkError) {
          try {
            if (await resume()) continue;
          } catch (error) {
            return fail(controller, error);
          }
          return fail(controller, networkError);
        }
        try {
          if (step.done) {
            if (decryptor.received < total) {  // the sender ended the body early
              if (await resume()) continue;
            }
            const last = await decryptor.finish();
            if (last.length) controller.enqueue(last);
            CHANNEL.postMessage({ type: "done", id, loaded: decryptor.position });
            controller.close();
            return;
          }
          const plain = await decryptor.push(step.value);
          const now = Date.now();
          if (now - lastReport >= PROGRESS_INTERVAL_MS) {
            lastReport = now;
            CHANNEL.postMessage({ type: "progress", id, loaded: decryptor.received, total });
          }
          if (plain.length) {
            controller.enqueue(plain);
            return;
          }
        } catch (error) {
          return fail(controller, error);
        }
      }
    },
    cancel() {
      reader.cancel().catch(() => {});
    },
  });
  const headers = new Headers({
    "Content-Type": upstream.headers.get("Content-Type") || "application/octet-stream",
    "Content-Disposition": attachmentHeader(name),
  });
  if (total > 0) headers.set("Content-Length", String(total));
  return new Response(body, { headers });
}

self.addEventListener("message", (event) => {
  const msg = event.data;
  if (!msg || msg.type !== "qbm-e2ee-context" || typeof msg.id !== "string") return;
  E2EE_CONTEXTS.set(msg.id, msg.context);
  if (event.ports[0]) event.ports[0].postMessage({ ok: true });
});

function routeDownload(request) {
  const params = new URL(request.url).searchParams;
  if (params.get("e2ee") !== "1") return streamDownload(request);
  const id = params.get("id") || "";
  const src = params.get("src") || "";
  const context = E2EE_CONTEXTS.get(id);
  E2EE_CONTEXTS.delete(id);
  if (!context || !sameOrigin(src) || E2EE_LOAD_ERROR) {
    // Never fall back to saving ciphertext under the item's name.
    const message = E2EE_LOAD_ERROR || "encryption context unavailable";
    CHANNEL.postMessage({ type: "error", id, message });
    return new Response("Download failed", { status: 400 });
  }
  return streamEncryptedDownload(id, src, params.get("name") || "download", context);
}

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (url.origin === self.location.origin && url.pathname.endsWith("/qbm-download")) {
    event.respondWith(routeDownload(event.request));
  }
});
