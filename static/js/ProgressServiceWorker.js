// Streams a download from the sharing server straight into the browser's download manager and
// reports progress to the page on the "qbm-progress" broadcast channel. The page navigates a
// hidden frame to "<scope>qbm-download?id=&src=&name="; this worker answers that navigation with
// the server's response body passed through a byte-counting stream, so the item never sits in
// page memory whatever its size.
"use strict";

const CHANNEL = new BroadcastChannel("qbm-progress");
const PROGRESS_INTERVAL_MS = 200;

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
  let loaded = 0;
  let lastReport = 0;
  const counter = new TransformStream({
    transform(chunk, controller) {
      loaded += chunk.byteLength;
      const now = Date.now();
      if (now - lastReport >= PROGRESS_INTERVAL_MS) {
        lastReport = now;
        CHANNEL.postMessage({ type: "progress", id, loaded, total });
      }
      controller.enqueue(chunk);
    },
    flush() {
      if (total > 0 && loaded !== total) {
        CHANNEL.postMessage({ type: "error", id, message: `received ${loaded} of ${total} bytes` });
      } else {
        CHANNEL.postMessage({ type: "done", id, loaded });
      }
    },
  });
  const headers = new Headers({
    "Content-Type": upstream.headers.get("Content-Type") || "application/octet-stream",
    "Content-Disposition": attachmentHeader(name),
  });
  if (total > 0) headers.set("Content-Length", String(total));
  return new Response(upstream.body.pipeThrough(counter), { headers });
}

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (url.origin === self.location.origin && url.pathname.endsWith("/qbm-download")) {
    event.respondWith(streamDownload(event.request));
  }
});
