// OpenSSL, libsodium, zlib and ISA-L opened on first use instead of at start-up.
//
// qbm calls about a hundred and twenty functions of these libraries, but a run that only prints
// (--version, --help) calls none of them, and mapping and binding them (OpenSSL above all) was
// a third of such a run. Each function the program calls is defined here, in the executable, as
// a one-instruction stub that jumps through its own slot. A slot first points at a thunk that
// opens the library (dlopen, once per library), looks the function up, stores the real address
// in the slot and jumps there with the caller's registers untouched, so later calls cost one
// indirect jump. The stubs keep the callers' types: every call site still compiles against the
// library's own header, and the stubs forward whatever registers and stack the call set up.
//
// Only the qbm executable links this file, with --as-needed, so the real libraries drop out of
// its start-up set; tools and tests link the libraries as usual. A function missing from the
// lists below does not break anything: the library is then linked again (the test
// app_lazy_libraries_e2e reports it). The stubs are hidden: libraries loaded later (libcurl,
// qbm-rtc.so) bind to the real functions, and all of them share the one copy of each library.
//
// A library that cannot be opened ends the program with a message naming it (exit status 1):
// no caller can go on without the function it called.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qbm::app {

// One library: opened by the first call of any of its functions, and kept for the process's life.
struct LazyLibrary {
  const char* file;     // the file the dynamic loader looks for, e.g. libssl.so.3
  const char* purpose;  // what the program needs it for, for the error message
  std::once_flag opened;
  void* handle = nullptr;
  char error[512] = {};
};

[[noreturn]] static void failToLoad(const LazyLibrary& library, const char* detail) {
  std::fflush(stdout);
  std::fprintf(stderr, "qbm: %s needs %s, which could not be loaded (%s)\n", library.purpose,
               library.file, detail);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace qbm::app

// The slot of a function is followed by its name (see QBM_LAZY_FUNCTION).
extern "C" [[gnu::visibility("hidden")]] void* qbm_lazy_bind(qbm::app::LazyLibrary* library,
                                                            void** slot) noexcept {
  std::call_once(library->opened, [library] {
    library->handle = ::dlopen(library->file, RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
      const char* detail = ::dlerror();
      std::snprintf(library->error, sizeof library->error, "%s", detail ? detail : "unknown error");
    }
  });
  if (library->handle == nullptr) qbm::app::failToLoad(*library, library->error);
  const char* name = reinterpret_cast<const char*>(slot + 1);
  void* target = ::dlsym(library->handle, name);
  if (target == nullptr) {
    char detail[600];
    std::snprintf(detail, sizeof detail, "it has no function %s", name);
    qbm::app::failToLoad(*library, detail);
  }
  __atomic_store_n(slot, target, __ATOMIC_RELEASE);
  return target;
}

// One per library: saves the argument registers (integer, vector, and %al for variadic calls),
// binds the slot whose address the thunk left in %r11, restores them and jumps to the function.
// Entered by jumps from a call, so %rsp is 8 past a 16-byte boundary; after the push and the
// 192-byte frame the call below is aligned as the ABI wants.
#define QBM_LAZY_LIBRARY(group, fileName, purposeText)                                     \
  extern "C" {                                                                             \
  [[gnu::visibility("hidden"), gnu::used]] qbm::app::LazyLibrary qbm_lazy_library_##group{  \
      fileName, purposeText, {}};                                                          \
  }                                                                                        \
  asm(".pushsection .text\n"                                                               \
      ".balign 16\n"                                                                       \
      ".type qbm_lazy_bind_" #group ", @function\n"                                        \
      "qbm_lazy_bind_" #group ":\n"                                                        \
      "  pushq %rbp\n"                                                                     \
      "  movq %rsp, %rbp\n"                                                                \
      "  subq $192, %rsp\n"                                                                \
      "  movq %rdi, 0(%rsp)\n"                                                             \
      "  movq %rsi, 8(%rsp)\n"                                                             \
      "  movq %rdx, 16(%rsp)\n"                                                            \
      "  movq %rcx, 24(%rsp)\n"                                                            \
      "  movq %r8, 32(%rsp)\n"                                                             \
      "  movq %r9, 40(%rsp)\n"                                                             \
      "  movq %rax, 48(%rsp)\n"                                                            \
      "  movdqu %xmm0, 64(%rsp)\n"                                                         \
      "  movdqu %xmm1, 80(%rsp)\n"                                                         \
      "  movdqu %xmm2, 96(%rsp)\n"                                                         \
      "  movdqu %xmm3, 112(%rsp)\n"                                                        \
      "  movdqu %xmm4, 128(%rsp)\n"                                                        \
      "  movdqu %xmm5, 144(%rsp)\n"                                                        \
      "  movdqu %xmm6, 160(%rsp)\n"                                                        \
      "  movdqu %xmm7, 176(%rsp)\n"                                                        \
      "  leaq qbm_lazy_library_" #group "(%rip), %rdi\n"                                   \
      "  movq %r11, %rsi\n"                                                                \
      "  call qbm_lazy_bind\n"                                                             \
      "  movq %rax, %r11\n"                                                                \
      "  movq 0(%rsp), %rdi\n"                                                             \
      "  movq 8(%rsp), %rsi\n"                                                             \
      "  movq 16(%rsp), %rdx\n"                                                            \
      "  movq 24(%rsp), %rcx\n"                                                            \
      "  movq 32(%rsp), %r8\n"                                                             \
      "  movq 40(%rsp), %r9\n"                                                             \
      "  movq 48(%rsp), %rax\n"                                                            \
      "  movdqu 64(%rsp), %xmm0\n"                                                         \
      "  movdqu 80(%rsp), %xmm1\n"                                                         \
      "  movdqu 96(%rsp), %xmm2\n"                                                         \
      "  movdqu 112(%rsp), %xmm3\n"                                                        \
      "  movdqu 128(%rsp), %xmm4\n"                                                        \
      "  movdqu 144(%rsp), %xmm5\n"                                                        \
      "  movdqu 160(%rsp), %xmm6\n"                                                        \
      "  movdqu 176(%rsp), %xmm7\n"                                                        \
      "  leave\n"                                                                          \
      "  jmp *%r11\n"                                                                      \
      ".size qbm_lazy_bind_" #group ", .-qbm_lazy_bind_" #group "\n"                       \
      ".popsection\n");

// The stub `name` (hidden, so only qbm's own calls reach it), its slot with the name after it,
// and the thunk the slot holds until the first call.
#define QBM_LAZY_FUNCTION(group, name)                  \
  asm(".pushsection .text\n"                            \
      ".balign 16\n"                                    \
      ".globl " #name "\n"                              \
      ".hidden " #name "\n"                             \
      ".type " #name ", @function\n" #name ":\n"        \
      "  jmp *qbm_lazy_slot_" #name "(%rip)\n"          \
      ".size " #name ", .-" #name "\n"                  \
      "qbm_lazy_thunk_" #name ":\n"                     \
      "  leaq qbm_lazy_slot_" #name "(%rip), %r11\n"    \
      "  jmp qbm_lazy_bind_" #group "\n"                \
      ".popsection\n"                                   \
      ".pushsection .data\n"                            \
      ".balign 8\n"                                     \
      "qbm_lazy_slot_" #name ":\n"                      \
      "  .quad qbm_lazy_thunk_" #name "\n"              \
      "  .asciz \"" #name "\"\n"                        \
      ".popsection\n");

QBM_LAZY_LIBRARY(ssl, QBM_LIBSSL_FILE, "TLS")
QBM_LAZY_LIBRARY(crypto, QBM_LIBCRYPTO_FILE, "Encryption and hashing")
QBM_LAZY_LIBRARY(sodium, QBM_LIBSODIUM_FILE, "Signing requests to the service")
QBM_LAZY_LIBRARY(zlib, QBM_LIBZ_FILE, "Compression")
QBM_LAZY_LIBRARY(isal, QBM_LIBISAL_FILE, "Checksumming")

#define QBM_SSL(name) QBM_LAZY_FUNCTION(ssl, name)
QBM_SSL(SSL_CTX_ctrl)
QBM_SSL(SSL_CTX_free)
QBM_SSL(SSL_CTX_get_default_passwd_cb_userdata)
QBM_SSL(SSL_CTX_get_ex_data)
QBM_SSL(SSL_CTX_get_verify_callback)
QBM_SSL(SSL_CTX_new)
QBM_SSL(SSL_CTX_set_default_passwd_cb_userdata)
QBM_SSL(SSL_CTX_set_default_verify_paths)
QBM_SSL(SSL_CTX_set_ex_data)
QBM_SSL(SSL_CTX_set_options)
QBM_SSL(SSL_CTX_set_verify)
QBM_SSL(SSL_accept)
QBM_SSL(SSL_connect)
QBM_SSL(SSL_ctrl)
QBM_SSL(SSL_free)
QBM_SSL(SSL_get_error)
QBM_SSL(SSL_get_ex_data)
QBM_SSL(SSL_get_shutdown)
QBM_SSL(SSL_new)
QBM_SSL(SSL_pending)
QBM_SSL(SSL_read)
QBM_SSL(SSL_set1_host)
QBM_SSL(SSL_set_bio)
QBM_SSL(SSL_set_ex_data)
QBM_SSL(SSL_write)
QBM_SSL(TLS_client_method)

#define QBM_CRYPTO(name) QBM_LAZY_FUNCTION(crypto, name)
QBM_CRYPTO(BIO_ctrl)
QBM_CRYPTO(BIO_ctrl_pending)
QBM_CRYPTO(BIO_free)
QBM_CRYPTO(BIO_free_all)
QBM_CRYPTO(BIO_new)
QBM_CRYPTO(BIO_new_bio_pair)
QBM_CRYPTO(BIO_new_mem_buf)
QBM_CRYPTO(BIO_read)
QBM_CRYPTO(BIO_s_mem)
QBM_CRYPTO(BIO_write)
QBM_CRYPTO(CRYPTO_memcmp)
QBM_CRYPTO(ERR_clear_error)
QBM_CRYPTO(ERR_error_string_n)
QBM_CRYPTO(ERR_get_error)
QBM_CRYPTO(ERR_lib_error_string)
QBM_CRYPTO(ERR_reason_error_string)
QBM_CRYPTO(EVP_CIPHER_CTX_ctrl)
QBM_CRYPTO(EVP_CIPHER_CTX_free)
QBM_CRYPTO(EVP_CIPHER_CTX_new)
QBM_CRYPTO(EVP_CipherInit_ex)
QBM_CRYPTO(EVP_CipherUpdate)
QBM_CRYPTO(EVP_DecodeBlock)
QBM_CRYPTO(EVP_DecryptFinal_ex)
QBM_CRYPTO(EVP_DecryptInit_ex)
QBM_CRYPTO(EVP_DecryptUpdate)
QBM_CRYPTO(EVP_Digest)
QBM_CRYPTO(EVP_DigestFinal_ex)
QBM_CRYPTO(EVP_DigestInit_ex)
QBM_CRYPTO(EVP_DigestSign)
QBM_CRYPTO(EVP_DigestSignInit)
QBM_CRYPTO(EVP_DigestUpdate)
QBM_CRYPTO(EVP_DigestVerify)
QBM_CRYPTO(EVP_DigestVerifyInit)
QBM_CRYPTO(EVP_EncodeBlock)
QBM_CRYPTO(EVP_EncryptFinal_ex)
QBM_CRYPTO(EVP_EncryptInit_ex)
QBM_CRYPTO(EVP_EncryptUpdate)
QBM_CRYPTO(EVP_KDF_CTX_free)
QBM_CRYPTO(EVP_KDF_CTX_new)
QBM_CRYPTO(EVP_KDF_derive)
QBM_CRYPTO(EVP_KDF_fetch)
QBM_CRYPTO(EVP_KDF_free)
QBM_CRYPTO(EVP_MAC_CTX_dup)
QBM_CRYPTO(EVP_MAC_CTX_free)
QBM_CRYPTO(EVP_MAC_CTX_new)
QBM_CRYPTO(EVP_MAC_fetch)
QBM_CRYPTO(EVP_MAC_final)
QBM_CRYPTO(EVP_MAC_free)
QBM_CRYPTO(EVP_MAC_init)
QBM_CRYPTO(EVP_MAC_update)
QBM_CRYPTO(EVP_MD_CTX_free)
QBM_CRYPTO(EVP_MD_CTX_new)
QBM_CRYPTO(EVP_PKEY_CTX_free)
QBM_CRYPTO(EVP_PKEY_CTX_new_from_pkey)
QBM_CRYPTO(EVP_PKEY_CTX_set_rsa_mgf1_md)
QBM_CRYPTO(EVP_PKEY_CTX_set_rsa_oaep_md)
QBM_CRYPTO(EVP_PKEY_CTX_set_rsa_padding)
QBM_CRYPTO(EVP_PKEY_Q_keygen)
QBM_CRYPTO(EVP_PKEY_decrypt)
QBM_CRYPTO(EVP_PKEY_decrypt_init)
QBM_CRYPTO(EVP_PKEY_derive)
QBM_CRYPTO(EVP_PKEY_derive_init)
QBM_CRYPTO(EVP_PKEY_derive_set_peer)
QBM_CRYPTO(EVP_PKEY_encrypt)
QBM_CRYPTO(EVP_PKEY_encrypt_init)
QBM_CRYPTO(EVP_PKEY_free)
QBM_CRYPTO(EVP_PKEY_get_bits)
QBM_CRYPTO(EVP_PKEY_get_utf8_string_param)
QBM_CRYPTO(EVP_PKEY_is_a)
QBM_CRYPTO(EVP_aes_128_gcm)
QBM_CRYPTO(EVP_aes_192_gcm)
QBM_CRYPTO(EVP_aes_256_cbc)
QBM_CRYPTO(EVP_aes_256_gcm)
QBM_CRYPTO(EVP_sha256)
QBM_CRYPTO(OPENSSL_cleanse)
QBM_CRYPTO(OSSL_PARAM_construct_end)
QBM_CRYPTO(OSSL_PARAM_construct_octet_string)
QBM_CRYPTO(OSSL_PARAM_construct_utf8_string)
QBM_CRYPTO(PEM_read_bio_PUBKEY)
QBM_CRYPTO(PEM_write_bio_PUBKEY)
QBM_CRYPTO(RAND_bytes)
QBM_CRYPTO(d2i_AutoPrivateKey)
QBM_CRYPTO(d2i_PUBKEY)
QBM_CRYPTO(i2d_PKCS8PrivateKey_bio)
QBM_CRYPTO(i2d_PUBKEY)

#define QBM_SODIUM(name) QBM_LAZY_FUNCTION(sodium, name)
QBM_SODIUM(crypto_generichash)
QBM_SODIUM(crypto_generichash_final)
QBM_SODIUM(crypto_generichash_init)
QBM_SODIUM(crypto_generichash_update)
QBM_SODIUM(sodium_init)

#define QBM_ZLIB(name) QBM_LAZY_FUNCTION(zlib, name)
QBM_ZLIB(deflate)
QBM_ZLIB(deflateEnd)
QBM_ZLIB(deflateInit2_)
QBM_ZLIB(inflate)
QBM_ZLIB(inflateEnd)
QBM_ZLIB(inflateInit_)

#define QBM_ISAL(name) QBM_LAZY_FUNCTION(isal, name)
QBM_ISAL(crc32_gzip_refl)
QBM_ISAL(crc32_iscsi)
