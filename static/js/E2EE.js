// End-to-end decryption on the download page. The page loads this script before its own code;
// `QbmE2EE.isEnabled()` tells whether the share is encrypted (the server's "QBM-Mode" ends with
// "+E2EE"). The key exchange and the stream decryptor are filled in by the encryption code; until
// then an encrypted share reports itself as not downloadable here instead of saving ciphertext.
"use strict";

const QbmE2EE = (() => {
  async function fetchMode(uid) {
    const response = await fetch(`/${uid}/status`, { method: "GET", cache: "no-store" });
    return response.headers.get("QBM-Mode") || "";
  }

  return {
    // True when the browser has the primitives the decryptor needs.
    isSupported() {
      return typeof crypto !== "undefined" && crypto.subtle !== undefined;
    },
    // True when the share at `uid` is encrypted.
    async isEnabled(uid) {
      return (await fetchMode(uid)).endsWith("+E2EE");
    },
    // Establishes the content key with the sender; resolves to a decryption context.
    async init(_uid) {
      throw new Error("End-to-end encrypted downloads are not supported by this page yet");
    },
    // Decrypts one chunk with the context from init().
    async decryptChunk(_context, _index, _ciphertext) {
      throw new Error("End-to-end encrypted downloads are not supported by this page yet");
    },
  };
})();

self.QbmE2EE = QbmE2EE;
