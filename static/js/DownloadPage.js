// The download page: shows what is offered (size, folder and file count, encryption, the
// sender's limits), runs the download (peer to peer first, then HTTP; WebRTCReceive.js,
// ProgressServiceWorker.js, E2EE.js) and keeps the user told: percent, speed and time left, a
// stalled or lost sender within seconds, and a finished download that is not repeated by a stray
// click. The constants DEBUG, DISABLE_WEBRTC, SERVER_DEBUG, STREAMSAVER_BLOB, STATIC_SERVER, UID,
// FILE_NAME and FILE_SIZE come from the page itself, filled in by the server.
"use strict";

const SESSION_ID = Math.random().toString(36).slice(2, 10);
// No byte for this long: the page says so and checks whether the sender still answers.
const STALL_NOTICE_MS = 4000;
const LIVENESS_TIMEOUT_MS = 3000;
const SPEED_WINDOW_MS = 3000;

function debugLog(category, message) {
  if (DEBUG) console.log(`[${category}] ${message}`);
  if (!SERVER_DEBUG) return;
  fetch(`/${UID}/debug/log`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ category, message, timestamp: new Date().toISOString(),
                           sessionId: SESSION_ID }),
  }).catch(() => {});
}

function formatSize(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return unit === 0 ? `${value} ${units[0]}` : `${value.toFixed(2)} ${units[unit]}`;
}

function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h} h ${m % 60} min`;
  return `${Math.floor(h / 24)} days`;
}

// What the server tells about the share; {} when the page came without it.
function shareData() {
  const element = document.getElementById("share-data");
  try {
    const data = JSON.parse(element ? element.textContent : "");
    return data && typeof data === "object" ? data : {};
  } catch (_) {
    return {};
  }
}

const SHARE = shareData();

const ui = {
  button: document.getElementById("download-button"),
  again: document.getElementById("again-button"),
  transfer: document.getElementById("transfer"),
  progress: document.getElementById("progress"),
  percent: document.getElementById("percent"),
  speed: document.getElementById("speed"),
  timeLeft: document.getElementById("time-left"),
  status: document.getElementById("status"),
  frame: document.getElementById("download-frame"),
};

// `data-transfer-state` follows the transfer (downloading, stalled, handed-over, complete,
// failed); `data-download-state` appears only once it has ended (complete or failed), so a
// watcher can wait for its presence.
function setState(state) {
  document.body.dataset.transferState = state;
  if (state === "complete" || state === "failed") document.body.dataset.downloadState = state;
}

function say(text, tone = "") {
  ui.status.textContent = text;
  ui.status.className = tone ? `status ${tone}` : "status";
}

// Drawn, not an emoji: not every system has a font with the lock sign.
function lockIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  const body = document.createElementNS(ns, "rect");
  for (const [k, v] of Object.entries({ x: 3, y: 7, width: 10, height: 8, rx: 1.5 })) {
    body.setAttribute(k, String(v));
  }
  const shackle = document.createElementNS(ns, "path");
  shackle.setAttribute("d", "M5 7V5a3 3 0 0 1 6 0v2");
  shackle.setAttribute("fill", "none");
  shackle.setAttribute("stroke", "currentColor");
  shackle.setAttribute("stroke-width", "1.8");
  body.setAttribute("fill", "currentColor");
  svg.append(shackle, body);
  return svg;
}

function describeOffer() {
  const size = FILE_SIZE > 0 ? formatSize(FILE_SIZE) : "Size unknown";
  const parts = [size];
  if (SHARE.folder) {
    const files = Number.isInteger(SHARE.files) ? SHARE.files : null;
    parts.push(files === null ? "folder" : `folder, ${files} ${files === 1 ? "file" : "files"}`);
    document.body.dataset.itemKind = "folder";
  } else {
    document.body.dataset.itemKind = "file";
  }
  document.getElementById("file-size").textContent = parts.join(" · ");

  const badges = document.getElementById("badges");
  const badge = (text, className = "") => {
    const li = document.createElement("li");
    li.textContent = text;
    if (className) li.className = className;
    badges.appendChild(li);
  };
  const encrypted = SHARE.encrypted === true ||
      (typeof QbmE2EE !== "undefined" &&
       QbmE2EE.linkFingerprintFromFragment(location.hash) !== null);
  if (encrypted) {
    badge("End-to-end encrypted", "e2ee");
    badges.lastChild.prepend(lockIcon());
    document.getElementById("e2ee-note").hidden = false;
  }
  if (Number.isInteger(SHARE.downloadsLeft)) {
    const n = SHARE.downloadsLeft;
    badge(n === 1 ? "1 download left" : `${n} downloads left`, "limit");
  }
  if (Number.isInteger(SHARE.endsInSeconds)) {
    const endsAt = Date.now() + SHARE.endsInSeconds * 1000;
    const li = document.createElement("li");
    li.className = "limit";
    const update = () => {
      const left = (endsAt - Date.now()) / 1000;
      li.textContent = left > 0 ? `Available for ${formatDuration(left)}` : "Sharing time is over";
    };
    update();
    setInterval(update, 1000);
    badges.appendChild(li);
  }
}

// Percent, speed over the last few seconds, time left; and when bytes stop coming, a notice
// within seconds instead of a frozen bar.
const tracker = {
  samples: [],
  lastBytes: 0,
  lastChange: 0,
  watchdog: null,
  checking: false,
  stalled: false,
  // Armed once bytes are expected (the first byte, or the HTTP request): the direct-connection
  // attempt and the key exchange have time-outs and messages of their own.
  armed: false,

  start() {
    this.samples = [];
    this.lastBytes = 0;
    this.lastChange = Date.now();
    this.stalled = false;
    this.armed = false;
    ui.transfer.hidden = false;
    ui.progress.value = 0;
    ui.percent.textContent = "0%";
    ui.speed.textContent = "";
    ui.timeLeft.textContent = "";
    clearInterval(this.watchdog);
    this.watchdog = setInterval(() => this.check(), 1000);
  },

  stop() {
    clearInterval(this.watchdog);
    this.watchdog = null;
  },

  arm() {
    if (this.armed) return;
    this.armed = true;
    this.lastChange = Date.now();
  },

  update(loaded, total) {
    this.arm();
    const now = Date.now();
    if (loaded !== this.lastBytes) {
      this.lastBytes = loaded;
      this.lastChange = now;
      if (this.stalled) {
        this.stalled = false;
        setState("downloading");
        say("Receiving again.");
      }
    }
    this.samples.push({ t: now, bytes: loaded });
    while (this.samples.length > 2 && now - this.samples[0].t > SPEED_WINDOW_MS) {
      this.samples.shift();
    }
    ui.transfer.hidden = false;
    if (total > 0) {
      const percent = Math.min(100, (loaded / total) * 100);
      ui.progress.value = percent;
      ui.percent.textContent = `${Math.floor(percent)}% · ${formatSize(loaded)} of ${formatSize(total)}`;
    } else {
      ui.progress.removeAttribute("value");
      ui.percent.textContent = formatSize(loaded);
    }
    const first = this.samples[0];
    const span = (now - first.t) / 1000;
    if (span >= 0.5) {
      const speed = (loaded - first.bytes) / span;
      ui.speed.textContent = `${formatSize(Math.max(0, speed))}/s`;
      ui.timeLeft.textContent = total > 0 && speed > 0 && loaded < total
          ? `${formatDuration((total - loaded) / speed)} left` : "";
    }
  },

  async check() {
    if (!this.armed || this.checking || Date.now() - this.lastChange < STALL_NOTICE_MS) return;
    this.checking = true;
    try {
      const alive = await senderAnswers();
      if (!this.watchdog || Date.now() - this.lastChange < STALL_NOTICE_MS) return;
      this.stalled = true;
      ui.speed.textContent = "0 B/s";
      ui.timeLeft.textContent = "";
      setState("stalled");
      if (alive) {
        say("No data from the sender for a few seconds. Waiting for it to continue…", "warn");
      } else {
        say("The connection to the sender was lost. The download continues if the sender " +
            "comes back.", "error");
      }
    } finally {
      this.checking = false;
    }
  },
};

// True when the sharing server still answers (the link is live), false when it does not.
async function senderAnswers() {
  try {
    const response = await fetch(`/${UID}/status`, {
      cache: "no-store", signal: AbortSignal.timeout(LIVENESS_TIMEOUT_MS),
    });
    return response.ok;
  } catch (_) {
    return false;
  }
}

function showProgress(loaded, total) {
  tracker.update(loaded, total);
}

// Messages for people: causes in plain words, no script names or addresses.
function friendlyError(error) {
  const message = (error && error.message) || String(error);
  if (/Failed to fetch|NetworkError|network error|ERR_|Load failed/i.test(message)) {
    return "The connection to the sender was lost.";
  }
  if (/HTTP 404|HTTP 410/.test(message)) return "The share has ended, or the link is wrong.";
  if (/HTTP 401|HTTP 403/.test(message)) return "The sender refused this download.";
  if (/HTTP 5\d\d|HTTP 0/.test(message)) return "The sender could not send the file.";
  if (/body ended early|received \d+ of \d+ bytes|stalled/.test(message)) {
    return "The sender stopped sending before the end.";
  }
  if (/worker|\.js\b|https?:\/\//i.test(message)) {
    return "This browser could not save the download.";
  }
  return message;
}

function downloadURL() {
  return new URL(`/${UID}/download`, location.href).href;
}

function scriptURL(path) {
  return STATIC_SERVER === "." ? new URL(path, location.origin).href : `${STATIC_SERVER}${path}`;
}

// The service worker streams the download to the browser's own download manager and reports
// progress on a broadcast channel; nothing is held in page memory.
async function downloadThroughServiceWorker(e2eeContext = null) {
  if (!("serviceWorker" in navigator) || !window.isSecureContext || STATIC_SERVER !== ".") {
    return false;
  }
  const registration = await navigator.serviceWorker.register(
      scriptURL("/static/js/ProgressServiceWorker.js"), { scope: "/static/js/" });
  const worker = registration.active || registration.waiting || registration.installing;
  if (!worker) return false;
  if (worker.state !== "activated") {
    await new Promise((resolve) => {
      worker.addEventListener("statechange", () => {
        if (worker.state === "activated") resolve();
      });
    });
  }
  const id = Math.random().toString(36).slice(2);
  if (e2eeContext) await handContextToWorker(worker, id, e2eeContext);
  const channel = new BroadcastChannel("qbm-progress");
  const done = new Promise((resolve, reject) => {
    channel.onmessage = (event) => {
      const msg = event.data;
      if (!msg || msg.id !== id) return;
      if (msg.type === "progress") showProgress(msg.loaded, msg.total || FILE_SIZE);
      if (msg.type === "retrying") {
        say("The connection to the sender broke. Resuming where it stopped…", "warn");
      }
      if (msg.type === "done") { channel.close(); resolve(msg.loaded); }
      if (msg.type === "error") { channel.close(); reject(new Error(msg.message)); }
    };
  });
  const params = new URLSearchParams({ id, src: downloadURL(), name: FILE_NAME });
  if (e2eeContext) params.set("e2ee", "1");
  tracker.arm();
  ui.frame.src = `/static/js/qbm-download?${params}`;
  const loaded = await done;
  showProgress(loaded, FILE_SIZE || loaded);
  return true;
}

// Encrypted shares: the worker decrypts the body it streams. The context travels by message, so
// the key never appears in a URL; the worker confirms before the frame asks for the download.
function handContextToWorker(worker, id, context) {
  return new Promise((resolve) => {
    const reply = new MessageChannel();
    reply.port1.onmessage = () => resolve();
    worker.postMessage({ type: "qbm-e2ee-context", id, context }, [reply.port2]);
  });
}

// The key exchange runs before any byte of the item is fetched. A share that announces
// encryption but offers no usable key exchange fails instead of saving ciphertext.
async function encryptionContext() {
  // The link's fragment may carry the fingerprint of the sender's content key (never sent to a
  // server); a share that then stops announcing encryption is not the sender's.
  const fragment = location.hash;
  if (!(await QbmE2EE.isEnabled(UID))) {
    if (QbmE2EE.linkFingerprintFromFragment(fragment) === null) return null;
    throw new Error("the link is for an encrypted share, but the server does not offer encryption");
  }
  say("Exchanging encryption keys…");
  const context = await QbmE2EE.init(UID, fragment);
  if (!context) throw new Error("the share is encrypted but offers no key exchange");
  debugLog("E2EE", `key exchange done (chunk size ${context.chunkSize})`);
  return context;
}

// Small items (or STREAMSAVER_BLOB): read into memory with progress, then save. An encrypted
// body is decrypted chunk by chunk on the way in.
async function downloadAsBlob(e2eeContext = null) {
  tracker.arm();
  const response = await fetch(downloadURL());
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const total = Number(response.headers.get("Content-Length")) || FILE_SIZE;
  const reader = response.body.getReader();
  const decryptor = e2eeContext ? QbmE2EE.createHTTPDecryptor(e2eeContext, 0) : null;
  const parts = [];
  let loaded = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(decryptor ? await decryptor.push(value) : value);
    loaded += value.length;
    showProgress(loaded, total);
  }
  if (decryptor) parts.push(await decryptor.finish());
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob(parts));
  link.download = FILE_NAME;
  document.body.appendChild(link);
  link.click();
  setTimeout(() => { URL.revokeObjectURL(link.href); link.remove(); }, 60000);
}

// Peer to peer first (WebRTCReceive.js). False when no byte came that way, so the HTTP download
// below starts afresh; a transfer that breaks after saving bytes continues over HTTP inside it.
async function receivePeerToPeer(e2eeContext) {
  let saved = false;
  if (!DISABLE_WEBRTC && typeof QbmWebRTCReceive !== "undefined") {
    saved = await QbmWebRTCReceive.receive({
      uid: UID, fileName: FILE_NAME, fileSize: FILE_SIZE, e2eeContext, frame: ui.frame,
      staticServer: STATIC_SERVER, workerURL: scriptURL("/static/js/StreamSaveWorker.js"),
      progress: (loaded) => showProgress(loaded, FILE_SIZE),
      status: (text) => say(text),
      log: debugLog,
      onHttpResume: (position) => { document.body.dataset.httpResumeFrom = String(position); },
    });
  }
  const resumed = document.body.dataset.httpResumeFrom !== undefined;
  document.body.dataset.transferPath = !saved ? "http" : resumed ? "webrtc+http" : "webrtc";
  return saved;
}

function showFinished() {
  ui.button.textContent = "Downloaded ✓";
  ui.button.classList.add("done");
  ui.button.disabled = true;
  ui.again.hidden = false;
  ui.speed.textContent = "";
  ui.timeLeft.textContent = "";
}

async function startDownload() {
  ui.button.disabled = true;
  ui.again.hidden = true;
  ui.button.classList.remove("done");
  ui.button.textContent = "Downloading…";
  delete document.body.dataset.httpResumeFrom;
  delete document.body.dataset.downloadState;
  setState("downloading");
  say("Starting download…");
  tracker.start();
  debugLog("DOWNLOAD", `start (webrtc disabled: ${DISABLE_WEBRTC})`);
  let finished = false;
  try {
    const e2eeContext = await encryptionContext();
    if (STREAMSAVER_BLOB) {
      await downloadAsBlob(e2eeContext);
    } else if (await receivePeerToPeer(e2eeContext)) {
      // Saved peer to peer.
    } else if (e2eeContext) {
      say("Downloading…");
      if (!(await downloadThroughServiceWorker(e2eeContext))) await downloadAsBlob(e2eeContext);
    } else {
      say("Downloading…");
      if (!(await downloadThroughServiceWorker())) {
        ui.frame.src = downloadURL();  // the browser saves the attachment by itself
        tracker.stop();
        ui.transfer.hidden = true;
        say("Download started: your browser shows its progress.");
        ui.button.textContent = "Download started";
        setState("handed-over");
        return;
      }
    }
    tracker.stop();
    finished = true;
    say("Download complete. The file is in your browser's downloads.", "ok");
    setState("complete");
    showFinished();
    debugLog("DOWNLOAD", "complete");
  } catch (error) {
    tracker.stop();
    debugLog("DOWNLOAD", `failed: ${error.message || error}`);
    const reason = friendlyError(error).replace(/[.\s]*$/, ".");
    say(`Download failed: ${reason} Please try again.`, "error");
    setState("failed");
  } finally {
    if (!finished) {
      ui.button.disabled = false;
      ui.button.textContent = "Try again";
    }
  }
}

describeOffer();
ui.button.addEventListener("click", startDownload);
ui.again.addEventListener("click", startDownload);
debugLog("PAGE", `loaded ${FILE_NAME} (${FILE_SIZE} bytes)`);
