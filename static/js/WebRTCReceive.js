// Peer-to-peer receive path of the download page. It asks the sharing server for an offer,
// answers it, trickles ICE candidates both ways through the server's signalling routes, receives
// the data channel's pieces (decrypting the frames of an encrypted share), streams them to disk
// through StreamSaveWorker.js and reports completion. When the peer-to-peer path fails or stalls
// after bytes were saved, the same download continues over HTTP with a Range request from the
// bytes already saved, so the browser never starts over.
//
// `QbmWebRTCReceive.receive(options)` resolves to true when the item was saved, to false when no
// byte was saved (the offer was refused, or the connection never delivered data): the caller then
// runs its ordinary HTTP download. It rejects when a started download could not be finished.
"use strict";

const QbmWebRTCReceive = (() => {
  // The same public STUN servers as the program's own receiver.
  const ICE_SERVERS = [
    "stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478",
    "stun:stun.nextcloud.com:443", "stun:stun.relay.metered.ca:80",
    "stun:stun.relay.metered.ca:443",
  ].map((urls) => ({ urls }));
  // A direct connection that is not open this soon is given up for HTTP: the attempt must never
  // hold the download for long.
  const CHANNEL_OPEN_TIMEOUT_MS = 8000;  // offer to open data channel
  const FIRST_DATA_TIMEOUT_MS = 10000;   // open data channel to first data message
  const OFFER_TIMEOUT_MS = 15000;        // the sender's answer to the offer request
  const STALL_TIMEOUT_MS = 10000;        // silence between data messages
  const POLL_DELAY_MS = 200;
  const POLL_RETRY_DELAYS_MS = [200, 400, 800, 1600];
  const HTTP_ATTEMPTS = 5;
  const HTTP_RETRY_DELAY_MS = 1000;
  const KEEPALIVE_MS = 5000;
  const SAVE_SCOPE = "/static/js/save/";

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function browserName() {
    const ua = navigator.userAgent.toLowerCase();
    if (ua.includes("firefox")) return "firefox";
    if (ua.includes("edg/") || ua.includes("edge")) return "edge";
    if (ua.includes("chrome") || ua.includes("chromium")) return "chrome";
    if (ua.includes("safari")) return "safari";
    return "unknown";
  }

  // The sender paces Chrome and Edge on a local connection; "local" means the page itself came
  // from this machine.
  function isLocalConnection() {
    const host = location.hostname;
    return host === "localhost" || host === "[::1]" || host === "::1" || host.startsWith("127.") ||
           host.endsWith(".localhost");
  }

  // An encrypted share sends each piece as one frame, a header longer than the piece, so the
  // answer must announce a maximum message size of at least that (Chromium announces 262144 but
  // takes larger messages whole). A larger announced size is left alone.
  function announceMessageSize(sdp, needed) {
    return sdp.replace(/a=max-message-size:(\d+)/, (line, value) =>
        (Number(value) >= needed ? line : `a=max-message-size:${needed}`));
  }

  function usable(staticServer) {
    return typeof RTCPeerConnection === "function" && "serviceWorker" in navigator &&
           window.isSecureContext && staticServer === ".";
  }

  async function postJSON(url, body) {
    const response = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
    return response.text();
  }

  async function activeWorker(scriptURL, scope) {
    const registration = await navigator.serviceWorker.register(scriptURL, { scope });
    const worker = registration.active || registration.waiting || registration.installing;
    if (!worker) throw new Error("the save worker did not start");
    if (worker.state !== "activated") {
      await new Promise((resolve, reject) => {
        worker.addEventListener("statechange", () => {
          if (worker.state === "activated") resolve();
          if (worker.state === "redundant") reject(new Error("the save worker was replaced"));
        });
      });
    }
    return worker;
  }

  // The file being saved: bytes go to the save worker in order; `written` counts what was handed
  // over, which is exactly what the saved file will hold.
  class SaveSink {
    static async open(worker, frame, name, size) {
      const id = Math.random().toString(36).slice(2) + Date.now().toString(36);
      const channel = new MessageChannel();
      const ready = new Promise((resolve) => {
        channel.port1.onmessage = (event) => {
          if (event.data && event.data.type === "ready") resolve();
        };
      });
      worker.postMessage({ type: "qbm-save-open", id, name, size }, [channel.port2]);
      await ready;
      const sink = new SaveSink(worker, channel.port1);
      frame.src = `${SAVE_SCOPE}save?${new URLSearchParams({ id })}`;
      return sink;
    }

    constructor(worker, port) {
      this.port = port;
      this.written = 0;
      this.cancelled = false;
      this.closed = new Promise((resolve) => { this.resolveClosed = resolve; });
      port.onmessage = (event) => {
        const type = event.data && event.data.type;
        if (type === "closed") this.resolveClosed();
        if (type === "cancelled") this.cancelled = true;
      };
      // A service worker that receives no event for a while may be stopped mid-download.
      this.keepAlive = setInterval(() => worker.postMessage({ type: "ping" }), KEEPALIVE_MS);
    }

    write(bytes) {
      if (this.cancelled) throw new Error("The download was cancelled");
      if (!bytes.length) return;
      // A view into a larger buffer would carry that whole buffer across.
      const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
      this.port.postMessage({ type: "chunk", bytes: whole ? bytes : bytes.slice() });
      this.written += bytes.length;
    }

    async end() {
      clearInterval(this.keepAlive);
      this.port.postMessage({ type: "end" });
      await this.closed;
    }

    abort(message) {
      clearInterval(this.keepAlive);
      this.port.postMessage({ type: "abort", message });
    }
  }

  // One attempt over a data channel. Resolves with {completed, error}; never rejects.
  class Attempt {
    constructor(options, worker) {
      this.o = options;
      this.worker = worker;
      this.base = new URL(`/${options.uid}`, location.href).href;
      this.sink = null;
      this.peerId = null;
      this.pc = null;
      this.decryptor = options.e2eeContext
          ? QbmE2EE.createWebRTCDecryptor(options.e2eeContext, 0) : null;
      this.queue = Promise.resolve();  // message handling, one at a time, in order
      this.lastDataAt = 0;
      this.openedAt = 0;
      this.finished = false;
      this.done = new Promise((resolve) => { this.resolveDone = resolve; });
    }

    finish(completed, error = null) {
      if (this.finished) return;
      this.finished = true;
      clearInterval(this.watchdog);
      if (this.pc) this.pc.close();
      this.o.log("WEBRTC", completed ? "transfer complete" : `attempt ended: ${error}`);
      // Messages already queued are handled before the caller continues, so `sink.written` is
      // final when the result is seen.
      this.queue.then(() => this.resolveDone({ completed, error }));
    }

    async run() {
      const offerResponse = await fetch(`${this.base}/offer`, {
        cache: "no-store", signal: AbortSignal.timeout(OFFER_TIMEOUT_MS),
      });
      if (!offerResponse.ok) {
        return { completed: false, error: `offer refused: HTTP ${offerResponse.status}` };
      }
      const offer = await offerResponse.json();
      this.peerId = offer.peerId;
      // The validator of the item being sent: an HTTP continuation asks for the rest of it only.
      this.etag = typeof offer.etag === "string" ? offer.etag : null;
      this.o.status(`Trying a direct connection to the sender (up to ${
          CHANNEL_OPEN_TIMEOUT_MS / 1000} s, then through the server)…`);
      const pc = new RTCPeerConnection({ iceServers: ICE_SERVERS });
      this.pc = pc;
      pc.onicecandidate = (event) => this.sendCandidate(event.candidate);
      // "disconnected" is left to the stall watchdog: on a busy machine it comes and goes within
      // a transfer that then completes.
      pc.onconnectionstatechange = () => {
        const state = pc.connectionState;
        if (state === "failed" || state === "closed") {
          this.finish(false, `WebRTC connection ${state} before download completed`);
        }
      };
      pc.ondatachannel = (event) => this.attach(event.channel);
      const started = Date.now();
      this.watchdog = setInterval(() => {
        const now = Date.now();
        if (!this.openedAt && now - started > CHANNEL_OPEN_TIMEOUT_MS) {
          this.finish(false, `no data channel within ${CHANNEL_OPEN_TIMEOUT_MS / 1000} seconds`);
        } else if (this.openedAt && !this.lastDataAt &&
                   now - this.openedAt > FIRST_DATA_TIMEOUT_MS) {
          this.finish(false, `no data within ${FIRST_DATA_TIMEOUT_MS / 1000} seconds`);
        } else if (this.lastDataAt && now - this.lastDataAt > STALL_TIMEOUT_MS) {
          this.finish(false, `transfer stalled for ${STALL_TIMEOUT_MS / 1000} seconds`);
        }
      }, 500);
      try {
        await pc.setRemoteDescription({ type: offer.type, sdp: offer.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        await postJSON(`${this.base}/answer`, {
          peerId: this.peerId,
          type: "answer",
          sdp: this.o.e2eeContext
              ? announceMessageSize(pc.localDescription.sdp, this.frameSize())
              : pc.localDescription.sdp,
          clientInfo: {
            browser: browserName(),
            domain: location.hostname,
            protocol: location.protocol.replace(":", ""),
            userAgent: navigator.userAgent,
            isLocalConnection: isLocalConnection(),
            detectedIp: null,
          },
        });
        this.pollCandidates();
      } catch (error) {
        this.finish(false, error.message || String(error));
      }
      return this.done;
    }

    frameSize() {
      return this.o.e2eeContext.chunkSize + QbmE2EEConstants.FRAME_HEADER_SIZE;
    }

    sendCandidate(candidate) {
      if (this.finished) return;
      const body = candidate
        ? { peerId: this.peerId, candidate: candidate.candidate, sdpMid: candidate.sdpMid,
            sdpMLineIndex: candidate.sdpMLineIndex }
        : { peerId: this.peerId, candidate: "end-of-candidates" };
      postJSON(`${this.base}/candidate`, body)
          .catch((error) => this.o.log("WEBRTC", `failed to send ICE candidate: ${error}`));
    }

    async pollCandidates() {
      const url = `${this.base}/candidate?peer=${encodeURIComponent(this.peerId)}`;
      let failures = 0;
      while (!this.finished) {
        try {
          const response = await fetch(url, { cache: "no-store" });
          if (response.status === 404) return;  // the sender no longer knows this peer
          if (!response.ok) throw new Error(`HTTP ${response.status}`);
          failures = 0;
          if (response.status === 204) {
            await sleep(POLL_DELAY_MS);
            continue;
          }
          const c = await response.json();
          if (c.candidate === "end-of-candidates") {
            await this.pc.addIceCandidate().catch(() => {});
            return;
          }
          await this.pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid,
                                          sdpMLineIndex: c.sdpMLineIndex });
        } catch (error) {
          if (this.finished) return;
          if (++failures > POLL_RETRY_DELAYS_MS.length) {
            this.o.log("WEBRTC", `ICE polling stopped: ${error}`);
            return;
          }
          await sleep(POLL_RETRY_DELAYS_MS[failures - 1]);
        }
      }
    }

    attach(channel) {
      channel.binaryType = "arraybuffer";
      const opened = () => {
        if (!this.openedAt) this.openedAt = Date.now();
        if (!this.lastDataAt) this.o.status("Connected directly to the sender.");
      };
      if (channel.readyState === "open") opened();
      channel.addEventListener("open", opened);
      channel.onmessage = (event) => {
        const data = event.data;
        if (typeof data !== "string") this.lastDataAt = Date.now();
        this.queue = this.queue.then(() => this.handle(data)).catch((error) => {
          this.finish(false, error.message || String(error));
        });
      };
    }

    async ensureSink() {
      if (!this.sink) {
        this.sink = await SaveSink.open(this.worker, this.o.frame, this.o.fileName,
                                        this.o.fileSize);
      }
      return this.sink;
    }

    async handle(data) {
      if (this.finished) return;
      if (typeof data === "string") {
        if (data === "EOF") {
          const sink = await this.ensureSink();
          if (this.decryptor) sink.write(await this.decryptor.finish());
          this.o.progress(sink.written);
          // The notice never fails the download; the sender waits for it before counting.
          postJSON(`${this.base}/complete`, { peerId: this.peerId, receivedBytes: sink.written })
              .catch((error) => this.o.log("WEBRTC", `failed to notify completion: ${error}`));
          this.finish(true);
        } else if (data === "ERROR") {
          this.finish(false, "Server reported error during transfer");
        }
        return;
      }
      const piece = new Uint8Array(data);
      const plain = this.decryptor ? await this.decryptor.push(piece) : piece;
      const sink = await this.ensureSink();
      if (this.finished) return;
      sink.write(plain);
      this.o.progress(sink.written);
    }
  }

  function checkResumed(response, position) {
    if (position === 0) {
      if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
      return;
    }
    const range = response.headers.get("Content-Range") || "";
    if (response.status !== 206 || !range.startsWith(`bytes ${position}-`) || !response.body) {
      throw new Error(`resuming at byte ${position} failed: HTTP ${response.status}`);
    }
  }

  // Continues the saved file over HTTP from `sink.written`, asking again from the new position
  // when a body breaks. An encrypted share's body is bare ciphertext of the same length, and the
  // peer-to-peer path saved whole chunks only, so decryption restarts at a chunk boundary.
  async function continueOverHTTP(o, sink, etag) {
    const url = new URL(`/${o.uid}/download`, location.href).href;
    let lastError = null;
    for (let attempt = 0; attempt < HTTP_ATTEMPTS; attempt++) {
      const position = sink.written;
      if (o.fileSize > 0 && position >= o.fileSize) break;
      if (attempt > 0) await sleep(HTTP_RETRY_DELAY_MS);
      const decryptor = o.e2eeContext ? QbmE2EE.createHTTPDecryptor(o.e2eeContext, position) : null;
      if (decryptor && decryptor.position !== position) {
        throw new Error(`cannot resume an encrypted download at byte ${position}`);
      }
      o.onHttpResume(position);
      try {
        const headers = position > 0 ? { Range: `bytes=${position}-` } : {};
        // A changed item answers with all of it (200), which checkResumed refuses: the saved
        // bytes are never continued with another item's.
        if (position > 0 && etag) headers["If-Range"] = etag;
        const response = await fetch(url, { cache: "no-store", headers });
        checkResumed(response, position);
        const reader = response.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          sink.write(decryptor ? await decryptor.push(value) : value);
          o.progress(sink.written);
        }
        if (decryptor) {
          if (decryptor.received < o.fileSize) throw new Error("body ended early");
          sink.write(await decryptor.finish());
        }
        if (o.fileSize > 0 && sink.written < o.fileSize) throw new Error("body ended early");
        return;
      } catch (error) {
        // An authentication failure is final; a broken body is asked for again.
        if (error instanceof DOMException && error.name === "OperationError") throw error;
        if (sink.cancelled) throw error;
        lastError = error;
        o.log("HTTP", `fallback body broke at ${sink.written}: ${error}`);
      }
    }
    if (lastError && o.fileSize > 0 && sink.written < o.fileSize) throw lastError;
  }

  return {
    usable,

    // options: {uid, fileName, fileSize, e2eeContext, frame, staticServer, workerURL,
    //           progress(loaded), status(text), log(category, text), onHttpResume(position)}
    async receive(options) {
      const o = { onHttpResume() {}, ...options };
      if (!usable(o.staticServer)) return false;
      let worker;
      try {
        worker = await activeWorker(o.workerURL, SAVE_SCOPE);
      } catch (error) {
        o.log("WEBRTC", `no save worker (${error}); using HTTP`);
        return false;
      }
      const attempt = new Attempt(o, worker);
      let result;
      try {
        result = await attempt.run();
      } catch (error) {
        result = { completed: false, error: error.message || String(error) };
      }
      const sink = attempt.sink;
      if (result.completed) {
        await sink.end();
        return true;
      }
      if (!sink) {
        o.log("WEBRTC", `peer-to-peer unavailable (${result.error}); using HTTP`);
        return false;
      }
      o.status("The direct connection stopped; continuing through the server…");
      try {
        await continueOverHTTP(o, sink, attempt.etag);
      } catch (error) {
        sink.abort(String(error));
        o.log("WEBRTC", `direct transfer ended (${result.error}); HTTP failed too: ${error}`);
        throw error;
      }
      await sink.end();
      return true;
    },
  };
})();

self.QbmWebRTCReceive = QbmWebRTCReceive;
