#pragma once
// Functions of a shared library opened on their first call instead of at start-up.
//
// QBM_LAZY_FUNCTION(group, name) defines `name` in the program as a stub that jumps through its
// own slot. The slots start empty (zero pages the start-up neither relocates nor touches); while
// a slot is empty the stub goes to a thunk: the first call of any function of the group opens its
// library (dlopen), binds every slot of the group, makes the slots read-only (as full RELRO does
// for the program's own table of imported functions) and jumps to the function with the caller's
// argument registers and stack untouched; later calls cost a load, a test and an indirect jump. Callers keep compiling against the library's own header: a stub forwards whatever the
// call set up, so it needs no signature. The stubs are hidden, so libraries the process loads
// later bind to the real functions, and there is one copy of each library in the process.
//
// A library that cannot be opened, or lacks a function, ends the program with a message naming
// it (exit status 1): no caller can go on without the function it called, and the thunk cannot
// return an error in the callee's type.
//
// x86-64 System V only. Thread-safety: any thread may make a first call; the group is bound once
// and the others wait for it.

#if !defined(__x86_64__)
#error "the lazy stubs are written for x86-64"
#endif

#include <mutex>

namespace qbm::app {

// One library and the slots of its functions; bound by the first call of any of them.
struct LazyLibrary {
  const char* file;     // what the dynamic loader looks for (libssl.so.3) or a path
  const char* purpose;  // what the program needs it for, the subject of the error message
  void** slots;         // page-aligned, one per function, in the order of QBM_LAZY_FUNCTION
  void** slotsEnd;
  const char* names;    // the functions' names, one after the other, in the same order
  std::once_flag bound;
};

}  // namespace qbm::app

// Binds the library's slots on the first call and returns the address `slot` holds.
extern "C" [[gnu::visibility("hidden")]] void* qbm_lazy_bind(qbm::app::LazyLibrary* library,
                                                            void** slot) noexcept;

// QBM_LAZY_LIBRARY(group, file, purpose) at namespace scope, once per library, then
// QBM_LAZY_FUNCTION(group, name) once per function, all in one translation unit.

// One per library: the descriptor, the slot pages, and the thunk that saves the argument
// registers (integer, vector, and %al for variadic calls), binds the group, restores them and
// jumps to the function whose slot the thunk left in %r11.
// Entered by jumps from a call, so %rsp is 8 past a 16-byte boundary; after the push and the
// 192-byte frame the call below is aligned as the ABI wants.
#define QBM_LAZY_LIBRARY(group, fileName, purposeText)                                      \
  extern "C" {                                                                              \
  [[gnu::visibility("hidden")]] extern void* qbm_lazy_slots_##group[];                      \
  [[gnu::visibility("hidden")]] extern void* qbm_lazy_slots_end_##group[];                  \
  [[gnu::visibility("hidden")]] extern const char qbm_lazy_names_##group[];                 \
  [[gnu::visibility("hidden"), gnu::used]] qbm::app::LazyLibrary qbm_lazy_library_##group{   \
      fileName, purposeText, qbm_lazy_slots_##group, qbm_lazy_slots_end_##group,            \
      qbm_lazy_names_##group, {}};                                                          \
  }                                                                                         \
  /* The slots fill whole pages of their own (subsection 1 between two page alignments),   \
     so making them read-only touches nothing else. */                                      \
  asm(".pushsection .bss.qbm_lazy_slots_" #group ", 0, \"aw\", @nobits\n"                \
      ".balign 4096\n"                                                                      \
      ".globl qbm_lazy_slots_" #group "\n"                                                  \
      ".hidden qbm_lazy_slots_" #group "\n"                                                 \
      "qbm_lazy_slots_" #group ":\n"                                                        \
      ".popsection\n"                                                                       \
      ".pushsection .bss.qbm_lazy_slots_" #group ", 2, \"aw\", @nobits\n"                \
      ".globl qbm_lazy_slots_end_" #group "\n"                                              \
      ".hidden qbm_lazy_slots_end_" #group "\n"                                             \
      "qbm_lazy_slots_end_" #group ":\n"                                                    \
      ".balign 4096\n"                                                                      \
      ".popsection\n"                                                                       \
      ".pushsection .rodata.qbm_lazy_names_" #group ", 0, \"a\", @progbits\n"               \
      ".globl qbm_lazy_names_" #group "\n"                                                  \
      ".hidden qbm_lazy_names_" #group "\n"                                                 \
      "qbm_lazy_names_" #group ":\n"                                                        \
      ".popsection\n");                                                                     \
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

// The stub `name` (hidden, so only the program's own calls reach it), its slot, its name, and the
// thunk it takes while the slot is empty. Only %r11 and the flags change, which no call keeps.
#define QBM_LAZY_FUNCTION(group, name)                                          \
  asm(".pushsection .text\n"                                                    \
      ".balign 16\n"                                                            \
      ".globl " #name "\n"                                                      \
      ".hidden " #name "\n"                                                     \
      ".type " #name ", @function\n" #name ":\n"                                \
      "  movq qbm_lazy_slot_" #name "(%rip), %r11\n"                            \
      "  testq %r11, %r11\n"                                                    \
      "  jz qbm_lazy_thunk_" #name "\n"                                         \
      "  jmp *%r11\n"                                                           \
      ".size " #name ", .-" #name "\n"                                          \
      "qbm_lazy_thunk_" #name ":\n"                                             \
      "  leaq qbm_lazy_slot_" #name "(%rip), %r11\n"                            \
      "  jmp qbm_lazy_bind_" #group "\n"                                        \
      ".popsection\n"                                                           \
      ".pushsection .bss.qbm_lazy_slots_" #group ", 1, \"aw\", @nobits\n"    \
      "qbm_lazy_slot_" #name ":\n"                                              \
      "  .zero 8\n"                                                             \
      ".popsection\n"                                                           \
      ".pushsection .rodata.qbm_lazy_names_" #group ", 1, \"a\", @progbits\n"   \
      "  .asciz \"" #name "\"\n"                                                \
      ".popsection\n");
