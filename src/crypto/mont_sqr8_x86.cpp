// The 8-word Montgomery squaring in assembly (System V calling convention), so that all
// fifteen general registers serve the arithmetic at every optimization level. Per squaring:
// the 28 cross products once, doubled, and the 8 squares added (16 words; the upper half
// goes to t), then 8 reduction rows over the lower half held in registers, the upper half
// added, and m subtracted under a mask. The stack holds only r, m, minv, t and the count;
// the square lives in registers and in the caller's t.
//
// Reducing the lower half alone: with U = u_0 + u_1 2^64 + ... the multipliers of the rows,
// Q = (t mod 2^512 + m U) / 2^512 <= m, and the result is Q + (t >> 512) < 2m (as
// t < m^2), so one masked subtraction brings it below m.
#include "crypto/mont_sqr8_x86.h"

#if defined(__x86_64__) && defined(__GNUC__)

// A step of a row: rax:rbx = x * rdx; lo += rax through CF and hi += rbx through OF.
#define OWL_STEP(x, lo, hi)          \
  "mulxq " x ", %rax, %rbx\n\t"      \
  "adcxq %rax, " lo "\n\t"           \
  "adoxq %rbx, " hi "\n\t"
// The last step of a row, whose high word starts a new word `top`; both carries go into
// it (the row's sum fits, so top does not overflow). zero holds 0.
#define OWL_STEP_TOP(x, lo, top, zero) \
  "mulxq " x ", %rax, " top "\n\t"     \
  "adcxq %rax, " lo "\n\t"             \
  "adcxq " zero ", " top "\n\t"        \
  "adoxq " zero ", " top "\n\t"

// The cross products, word p of their sum in C<p> (a rotation of nine registers, as each
// row retires two finished words to t and takes one new word).
#define OWL_C1 "%rcx"
#define OWL_C2 "%r9"
#define OWL_C3 "%r10"
#define OWL_C4 "%r11"
#define OWL_C5 "%r12"
#define OWL_C6 "%r13"
#define OWL_C7 "%r14"
#define OWL_C8 "%r15"
#define OWL_C9 "%r8"
#define OWL_C10 "%rcx"
#define OWL_C11 "%r9"
#define OWL_C12 "%r10"
#define OWL_C13 "%r11"
#define OWL_C14 "%r12"
// Row i (1..6): rdx = a[i] times a[i+1..8) into words 2i+1 .. i+8.
#define OWL_ROW_START(i) "movq 8*" #i "(%rsi), %rdx\n\t" "xorl %ebp, %ebp\n\t"
#define OWL_X(j, lo, hi) OWL_STEP("8*" #j "(%rsi)", OWL_C##lo, OWL_C##hi)
#define OWL_X_TOP(lo, top) OWL_STEP_TOP("56(%rsi)", OWL_C##lo, OWL_C##top, "%rbp")
#define OWL_RETIRE(p, q) "movq " OWL_C##p ", 8*" #p "(%rdi)\n\t" "movq " OWL_C##q ", 8*" #q "(%rdi)\n\t"

// Word k (1..14) of the square from the cross word in reg: doubled through CF, the half of
// a square in sq added through OF.
#define OWL_DOUBLE(reg, sq) "adcxq " reg ", " reg "\n\t" "adoxq " sq ", " reg "\n\t"
#define OWL_SQUARE(i) "movq 8*" #i "(%rsi), %rdx\n\t" "mulxq %rdx, %rax, %rbx\n\t"
#define OWL_DOUBLE_LOW(k, reg, sq) "movq 8*" #k "(%rdi), " reg "\n\t" OWL_DOUBLE(reg, sq)
#define OWL_DOUBLE_HIGH(k, sq) \
  "movq 8*" #k "(%rdi), %rcx\n\t" OWL_DOUBLE("%rcx", sq) "movq %rcx, 8*" #k "(%rdi)\n\t"

// A reduction row over the window w0..w7 of the lower half, rdx = u = w0 * minv: w += m u,
// which clears w0; the row's top word takes w0's register. rsi = m, rdi = 0.
#define OWL_REDC_ROW(w0, w1, w2, w3, w4, w5, w6, w7)                                   \
  "xorl %edi, %edi\n\t"                                                                \
  OWL_STEP("0(%rsi)", w0, w1) OWL_STEP("8(%rsi)", w1, w2) OWL_STEP("16(%rsi)", w2, w3) \
  OWL_STEP("24(%rsi)", w3, w4) OWL_STEP("32(%rsi)", w4, w5) OWL_STEP("40(%rsi)", w5, w6) \
  OWL_STEP("48(%rsi)", w6, w7) OWL_STEP_TOP("56(%rsi)", w7, w0, "%rdi")
// The next u, from the window's next word. imul writes the flags, so it follows the row's
// chains; the processor starts it as soon as the word is final all the same.
#define OWL_NEXT_U(w1) "movq " w1 ", %rdx\n\t" "imulq %rcx, %rdx\n\t"

// Stack frame after the six pushes: 0 r, 8 m, 16 minv, 24 t, 32 squarings left.
__asm__(
    ".pushsection .text\n\t"
    ".p2align 5\n\t"
    ".globl owl_mont_sqr8_adx\n\t"
    ".hidden owl_mont_sqr8_adx\n\t"
    ".type owl_mont_sqr8_adx, @function\n"
    "owl_mont_sqr8_adx:\n\t"
    ".cfi_startproc\n\t"
    "endbr64\n\t"
    "pushq %rbx\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %rbx, 0\n\t"
    "pushq %rbp\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %rbp, 0\n\t"
    "pushq %r12\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r12, 0\n\t"
    "pushq %r13\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r13, 0\n\t"
    "pushq %r14\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r14, 0\n\t"
    "pushq %r15\n\t"
    ".cfi_adjust_cfa_offset 8\n\t"
    ".cfi_rel_offset %r15, 0\n\t"
    "subq $40, %rsp\n\t"
    ".cfi_adjust_cfa_offset 40\n\t"
    "movq %rdi, 0(%rsp)\n\t"
    "movq %rdx, 8(%rsp)\n\t"
    "movq %rcx, 16(%rsp)\n\t"
    "movq %r8, 24(%rsp)\n\t"
    "movq %r9, 32(%rsp)\n\t"
    "movq %r8, %rdi\n\t"
    "movq 0(%rsi), %r8\n\t"
    "movq 8(%rsi), %r9\n\t"
    "movq 16(%rsi), %r10\n\t"
    "movq 24(%rsi), %r11\n\t"
    "movq 32(%rsi), %r12\n\t"
    "movq 40(%rsi), %r13\n\t"
    "movq 48(%rsi), %r14\n\t"
    "movq 56(%rsi), %r15\n\t"
    "1:\n\t"  // rsi = a, rdi = t, a in r8..r15
    // Row 0, a[0] times a[1..8) into words 1..8, in one carry chain; the high half of
    // a[0] * a[j] takes a[j]'s register.
    "movq %r8, %rdx\n\t"
    "mulxq %r9, %rcx, %r9\n\t"
    "mulxq %r10, %rax, %r10\n\t"
    "addq %rax, %r9\n\t"
    "mulxq %r11, %rax, %r11\n\t"
    "adcq %rax, %r10\n\t"
    "mulxq %r12, %rax, %r12\n\t"
    "adcq %rax, %r11\n\t"
    "mulxq %r13, %rax, %r13\n\t"
    "adcq %rax, %r12\n\t"
    "mulxq %r14, %rax, %r14\n\t"
    "adcq %rax, %r13\n\t"
    "mulxq %r15, %rax, %r15\n\t"
    "adcq %rax, %r14\n\t"
    "adcq $0, %r15\n\t"
    OWL_RETIRE(1, 2)
    OWL_ROW_START(1) OWL_X(2, 3, 4) OWL_X(3, 4, 5) OWL_X(4, 5, 6) OWL_X(5, 6, 7) OWL_X(6, 7, 8)
    OWL_X_TOP(8, 9) OWL_RETIRE(3, 4)
    OWL_ROW_START(2) OWL_X(3, 5, 6) OWL_X(4, 6, 7) OWL_X(5, 7, 8) OWL_X(6, 8, 9)
    OWL_X_TOP(9, 10) OWL_RETIRE(5, 6)
    OWL_ROW_START(3) OWL_X(4, 7, 8) OWL_X(5, 8, 9) OWL_X(6, 9, 10) OWL_X_TOP(10, 11)
    OWL_RETIRE(7, 8)
    OWL_ROW_START(4) OWL_X(5, 9, 10) OWL_X(6, 10, 11) OWL_X_TOP(11, 12) OWL_RETIRE(9, 10)
    OWL_ROW_START(5) OWL_X(6, 11, 12) OWL_X_TOP(12, 13) OWL_RETIRE(11, 12)
    OWL_ROW_START(6) OWL_X_TOP(13, 14) OWL_RETIRE(13, 14)
    // The square: twice the cross words plus the squares a[i]^2; words 0..7 into r8..r15,
    // words 8..15 to t.
    "movq 0(%rsi), %rdx\n\t"
    "mulxq %rdx, %r8, %rbx\n\t"
    "xorl %ebp, %ebp\n\t"
    OWL_DOUBLE_LOW(1, "%r9", "%rbx")
    OWL_SQUARE(1) OWL_DOUBLE_LOW(2, "%r10", "%rax") OWL_DOUBLE_LOW(3, "%r11", "%rbx")
    OWL_SQUARE(2) OWL_DOUBLE_LOW(4, "%r12", "%rax") OWL_DOUBLE_LOW(5, "%r13", "%rbx")
    OWL_SQUARE(3) OWL_DOUBLE_LOW(6, "%r14", "%rax") OWL_DOUBLE_LOW(7, "%r15", "%rbx")
    OWL_SQUARE(4) OWL_DOUBLE_HIGH(8, "%rax") OWL_DOUBLE_HIGH(9, "%rbx")
    OWL_SQUARE(5) OWL_DOUBLE_HIGH(10, "%rax") OWL_DOUBLE_HIGH(11, "%rbx")
    OWL_SQUARE(6) OWL_DOUBLE_HIGH(12, "%rax") OWL_DOUBLE_HIGH(13, "%rbx")
    OWL_SQUARE(7) OWL_DOUBLE_HIGH(14, "%rax")
    "adcxq %rbp, %rbx\n\t"  // word 15: no cross word, the carries and the top half of a[7]^2
    "adoxq %rbp, %rbx\n\t"
    "movq %rbx, 120(%rdi)\n\t"
    // The reduction of the lower half: rsi = m, rcx = minv.
    "movq 8(%rsp), %rsi\n\t"
    "movq 16(%rsp), %rcx\n\t"
    "movq %r8, %rdx\n\t"
    "imulq %rcx, %rdx\n\t"
    OWL_REDC_ROW("%r8", "%r9", "%r10", "%r11", "%r12", "%r13", "%r14", "%r15") OWL_NEXT_U("%r9")
    OWL_REDC_ROW("%r9", "%r10", "%r11", "%r12", "%r13", "%r14", "%r15", "%r8") OWL_NEXT_U("%r10")
    OWL_REDC_ROW("%r10", "%r11", "%r12", "%r13", "%r14", "%r15", "%r8", "%r9") OWL_NEXT_U("%r11")
    OWL_REDC_ROW("%r11", "%r12", "%r13", "%r14", "%r15", "%r8", "%r9", "%r10") OWL_NEXT_U("%r12")
    OWL_REDC_ROW("%r12", "%r13", "%r14", "%r15", "%r8", "%r9", "%r10", "%r11") OWL_NEXT_U("%r13")
    OWL_REDC_ROW("%r13", "%r14", "%r15", "%r8", "%r9", "%r10", "%r11", "%r12") OWL_NEXT_U("%r14")
    OWL_REDC_ROW("%r14", "%r15", "%r8", "%r9", "%r10", "%r11", "%r12", "%r13") OWL_NEXT_U("%r15")
    OWL_REDC_ROW("%r15", "%r8", "%r9", "%r10", "%r11", "%r12", "%r13", "%r14")
    // Q in r8..r15. s = Q + t[8..16) < 2m in nine words (rbx the top), kept in t[0..8);
    // then s - m, and s taken back by cmov where that borrows (s < m).
    "movq 24(%rsp), %rdi\n\t"
    "movq 0(%rsp), %rax\n\t"
    "xorl %ebx, %ebx\n\t"
    "addq 64(%rdi), %r8\n\t"
    "movq %r8, 0(%rdi)\n\t"
    "adcq 72(%rdi), %r9\n\t"
    "movq %r9, 8(%rdi)\n\t"
    "adcq 80(%rdi), %r10\n\t"
    "movq %r10, 16(%rdi)\n\t"
    "adcq 88(%rdi), %r11\n\t"
    "movq %r11, 24(%rdi)\n\t"
    "adcq 96(%rdi), %r12\n\t"
    "movq %r12, 32(%rdi)\n\t"
    "adcq 104(%rdi), %r13\n\t"
    "movq %r13, 40(%rdi)\n\t"
    "adcq 112(%rdi), %r14\n\t"
    "movq %r14, 48(%rdi)\n\t"
    "adcq 120(%rdi), %r15\n\t"
    "movq %r15, 56(%rdi)\n\t"
    "adcq $0, %rbx\n\t"
    "subq 0(%rsi), %r8\n\t"
    "sbbq 8(%rsi), %r9\n\t"
    "sbbq 16(%rsi), %r10\n\t"
    "sbbq 24(%rsi), %r11\n\t"
    "sbbq 32(%rsi), %r12\n\t"
    "sbbq 40(%rsi), %r13\n\t"
    "sbbq 48(%rsi), %r14\n\t"
    "sbbq 56(%rsi), %r15\n\t"
    "sbbq $0, %rbx\n\t"
    "cmovcq 0(%rdi), %r8\n\t"
    "cmovcq 8(%rdi), %r9\n\t"
    "cmovcq 16(%rdi), %r10\n\t"
    "cmovcq 24(%rdi), %r11\n\t"
    "cmovcq 32(%rdi), %r12\n\t"
    "cmovcq 40(%rdi), %r13\n\t"
    "cmovcq 48(%rdi), %r14\n\t"
    "cmovcq 56(%rdi), %r15\n\t"
    "movq %r8, 0(%rax)\n\t"
    "movq %r9, 8(%rax)\n\t"
    "movq %r10, 16(%rax)\n\t"
    "movq %r11, 24(%rax)\n\t"
    "movq %r12, 32(%rax)\n\t"
    "movq %r13, 40(%rax)\n\t"
    "movq %r14, 48(%rax)\n\t"
    "movq %r15, 56(%rax)\n\t"
    // The next squaring takes the result from r8..r15 and r.
    "decq 32(%rsp)\n\t"
    "jz 2f\n\t"
    "movq 0(%rsp), %rsi\n\t"
    "movq 24(%rsp), %rdi\n\t"
    "jmp 1b\n"
    "2:\n\t"
    "addq $40, %rsp\n\t"
    ".cfi_adjust_cfa_offset -40\n\t"
    "popq %r15\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r15\n\t"
    "popq %r14\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r14\n\t"
    "popq %r13\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r13\n\t"
    "popq %r12\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %r12\n\t"
    "popq %rbp\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %rbp\n\t"
    "popq %rbx\n\t"
    ".cfi_adjust_cfa_offset -8\n\t"
    ".cfi_restore %rbx\n\t"
    "ret\n\t"
    ".cfi_endproc\n\t"
    ".size owl_mont_sqr8_adx, .-owl_mont_sqr8_adx\n\t"
    ".popsection\n");

#undef OWL_NEXT_U
#undef OWL_REDC_ROW
#undef OWL_DOUBLE_HIGH
#undef OWL_DOUBLE_LOW
#undef OWL_SQUARE
#undef OWL_DOUBLE
#undef OWL_RETIRE
#undef OWL_X_TOP
#undef OWL_X
#undef OWL_ROW_START
#undef OWL_STEP_TOP
#undef OWL_STEP

#endif
