/*
 * Tests CryptoInterface against published vectors and against its own error rules. It covers HKDF
 * key derivation, AES-GCM with a raw key or a prepared cipher, signatures and vouchers, public-key
 * encryption, RSA-OAEP key wrapping, the Base64-keyed data cipher and strict Base64. Refusals are
 * expected as CryptoError, while a signature that merely fails to match returns false.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "e2ee/CryptoInterface.h"
#include "e2ee/CryptographyBackend.h"
#include "e2ee/TestBytes.h"

namespace qbm::e2ee {
namespace {

using testing::fromHex;

class CryptoBackendTest : public ::testing::Test {
 protected:
  CryptoInterface crypto_;
};

TEST_F(CryptoBackendTest, ChoosesTheOpenSslBackendEvenWhenAnotherIsPreferred) {
  EXPECT_EQ(crypto_.getBackendName(), "cryptography");
  // Naming another backend in the constructor still yields the "cryptography" backend.
  EXPECT_EQ(CryptoInterface("MbedTLSBackend").getBackendName(), "cryptography");
}

// RFC 5869 appendix A, test cases 1 and 3.
TEST_F(CryptoBackendTest, DeriveKeyMatchesRfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  EXPECT_EQ(toHex(crypto_.deriveKey(ikm, 42, fromHex("f0f1f2f3f4f5f6f7f8f9"),
                                    ByteView(fromHex("000102030405060708090a0b0c")))),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  const std::string noSalt =
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
  // Leaving the salt out and passing 32 zero bytes must give the same output.
  EXPECT_EQ(toHex(crypto_.deriveKey(ikm, 42)), noSalt);
  EXPECT_EQ(toHex(crypto_.deriveKey(ikm, 42, {}, ByteView(Bytes(32, 0)))), noSalt);
  // Text material and salt are their UTF-8 bytes.
  EXPECT_EQ(crypto_.deriveKey("material", 32, "info", ByteView("salt")),
            crypto_.deriveKey(Bytes{'m', 'a', 't', 'e', 'r', 'i', 'a', 'l'}, 32,
                              Bytes{'i', 'n', 'f', 'o'}, ByteView(Bytes{'s', 'a', 'l', 't'})));
}

// The AES-256 vector with associated data of the original GCM submission (test case 16).
TEST_F(CryptoBackendTest, AesGcmMatchesKnownVectorWithKeyOrPreparedCipher) {
  const Bytes key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
  const Bytes plaintext = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b39");
  const Bytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The last line of the expected text is the 16-byte tag, so the ciphertext result carries the
  // tag after the encrypted bytes.
  const std::string expected =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
      "828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  const AesGcm prepared = crypto_.createAESGCM(key);
  for (int round = 0; round < 2; ++round) {  // a prepared cipher gives the same output when reused
    EXPECT_EQ(
        toHex(
            crypto_.encryptAESGCM(prepared, plaintext, ByteView(nonce), ByteView(aad)).ciphertext),
        expected);
  }
  const AesGcmResult fromKey =
      crypto_.encryptAESGCM(key, plaintext, ByteView(nonce), ByteView(aad));
  // When a nonce is given, the result reports that same nonce.
  EXPECT_EQ(fromKey.nonce, nonce);
  EXPECT_EQ(toHex(fromKey.ciphertext), expected);
  // The prepared cipher and the raw key must both open the sealed text.
  EXPECT_EQ(crypto_.decryptAESGCM(prepared, nonce, fromKey.ciphertext, ByteView(aad)), plaintext);
  EXPECT_EQ(crypto_.decryptAESGCM(key, nonce, fromKey.ciphertext, ByteView(aad)), plaintext);
}

TEST_F(CryptoBackendTest, AesGcmDrawsAFreshNonceWhenNoneIsGiven) {
  const Bytes key = secureRandomBytes(32);
  const AesGcmResult a = crypto_.encryptAESGCM(key, "same text");
  const AesGcmResult b = crypto_.encryptAESGCM(key, "same text");
  // A drawn nonce is 12 bytes long. Two encryptions of the same text must differ in both nonce and
  // ciphertext.
  EXPECT_EQ(a.nonce.size(), 12u);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(crypto_.decryptAESGCM(key, b.nonce, b.ciphertext),
            Bytes(ByteView("same text").toBytes()));
}

TEST_F(CryptoBackendTest, AesGcmRejectsEveryTamperedInput) {
  const Bytes key = secureRandomBytes(32);
  const Bytes nonce = secureRandomBytes(12);
  const Bytes aad = ByteView("report.pdf|10|2").toBytes();
  const Bytes sealed =
      crypto_.encryptAESGCM(key, "attack at dawn!!", ByteView(nonce), ByteView(aad)).ciphertext;
  struct Case {
    const char* name;
    Bytes key, nonce, data, aad;
  };
  // Takes its bytes by value, so each case changes its own copy and the originals stay intact. XOR
  // with 0x01 flips the lowest bit of byte i.
  auto flip = [](Bytes b, std::size_t i) {
    b.at(i) ^= 0x01;
    return b;
  };
  Bytes otherKey = flip(key, 31);
  // Any change to key, nonce, ciphertext, tag or associated data must fail authentication. So must
  // a tag cut short by one byte, or data shorter than the 16-byte tag.
  const Case cases[] = {
      {"ciphertext byte", key, nonce, flip(sealed, 0), aad},
      {"tag byte", key, nonce, flip(sealed, sealed.size() - 1), aad},
      {"nonce byte", key, flip(nonce, 11), sealed, aad},
      {"associated data byte", key, nonce, sealed, flip(aad, 0)},
      {"associated data missing", key, nonce, sealed, {}},
      {"wrong key", otherKey, nonce, sealed, aad},
      {"truncated tag", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), aad},
      {"shorter than a tag", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), aad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(crypto_.decryptAESGCM(c.key, c.nonce, c.data, ByteView(c.aad)), CryptoError);
  }
  // The unchanged inputs still open, which shows the failures above come from the changes alone.
  EXPECT_NO_THROW(crypto_.decryptAESGCM(key, nonce, sealed, ByteView(aad)));
}

TEST_F(CryptoBackendTest, AesGcmAcceptsOnlyAesKeySizes) {
  // 16, 24 and 32 bytes are the AES-128, AES-192 and AES-256 key sizes. A 31-byte key and an empty
  // key are refused when the cipher is prepared.
  for (std::size_t size : {16u, 24u, 32u}) {
    SCOPED_TRACE(size);
    const Bytes key = secureRandomBytes(size);
    const AesGcmResult r = crypto_.encryptAESGCM(key, "x");
    EXPECT_EQ(crypto_.decryptAESGCM(key, r.nonce, r.ciphertext), Bytes{'x'});
  }
  EXPECT_THROW(crypto_.createAESGCM(Bytes(31, 1)), CryptoError);
  EXPECT_THROW(crypto_.createAESGCM(Bytes{}), CryptoError);
}

TEST_F(CryptoBackendTest, SignaturesVerifyOnlyForTheirMessageAndKey) {
  const KeyPairText pair = crypto_.generateKeyPair();
  // The public key text can be rebuilt exactly from the private key text.
  EXPECT_EQ(crypto_.derivePublicKeyFromPrivate(pair.privateKey), pair.publicKey);
  const std::string signature = crypto_.signMessage("hello", pair.privateKey);
  EXPECT_TRUE(crypto_.verifySignature("hello", signature, pair.publicKey));
  // A changed message or another key returns false. Malformed signature or key text, or signing
  // with a public key, throws instead.
  EXPECT_FALSE(crypto_.verifySignature("hellO", signature, pair.publicKey));
  EXPECT_FALSE(crypto_.verifySignature("hello", signature, crypto_.generateKeyPair().publicKey));
  EXPECT_THROW(crypto_.verifySignature("hello", "not base64!", pair.publicKey), CryptoError);
  EXPECT_THROW(crypto_.verifySignature("hello", signature, "AAAA"), CryptoError);
  EXPECT_THROW(crypto_.signMessage("hello", pair.publicKey), CryptoError);
}

TEST_F(CryptoBackendTest, KeysOnAnotherCurveAreRefused) {
  kernel::PkeyPtr p256(EVP_EC_gen("prime256v1"));
  ASSERT_TRUE(p256);
  // Called first with no buffer, i2d_PUBKEY returns the DER length. The second call writes the key
  // and advances p.
  Bytes der(static_cast<std::size_t>(i2d_PUBKEY(p256.get(), nullptr)));
  unsigned char* p = der.data();
  i2d_PUBKEY(p256.get(), &p);
  // A P-256 key is a well-formed public key on another curve, so both encryption and verification
  // must refuse it.
  EXPECT_THROW(crypto_.encryptWithPublicKey("x", base64Encode(der)), CryptoError);
  EXPECT_THROW(crypto_.verifySignature("x", "AAAA", base64Encode(der)), CryptoError);
}

TEST_F(CryptoBackendTest, VoucherIsASignatureOverTheDigestOfTheJoinedTexts) {
  const KeyPairText endorsement = crypto_.generateKeyPair();
  // The signer signs the 32-byte digest as its message, which is hashed once more.
  Bytes digest(32);
  unsigned int len = 0;
  const std::string joined = "token-123" + std::string("server-key");
  // The digest is SHA-256 over the two texts joined with no separator.
  EVP_Digest(joined.data(), joined.size(), digest.data(), &len, EVP_sha256(), nullptr);
  const std::string voucher =
      crypto_.signMessage(std::string(digest.begin(), digest.end()), endorsement.privateKey);
  EXPECT_TRUE(crypto_.verifyVoucher("token-123", "server-key", voucher, endorsement.publicKey));
  // Joined without a separator: another split of the same text is the same voucher message.
  EXPECT_TRUE(crypto_.verifyVoucher("token-12", "3server-key", voucher, endorsement.publicKey));
  // A voucher that does not match throws rather than returning false.
  EXPECT_THROW(crypto_.verifyVoucher("token-123", "server-kex", voucher, endorsement.publicKey),
               CryptoError);
}

TEST_F(CryptoBackendTest, VoucherOverOtherTextsRaises) {
  const KeyPairText endorsement = crypto_.generateKeyPair();
  // Signing the joined text itself, rather than its digest, must not pass as a voucher.
  const std::string overJoinedText =
      crypto_.signMessage("token-123server-key", endorsement.privateKey);
  EXPECT_THROW(
      crypto_.verifyVoucher("token-123", "server-key", overJoinedText, endorsement.publicKey),
      CryptoError);
}

TEST_F(CryptoBackendTest, PublicKeyEncryptionHasEphemeralKeyNonceCiphertextAndTag) {
  const KeyPairText recipient = crypto_.generateKeyPair();
  for (std::size_t n : {0u, 1u, 32u, 1000u}) {
    SCOPED_TRACE(n);
    const Bytes encrypted =
        base64Decode(crypto_.encryptWithPublicKey(Bytes(n, 7), recipient.publicKey));
    // The output is a fixed 120 bytes, a 12-byte nonce, the n input bytes and a 16-byte tag. Even
    // empty input therefore produces 148 bytes.
    EXPECT_EQ(encrypted.size(), 120 + 12 + n + 16);
  }
}

TEST_F(CryptoBackendTest, RsaOaepRoundTripsKeyAndNonceBase) {
  const RSAKeyPair pair = crypto_.generateRSAKeyPair(2048);
  const std::string pem = crypto_.serializeRSAPublicKey(pair.publicKey);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  const RSAPublicKey loaded = crypto_.loadRSAPublicKeyFromPEM(pem);
  for (std::size_t n : {32u, 12u, 190u}) {
    SCOPED_TRACE(n);
    const Bytes secret = secureRandomBytes(n);
    const Bytes wrapped = crypto_.encryptRSAOAEP(loaded, secret);
    // A 2048-bit RSA key makes every wrapped value 256 bytes, whatever the input length.
    EXPECT_EQ(wrapped.size(), 256u);
    EXPECT_EQ(crypto_.decryptRSAOAEP(pair.privateKey, wrapped), secret);
  }
  // 190 bytes is the largest input accepted, and 191 is refused.
  EXPECT_THROW(crypto_.encryptRSAOAEP(loaded, Bytes(191, 1)), CryptoError);
  Bytes wrapped = crypto_.encryptRSAOAEP(loaded, Bytes(32, 1));
  // Flipping one bit of the wrapped value makes unwrapping fail.
  wrapped[100] ^= 1;
  EXPECT_THROW(crypto_.decryptRSAOAEP(pair.privateKey, wrapped), CryptoError);
  // A PEM header and footer around text that is not a key are refused.
  EXPECT_THROW(crypto_.loadRSAPublicKeyFromPEM(
                   "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
               CryptoError);
}

TEST_F(CryptoBackendTest, SymmetricDataEncryptionRoundTripsAndChecksPadding) {
  const std::string key = base64Encode(secureRandomBytes(32));
  for (const std::string text : {"", "a", "exactly sixteen!", "ünïcödé text over one block"}) {
    SCOPED_TRACE(text);
    const std::string encrypted = crypto_.encryptData(text, key);
    // The output is a 16-byte prefix plus the text padded to the next multiple of 16, always
    // adding at least one byte. For example, "" gives 16 + 16 and "exactly sixteen!" gives 16 +
    // 32.
    const std::size_t padded = (text.size() / 16 + 1) * 16;
    EXPECT_EQ(base64Decode(encrypted).size(), 16 + padded);
    EXPECT_EQ(crypto_.decryptData(encrypted, key), text);
  }
  // A padding byte out of range (here 15 turned into 31 through the IV) raises, never over-reads.
  Bytes tampered = base64Decode(crypto_.encryptData("a", key));
  tampered[15] ^= 0x10;
  EXPECT_THROW(crypto_.decryptData(base64Encode(tampered), key), CryptoError);
  // 20 bytes is not a 16-byte prefix plus whole blocks, so it is refused. A 16-byte key is refused
  // for encryption.
  EXPECT_THROW(crypto_.decryptData(base64Encode(Bytes(20, 1)), key), CryptoError);
  EXPECT_THROW(crypto_.encryptData("x", base64Encode(Bytes(16, 1))), CryptoError);
}

TEST(Base64, EncodesStandardAlphabetWithPaddingAndDecodesStrictly) {
  struct Case {
    std::string plain, encoded;
  };
  // The cases cover every padding length and the '+' and '/' characters of the standard alphabet.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"\xfb\xff", "+/8="}}) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    EXPECT_EQ(ByteView(base64Decode(c.encoded)).toString(), c.plain);
  }
  // Missing or partial padding, a trailing newline, the URL-safe '-', padding before the end and
  // data after padding are all refused.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm-v", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base64Decode(bad), CryptoError);
  }
}

}  // namespace
}  // namespace qbm::e2ee
