#pragma once
// Functions of a shared library opened on their first call instead of at start-up.
//
// QBM_LAZY_FUNCTION(group, name) defines `name` in the program as a one-instruction stub that
// jumps through its own slot. The slot first points at a thunk that opens the group's library
// (dlopen, once per library), looks the function up, stores its address in the slot and jumps
// there with the caller's registers and stack untouched; later calls cost one indirect jump.
// Callers keep compiling against the library's own header: a stub forwards whatever the call set
// up, so it needs no signature. The stubs are hidden, so libraries the process loads later bind
// to the real functions, and there is one copy of each library in the process.
//
// A library that cannot be opened, or lacks a function, ends the program with a message naming
// it (exit status 1): no caller can go on without the function it called, and the thunk cannot
// return an error in the callee's type.
//
// x86-64 System V only. Thread-safety: any thread may make a first call; the library is opened
// once and each slot is written with the same address by whoever binds it.

#include <mutex>

namespace qbm::app {

// One library, opened by the first call of any of its functions and kept for the process's life.
struct LazyLibrary {
  const char* file;     // what the dynamic loader looks for (libssl.so.3) or a path
  const char* purpose;  // what the program needs it for, the subject of the error message
  std::once_flag opened;
  void* handle = nullptr;
  char error[512] = {};
};

}  // namespace qbm::app

// Binds the slot (which the function's name follows) and returns the function's address.
extern "C" [[gnu::visibility("hidden")]] void* qbm_lazy_bind(qbm::app::LazyLibrary* library,
                                                            void** slot) noexcept;

// QBM_LAZY_LIBRARY(group, file, purpose) at namespace scope, once per library, and
// QBM_LAZY_FUNCTION(group, name) once per function; define each in one translation unit only.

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

