// Test tool: runs one operation of the e2ee library on command-line inputs and prints the result,
// so an independent implementation (Python's cryptography package) can check our output.
// Hex is lower-case; keys are in their Base64 text forms.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2ee/CryptoHelper.h"
#include "e2ee/CryptoInterface.h"
#include "e2ee/EncryptionMetaStorage.h"
#include "e2ee/Framer.h"
#include "e2ee/StreamEncryptor.h"
#include "e2ee/TestBytes.h"

using namespace qbm::e2ee;
using qbm::e2ee::testing::fromHex;

namespace {

int usage() {
  std::cerr << "usage: qbm-e2ee-vectors commitment KEYHEX CHUNKSIZE FILESIZE NAME\n"
               "       qbm-e2ee-vectors link-fingerprint KEYHEX\n"
               "       qbm-e2ee-vectors frame|http-chunk KEYHEX NONCEBASEHEX INDEX FILESIZE NAME "
               "PLAINHEX\n"
               "       qbm-e2ee-vectors ecies PUBKEYB64 DATAHEX\n"
               "       qbm-e2ee-vectors sign PRIVKEYB64 MESSAGE\n"
               "       qbm-e2ee-vectors verify PUBKEYB64 SIGB64 MESSAGE\n"
               "       qbm-e2ee-vectors rsa-wrap PEMFILE DATAHEX\n"
               "       qbm-e2ee-vectors hkdf IKMHEX LENGTH INFOHEX [SALTHEX]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the operation and its operands start at args[1].
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const CryptoInterface crypto;
  const std::string& op = args[0];
  try {
    // Each operation needs an exact argument count. A wrong count falls through to usage() and
    // exit code 2, not to an exception.
    if (op == "commitment" && args.size() == 5) {
      // The argument order differs between the command line and the call: KEYHEX, CHUNKSIZE,
      // FILESIZE and NAME become key, chunk size, file size and name, and the digest is printed as
      // hex.
      std::cout << toHex(CryptoHelper::buildCommitment(fromHex(args[1]), std::stoull(args[2]),
                                                       std::stoull(args[3]), args[4], crypto))
                << "\n";
    } else if (op == "link-fingerprint" && args.size() == 2) {
      std::cout << CryptoHelper::buildLinkFingerprint(fromHex(args[1]), crypto) << "\n";
    } else if (op == "frame" && args.size() == 7) {
      // The framer's chunk size is fixed at 262144. On the command line NAME (args[5]) comes after
      // FILESIZE (args[4]), but the constructor takes the name first.
      const E2EEFramer framer(fromHex(args[1]), fromHex(args[2]), 262144, args[5],
                              std::stoull(args[4]));
      std::cout << toHex(framer.packFrame(std::stoull(args[3]), fromHex(args[6]))) << "\n";
    } else if (op == "http-chunk" && args.size() == 7) {
      EncryptionMetaStorage store;
      const Bytes plain = fromHex(args[6]);
      const std::uint64_t index = std::stoull(args[3]);
      // The chunk size given is the plaintext's own length, so the one piece is a whole chunk at
      // INDEX. With the save flag true, its tag is stored in the local store and can be read back.
      StreamEncryptor encryptor(fromHex(args[1]), fromHex(args[2]), args[5], std::stoull(args[4]),
                                &store, index, true, plain.size());
      const Bytes ciphertext = encryptor.encryptChunk(plain);
      const auto tags = store.loadRange(GLOBAL_STREAM_ID, index, 1);
      // Output is the ciphertext hex, a space, then the tag hex. The store keeps the tag in
      // Base64, so it is decoded before printing.
      std::cout << toHex(ciphertext) << " " << toHex(base64Decode(tags.at(0).tag)) << "\n";
    } else if (op == "ecies" && args.size() == 3) {
      std::cout << crypto.encryptWithPublicKey(fromHex(args[2]), args[1]) << "\n";
    } else if (op == "sign" && args.size() == 3) {
      std::cout << crypto.signMessage(args[2], args[1]) << "\n";
    } else if (op == "verify" && args.size() == 4) {
      // verifySignature takes message, signature and key, which is the reverse of the command-line
      // order. The result is printed as "true"/"false" and is not an exit code.
      std::cout << (crypto.verifySignature(args[3], args[2], args[1]) ? "true" : "false") << "\n";
    } else if (op == "rsa-wrap" && args.size() == 3) {
      // The whole PEM file is read into memory before the key is parsed.
      std::ifstream in(args[1]);
      std::stringstream pem;
      pem << in.rdbuf();
      const RSAPublicKey key = crypto.loadRSAPublicKeyFromPEM(pem.str());
      std::cout << base64Encode(crypto.encryptRSAOAEP(key, fromHex(args[2]))) << "\n";
    } else if (op == "hkdf" && (args.size() == 4 || args.size() == 5)) {
      // With no SALTHEX the call gets nullopt and not an empty salt, so the two cases stay
      // distinct for deriveKey.
      const Bytes salt = args.size() == 5 ? fromHex(args[4]) : Bytes{};
      std::cout << toHex(crypto.deriveKey(
                       fromHex(args[1]), std::stoull(args[2]), fromHex(args[3]),
                       args.size() == 5 ? std::optional<ByteView>(salt) : std::nullopt))
                << "\n";
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    // Any exception ends with exit code 1, including a std::stoull failure on a non-numeric size
    // or index.
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
