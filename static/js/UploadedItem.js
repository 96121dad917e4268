// The page of an encrypted item stored by the service. The page embeds the item's encryption
// data (`EMBEDDED_E2EE_DATA`, set by the page before this script runs); the content key comes from
// the link's fragment or is typed into the page, and never leaves the browser. The body is
// fetched, decrypted chunk by chunk (only authenticated plaintext comes out) and saved. Load
// e2ee-constants.js and E2EE.js first.
"use strict";

(() => {
  const status = document.getElementById("status");
  const form = document.getElementById("key-form");
  const input = document.getElementById("key-input");
  const button = document.getElementById("decrypt-button");
  const itemPath = document.body.dataset.itemPath;

  function settle(state, text) {
    status.textContent = text;
    document.body.dataset.downloadState = state;
  }

  function save(parts, filename) {
    const url = URL.createObjectURL(new Blob(parts, { type: "application/octet-stream" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = filename;
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  async function decryptAndSave(rawKey) {
    delete document.body.dataset.downloadState;
    button.disabled = true;
    try {
      status.textContent = "Checking the key...";
      const embedded = await QbmE2EE.decodeEmbedded(EMBEDDED_E2EE_DATA);
      const context = await QbmE2EE.uploadedItemContext(embedded, rawKey);
      const response = await fetch(`${itemPath}/download`, { cache: "no-store" });
      if (response.status !== 200) throw new Error(`Download failed: HTTP ${response.status}`);
      const decryptor = QbmE2EE.createHTTPDecryptor(context, 0);
      const reader = response.body.getReader();
      const parts = [];
      let done = 0;
      for (;;) {
        const { value, done: end } = await reader.read();
        if (end) break;
        parts.push(await decryptor.push(value));
        done += value.length;
        status.textContent = `Decrypting... ${Math.floor((done * 100) / context.filesize)}%`;
      }
      parts.push(await decryptor.finish());
      save(parts, context.filename);
      settle("done", "Decrypted and saved.");
    } catch (e) {
      settle("failed", `Download failed: ${e.message}`);
    } finally {
      button.disabled = false;
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const key = QbmE2EE.contentKeyFromText(input.value);
    if (!key) {
      settle("failed", "Invalid encryption key: expected the 32-byte key in Base64");
      return;
    }
    input.value = "";
    decryptAndSave(key);
  });

  if (!QbmE2EE.isSupported()) {
    settle("failed", "This browser cannot decrypt here (WebCrypto unavailable)");
    button.disabled = true;
    return;
  }
  // A key in the link's fragment opens the item without asking; the fragment is not sent to
  // the server, and is dropped from the address bar once read.
  const fromLink = location.hash ? QbmE2EE.contentKeyFromText(location.hash) : null;
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);
  if (fromLink) {
    decryptAndSave(fromLink);
  } else {
    status.textContent = "This file is encrypted. Please enter the encryption key.";
    input.focus();
  }
})();
