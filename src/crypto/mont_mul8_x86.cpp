#include "crypto/mont_mul8_x86.h"

#if defined(__x86_64__) && defined(__GNUC__)

// Montgomery multiplication of 8 words by interleaved rows (CIOS), with the accumulator t
// in ten registers and no scratch memory. Step i adds a * b[i] to t, then m * u with
// u = t[0] * minv, which clears t[0]; the ten registers rotate by one per step, so the
// cleared one becomes the top word of the next step. Each row runs two carry chains: the
// low halves of the products through CF (adcx), the high halves through OF (adox).
//
// Registers (System V arguments: rdi = r, rsi = a, rdx = b, rcx = m, r8 = minv):
//   rsi   a                  rcx  m
//   rdx   the multiplier of the row (b[i] or u), as MULX takes it
//   rax   low half of a product, rbx its high half
//   rdi, rbp, r8 .. r15   the ten words of t
// The stack holds minv at 0(%rsp), b at 8(%rsp) and r at 16(%rsp): none of them secret.
//
// Bounds: at the start of a step t < 2m, so its ninth word is 0 or 1, and t + a * b[i]
// < m * (2^64 + 1) < 2^577: the two carries out of the ninth word (one of them at most)
// make a tenth word of 0 or 1. After the row of m, t < 2m * 2^64 again, and t[0] = 0.

// Word j of a row: x_j += low(src[j] * rdx) through CF, x_(j+1) += high through OF.
#define OWL_M8_W(src, j, xj, xj1)                  \
  "mulx 8*" #j "(%" src "), %rax, %rbx\n\t"        \
  "adcx %rax, %" xj "\n\t"                         \
  "adox %rbx, %" xj1 "\n\t"
#define OWL_M8_ROW(src, x0, x1, x2, x3, x4, x5, x6, x7, x8)                                 \
  "xor %eax, %eax\n\t" /* clears CF and OF */                                               \
  OWL_M8_W(src, 0, x0, x1) OWL_M8_W(src, 1, x1, x2) OWL_M8_W(src, 2, x2, x3)                \
  OWL_M8_W(src, 3, x3, x4) OWL_M8_W(src, 4, x4, x5) OWL_M8_W(src, 5, x5, x6)                \
  OWL_M8_W(src, 6, x6, x7) OWL_M8_W(src, 7, x7, x8)

// Step i >= 1 with t in x0 .. x8 and f = 0 (the register cleared by the step before).
#define OWL_M8_STEP(i, x0, x1, x2, x3, x4, x5, x6, x7, x8, f)                               \
  "mov 8(%rsp), %rdx\n\t"                                                                   \
  "mov 8*" #i "(%rdx), %rdx\n\t"                                                            \
  OWL_M8_ROW("rsi", x0, x1, x2, x3, x4, x5, x6, x7, x8)                                     \
  "mov $0, %eax\n\t" /* mov leaves the flags alone */                                       \
  "adcx %rax, %" x8 "\n\t"                                                                  \
  "adox %rax, %" f "\n\t"                                                                   \
  "adcx %rax, %" f "\n\t"                                                                   \
  OWL_M8_REDUCE(x0, x1, x2, x3, x4, x5, x6, x7, x8, f)

// The row of m: u = t[0] * minv, t += m * u; x0 becomes 0.
#define OWL_M8_REDUCE(x0, x1, x2, x3, x4, x5, x6, x7, x8, f)                                \
  "mov %" x0 ", %rdx\n\t"                                                                   \
  "imul (%rsp), %rdx\n\t"                                                                   \
  OWL_M8_ROW("rcx", x0, x1, x2, x3, x4, x5, x6, x7, x8)                                     \
  "adcx %" x0 ", %" x8 "\n\t" /* x0 is 0 now */                                            \
  "adox %" x0 ", %" f "\n\t"                                                                \
  "adcx %" x0 ", %" f "\n\t"

// The final subtraction for t in x0 .. x7 and f (0 or 1): r = t, then x = t - m; when
// the subtraction borrows and f is 0, t was already below m and the mask brings it back.
#define OWL_M8_SEL(j, xj)                            \
  "mov 8*" #j "(%rsi), %rbx\n\t"                     \
  "xor %" xj ", %rbx\n\t"                            \
  "and %rax, %rbx\n\t"                               \
  "xor %rbx, %" xj "\n\t"                            \
  "mov %" xj ", 8*" #j "(%rsi)\n\t"
#define OWL_M8_FINAL(x0, x1, x2, x3, x4, x5, x6, x7, f)                                     \
  "mov 16(%rsp), %rsi\n\t"                                                                  \
  "mov %" x0 ", 0(%rsi)\n\t"                                                                \
  "mov %" x1 ", 8(%rsi)\n\t"                                                                \
  "mov %" x2 ", 16(%rsi)\n\t"                                                               \
  "mov %" x3 ", 24(%rsi)\n\t"                                                               \
  "mov %" x4 ", 32(%rsi)\n\t"                                                               \
  "mov %" x5 ", 40(%rsi)\n\t"                                                               \
  "mov %" x6 ", 48(%rsi)\n\t"                                                               \
  "mov %" x7 ", 56(%rsi)\n\t"                                                               \
  "sub 0(%rcx), %" x0 "\n\t"                                                                \
  "sbb 8(%rcx), %" x1 "\n\t"                                                                \
  "sbb 16(%rcx), %" x2 "\n\t"                                                               \
  "sbb 24(%rcx), %" x3 "\n\t"                                                               \
  "sbb 32(%rcx), %" x4 "\n\t"                                                               \
  "sbb 40(%rcx), %" x5 "\n\t"                                                               \
  "sbb 48(%rcx), %" x6 "\n\t"                                                               \
  "sbb 56(%rcx), %" x7 "\n\t"                                                               \
  "sbb $0, %" f "\n\t"  /* CF: f was 0 and t < m, keep t */                                 \
  "sbb %rax, %rax\n\t"  /* all ones to keep t, else 0 */                                    \
  OWL_M8_SEL(0, x0) OWL_M8_SEL(1, x1) OWL_M8_SEL(2, x2) OWL_M8_SEL(3, x3)                   \
  OWL_M8_SEL(4, x4) OWL_M8_SEL(5, x5) OWL_M8_SEL(6, x6) OWL_M8_SEL(7, x7)

// Step 0 starts from t = 0: the product row a * b[0] needs only one carry chain.
#define OWL_M8_FIRST(x0, x1, x2, x3, x4, x5, x6, x7, x8)  \
  "mov (%rdx), %rdx\n\t"                                   \
  "mulx 0(%rsi), %" x0 ", %" x1 "\n\t"                     \
  "mulx 8(%rsi), %rax, %" x2 "\n\t"                        \
  "add %rax, %" x1 "\n\t"                                  \
  "mulx 16(%rsi), %rax, %" x3 "\n\t"                       \
  "adc %rax, %" x2 "\n\t"                                  \
  "mulx 24(%rsi), %rax, %" x4 "\n\t"                       \
  "adc %rax, %" x3 "\n\t"                                  \
  "mulx 32(%rsi), %rax, %" x5 "\n\t"                       \
  "adc %rax, %" x4 "\n\t"                                  \
  "mulx 40(%rsi), %rax, %" x6 "\n\t"                       \
  "adc %rax, %" x5 "\n\t"                                  \
  "mulx 48(%rsi), %rax, %" x7 "\n\t"                       \
  "adc %rax, %" x6 "\n\t"                                  \
  "mulx 56(%rsi), %rax, %" x8 "\n\t"                       \
  "adc %rax, %" x7 "\n\t"                                  \
  "adc $0, %" x8 "\n\t"

__asm__(
    ".pushsection .text\n\t"
    ".p2align 5\n\t"
    ".globl owl_bnw_mont_mul8_adx\n\t"
    ".hidden owl_bnw_mont_mul8_adx\n\t"
    ".type owl_bnw_mont_mul8_adx, @function\n"
    "owl_bnw_mont_mul8_adx:\n\t"
    ".cfi_startproc\n\t"
    "push %rbx\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %rbx, 0\n\t"
    "push %rbp\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %rbp, 0\n\t"
    "push %r12\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r12, 0\n\t"
    "push %r13\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r13, 0\n\t"
    "push %r14\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r14, 0\n\t"
    "push %r15\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r15, 0\n\t"
    "push %rdi\n\t"
    "push %rdx\n\t"
    "push %r8\n\t"
    ".cfi_adjust_cfa_offset 24\n\t"
    // The ten words of t, in the order of step 0: rdi rbp r8 r9 r10 r11 r12 r13 r14 r15.
    OWL_M8_FIRST("rdi", "rbp", "r8", "r9", "r10", "r11", "r12", "r13", "r14")
    "xor %r15d, %r15d\n\t"
    OWL_M8_REDUCE("rdi", "rbp", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")
    OWL_M8_STEP(1, "rbp", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi")
    OWL_M8_STEP(2, "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rbp")
    OWL_M8_STEP(3, "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rbp", "r8")
    OWL_M8_STEP(4, "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rbp", "r8", "r9")
    OWL_M8_STEP(5, "r11", "r12", "r13", "r14", "r15", "rdi", "rbp", "r8", "r9", "r10")
    OWL_M8_STEP(6, "r12", "r13", "r14", "r15", "rdi", "rbp", "r8", "r9", "r10", "r11")
    OWL_M8_STEP(7, "r13", "r14", "r15", "rdi", "rbp", "r8", "r9", "r10", "r11", "r12")
    // t is r14 r15 rdi rbp r8 r9 r10 r11, with r12 on top.
    OWL_M8_FINAL("r14", "r15", "rdi", "rbp", "r8", "r9", "r10", "r11", "r12")
    "add $24, %rsp\n\t"
    ".cfi_adjust_cfa_offset -24\n\t"
    "pop %r15\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r15\n\t"
    "pop %r14\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r14\n\t"
    "pop %r13\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r13\n\t"
    "pop %r12\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r12\n\t"
    "pop %rbp\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %rbp\n\t"
    "pop %rbx\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %rbx\n\t"
    "ret\n\t"
    ".cfi_endproc\n\t"
    ".size owl_bnw_mont_mul8_adx, .-owl_bnw_mont_mul8_adx\n\t"
    ".popsection\n");

#undef OWL_M8_FIRST
#undef OWL_M8_FINAL
#undef OWL_M8_SEL
#undef OWL_M8_REDUCE
#undef OWL_M8_STEP
#undef OWL_M8_ROW
#undef OWL_M8_W

#endif
