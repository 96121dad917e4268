// Saves a byte stream that the page produces itself (a peer-to-peer transfer, continued over HTTP
// when that breaks) into the browser's download manager. The page posts
// {type: "qbm-save-open", id, name, size} with a MessagePort, then navigates a hidden frame to
// "<scope>save?id=..."; this worker answers that navigation with a stream fed by the port:
// {type: "chunk", bytes: Uint8Array}, {type: "end"} or {type: "abort", message}. Nothing is kept
// once a stream has ended, and a stream is handed out to one navigation only.
"use strict";

const PENDING = new Map();  // id -> {stream, name, size}

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

function attachmentHeader(name) {
  // RFC 6266 / RFC 8187: an ASCII fallback plus the exact UTF-8 name.
  const fallback = name.replace(/[^\x20-\x7e]|["\\]/g, "_");
  return `attachment; filename="${fallback}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

function openStream(port) {
  return new ReadableStream({
    start(controller) {
      port.onmessage = (event) => {
        const msg = event.data || {};
        if (msg.type === "chunk") {
          controller.enqueue(msg.bytes);
        } else if (msg.type === "end") {
          controller.close();
          port.postMessage({ type: "closed" });
          port.close();
        } else if (msg.type === "abort") {
          controller.error(new Error(msg.message || "aborted"));
          port.close();
        }
      };
    },
    cancel() {
      // The user cancelled the download in the browser: tell the page to stop producing.
      port.postMessage({ type: "cancelled" });
      port.close();
    },
  });
}

self.addEventListener("message", (event) => {
  const msg = event.data;
  if (!msg || msg.type !== "qbm-save-open" || typeof msg.id !== "string" || !event.ports[0]) {
    return;  // keep-alive pings and anything unknown
  }
  const port = event.ports[0];
  PENDING.set(msg.id, { stream: openStream(port), name: String(msg.name || "download"),
                        size: Number(msg.size) || 0 });
  port.postMessage({ type: "ready" });
});

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || !url.pathname.endsWith("/save")) return;
  const id = url.searchParams.get("id") || "";
  const entry = PENDING.get(id);
  PENDING.delete(id);
  if (!entry) {
    event.respondWith(new Response("Unknown download", { status: 404 }));
    return;
  }
  const headers = new Headers({
    "Content-Type": "application/octet-stream",
    "Content-Disposition": attachmentHeader(entry.name),
  });
  if (entry.size > 0) headers.set("Content-Length", String(entry.size));
  event.respondWith(new Response(entry.stream, { headers }));
});
