// Constants of the encrypted stream format, as the program itself uses them. The download page's
// key-commitment check and decryptor read them from here; a unit test of the program proves that
// these values equal its own, so a change on one side cannot go unnoticed.
"use strict";

const QbmE2EEConstants = Object.freeze({
  COMMITMENT_SALT: "QBM-E2EE-v1",
  COMMITMENT_INFO: "key-commitment-v1",
  COMMITMENT_PREFIX: "commit-AES256-GCM",
  ECIES_INFO: "qbm-ecies-aes256",
  LINK_FINGERPRINT_INFO: "link-fingerprint-v1",
  LINK_FINGERPRINT_PREFIX: "fp=",
  LINK_FINGERPRINT_LENGTH: 12,
  CONTENT_KEY_LENGTH: 32,
  NONCE_BASE_LENGTH: 12,
  GCM_TAG_LENGTH: 16,
  TAG_FETCH_BATCH: 100,
  FRAME_MAGIC: Object.freeze([0xff, 0x4c]),
  FRAME_VERSION: 1,
  FRAME_HEADER_SIZE: 31,
});

self.QbmE2EEConstants = QbmE2EEConstants;
