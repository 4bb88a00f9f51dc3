// The 8-word Montgomery squaring by product scanning (Comba order) with the reduction
// interleaved column by column. Column k of a * a + u * m (u the reduction multiplier,
// found word by word) sums the cross products a_i * a_j (i < j, i + j = k) doubled, the
// square a_(k/2)^2 for even k, and u_j * m_(k-j) for the words of u already found, plus
// the two words carried out of column k - 1. Below column 8 the low word of that sum
// gives u_k = low * minv, whose product u_k * m_0 clears the low word; from column 8 on
// the low word is a word of the result. The sum sits in three registers; nothing but u
// (t[0..8)) and the unreduced result (t[8..16)) goes to memory, and both live in the
// caller's scratch, which the caller wipes.
#include "crypto/mont_sqr8_scan_x86.h"

#if defined(__x86_64__) && defined(__GNUC__)

namespace owl::bnw::detail {

// The column sum: even columns in r10, r11, r12, odd ones in r10, r13, r14, so that the
// two words carried into a column are the last two of the one before. r8:r9 take the
// products, rdx the multiplier.
#define OWL_R0_E "r10"
#define OWL_R1_E "r11"
#define OWL_R2_E "r12"
#define OWL_R0_O "r10"
#define OWL_R1_O "r13"
#define OWL_R2_O "r14"
#define OWL_R0(P) OWL_R0_##P
#define OWL_R1(P) OWL_R1_##P
#define OWL_R2(P) OWL_R2_##P
// The sum += r9:r8.
#define OWL_ACC(P)                   \
  "add %%r8, %%" OWL_R0(P) "\n\t"    \
  "adc %%r9, %%" OWL_R1(P) "\n\t"    \
  "adc $0, %%" OWL_R2(P) "\n\t"
// The sum = x * y, the first product of a column.
#define OWL_SET(x, y, P)                                     \
  "xor %%" OWL_R2(P) "d, %%" OWL_R2(P) "d\n\t"               \
  "mov " x ", %%rdx\n\t"                                     \
  "mulx " y ", %%" OWL_R0(P) ", %%" OWL_R1(P) "\n\t"
// The sum += x * y.
#define OWL_ADD(x, y, P)          \
  "mov " x ", %%rdx\n\t"          \
  "mulx " y ", %%r8, %%r9\n\t"    \
  OWL_ACC(P)
#define OWL_A(i) "8*" #i "(%[a])"
#define OWL_M(i) "8*" #i "(%[m])"
#define OWL_T(i) "8*" #i "(%[t])"
// a_i * a_j, a_i^2 and u_j * m_l.
#define OWL_AA_SET(i, j, P) OWL_SET(OWL_A(i), OWL_A(j), P)
#define OWL_AA(i, j, P) OWL_ADD(OWL_A(i), OWL_A(j), P)
#define OWL_SQ_SET(i, P) OWL_SET(OWL_A(i), "%%rdx", P)
#define OWL_SQ(i, P) OWL_ADD(OWL_A(i), "%%rdx", P)
#define OWL_UM(j, l, P) OWL_ADD(OWL_T(j), OWL_M(l), P)
// Doubles the sum, which holds the cross products only (below 2^131, so no bit is lost).
#define OWL_DOUBLE(P)                              \
  "add %%" OWL_R0(P) ", %%" OWL_R0(P) "\n\t"       \
  "adc %%" OWL_R1(P) ", %%" OWL_R1(P) "\n\t"       \
  "adc %%" OWL_R2(P) ", %%" OWL_R2(P) "\n\t"
// The sum of column P += the two words carried out of column Q.
#define OWL_CARRY_IN(P, Q)                         \
  "add %%" OWL_R1(Q) ", %%" OWL_R0(P) "\n\t"       \
  "adc %%" OWL_R2(Q) ", %%" OWL_R1(P) "\n\t"       \
  "adc $0, %%" OWL_R2(P) "\n\t"
// u_k = low word * minv, kept in t[k]; the sum += u_k * m_0. The low word of that sum is
// zero by the choice of u_k, so its carry is set exactly when the low word was not zero,
// which is what neg leaves in CF.
#define OWL_U_WORD(k, P)                         \
  "mov %%" OWL_R0(P) ", %%rdx\n\t"               \
  "imul %[minv], %%rdx\n\t"                      \
  "mov %%rdx, " OWL_T(k) "\n\t"                  \
  "mulx " OWL_M(0) ", %%r8, %%r9\n\t"            \
  "neg %%" OWL_R0(P) "\n\t"                      \
  "adc %%r9, %%" OWL_R1(P) "\n\t"                \
  "adc $0, %%" OWL_R2(P) "\n\t"
// Result word k - 8 (unreduced) to t[k].
#define OWL_OUT_WORD(k, P) "mov %%" OWL_R0(P) ", " OWL_T(k) "\n\t"
// The final subtraction, word i: reg = t[8 + i] - m_i - borrow, and the choice of the
// unreduced word t[8 + i] under the condition left in ZF.
#define OWL_X(i) "64+8*" #i "(%[t])"
#define OWL_SUB(op, i, reg) "mov " OWL_X(i) ", %%" reg "\n\t" op " " OWL_M(i) ", %%" reg "\n\t"
#define OWL_KEEP(i, reg) "cmovnz " OWL_X(i) ", %%" reg "\n\t"
#define OWL_STORE(i, reg) "mov %%" reg ", 8*" #i "(%[r])\n\t"

void mont_sqr8_scan(Word* r, const Word* a, const Word* m, Word minv, Word* t) noexcept {
  Word top;  // the bit above the eight words of the unreduced result
  __asm__ volatile(
      /* column  0 */ OWL_SQ_SET(0, E) OWL_U_WORD(0, E)
      /* column  1 */ OWL_AA_SET(0, 1, O) OWL_DOUBLE(O) OWL_CARRY_IN(O, E) OWL_UM(0, 1, O)
                       OWL_U_WORD(1, O)
      /* column  2 */ OWL_AA_SET(0, 2, E) OWL_DOUBLE(E) OWL_SQ(1, E) OWL_UM(0, 2, E)
                       OWL_CARRY_IN(E, O) OWL_UM(1, 1, E) OWL_U_WORD(2, E)
      /* column  3 */ OWL_AA_SET(0, 3, O) OWL_AA(1, 2, O) OWL_DOUBLE(O) OWL_UM(0, 3, O)
                       OWL_UM(1, 2, O) OWL_CARRY_IN(O, E) OWL_UM(2, 1, O) OWL_U_WORD(3, O)
      /* column  4 */ OWL_AA_SET(0, 4, E) OWL_AA(1, 3, E) OWL_DOUBLE(E) OWL_SQ(2, E) OWL_UM(0, 4, E)
                       OWL_UM(1, 3, E) OWL_UM(2, 2, E) OWL_CARRY_IN(E, O) OWL_UM(3, 1, E)
                       OWL_U_WORD(4, E)
      /* column  5 */ OWL_AA_SET(0, 5, O) OWL_AA(1, 4, O) OWL_AA(2, 3, O) OWL_DOUBLE(O)
                       OWL_UM(0, 5, O) OWL_UM(1, 4, O) OWL_UM(2, 3, O) OWL_UM(3, 2, O)
                       OWL_CARRY_IN(O, E) OWL_UM(4, 1, O) OWL_U_WORD(5, O)
      /* column  6 */ OWL_AA_SET(0, 6, E) OWL_AA(1, 5, E) OWL_AA(2, 4, E) OWL_DOUBLE(E) OWL_SQ(3, E)
                       OWL_UM(0, 6, E) OWL_UM(1, 5, E) OWL_UM(2, 4, E) OWL_UM(3, 3, E)
                       OWL_UM(4, 2, E) OWL_CARRY_IN(E, O) OWL_UM(5, 1, E) OWL_U_WORD(6, E)
      /* column  7 */ OWL_AA_SET(0, 7, O) OWL_AA(1, 6, O) OWL_AA(2, 5, O) OWL_AA(3, 4, O)
                       OWL_DOUBLE(O) OWL_UM(0, 7, O) OWL_UM(1, 6, O) OWL_UM(2, 5, O) OWL_UM(3, 4, O)
                       OWL_UM(4, 3, O) OWL_UM(5, 2, O) OWL_CARRY_IN(O, E) OWL_UM(6, 1, O)
                       OWL_U_WORD(7, O)
      /* column  8 */ OWL_AA_SET(1, 7, E) OWL_AA(2, 6, E) OWL_AA(3, 5, E) OWL_DOUBLE(E) OWL_SQ(4, E)
                       OWL_UM(1, 7, E) OWL_UM(2, 6, E) OWL_UM(3, 5, E) OWL_UM(4, 4, E)
                       OWL_UM(5, 3, E) OWL_UM(6, 2, E) OWL_CARRY_IN(E, O) OWL_UM(7, 1, E)
                       OWL_OUT_WORD(8, E)
      /* column  9 */ OWL_AA_SET(2, 7, O) OWL_AA(3, 6, O) OWL_AA(4, 5, O) OWL_DOUBLE(O)
                       OWL_UM(2, 7, O) OWL_UM(3, 6, O) OWL_UM(4, 5, O) OWL_UM(5, 4, O)
                       OWL_UM(6, 3, O) OWL_CARRY_IN(O, E) OWL_UM(7, 2, O) OWL_OUT_WORD(9, O)
      /* column 10 */ OWL_AA_SET(3, 7, E) OWL_AA(4, 6, E) OWL_DOUBLE(E) OWL_SQ(5, E) OWL_UM(3, 7, E)
                       OWL_UM(4, 6, E) OWL_UM(5, 5, E) OWL_UM(6, 4, E) OWL_CARRY_IN(E, O)
                       OWL_UM(7, 3, E) OWL_OUT_WORD(10, E)
      /* column 11 */ OWL_AA_SET(4, 7, O) OWL_AA(5, 6, O) OWL_DOUBLE(O) OWL_UM(4, 7, O)
                       OWL_UM(5, 6, O) OWL_UM(6, 5, O) OWL_CARRY_IN(O, E) OWL_UM(7, 4, O)
                       OWL_OUT_WORD(11, O)
      /* column 12 */ OWL_AA_SET(5, 7, E) OWL_DOUBLE(E) OWL_SQ(6, E) OWL_UM(5, 7, E) OWL_UM(6, 6, E)
                       OWL_CARRY_IN(E, O) OWL_UM(7, 5, E) OWL_OUT_WORD(12, E)
      /* column 13 */ OWL_AA_SET(6, 7, O) OWL_DOUBLE(O) OWL_UM(6, 7, O) OWL_CARRY_IN(O, E)
                       OWL_UM(7, 6, O) OWL_OUT_WORD(13, O)
      /* column 14 */ OWL_SQ_SET(7, E) OWL_CARRY_IN(E, O) OWL_UM(7, 7, E) OWL_OUT_WORD(14, E)
      /* carried out of column 14 */ "mov %%" OWL_R1(E) ", " OWL_T(15) "\n\t"
                                     "mov %%" OWL_R2(E) ", %[top]\n\t"
      : [top] "=&r"(top)
      : [a] "r"(a), [m] "r"(m), [t] "r"(t), [minv] "r"(minv)
      : "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
  // The unreduced result x + top * 2^512 is below 2m. d = x - m; the result is x when
  // top - borrow is -1 (x < m and no top bit), else d (when top is set, x < m and the
  // borrow cancels it). The moves read every word either way.
  __asm__ volatile(
      OWL_SUB("sub", 0, "r8") OWL_SUB("sbb", 1, "r9") OWL_SUB("sbb", 2, "r10")
      OWL_SUB("sbb", 3, "r11") OWL_SUB("sbb", 4, "r12") OWL_SUB("sbb", 5, "r13")
      OWL_SUB("sbb", 6, "r14") OWL_SUB("sbb", 7, "r15")
      "sbb $0, %[top]\n\t"
      OWL_KEEP(0, "r8") OWL_KEEP(1, "r9") OWL_KEEP(2, "r10") OWL_KEEP(3, "r11")
      OWL_KEEP(4, "r12") OWL_KEEP(5, "r13") OWL_KEEP(6, "r14") OWL_KEEP(7, "r15")
      OWL_STORE(0, "r8") OWL_STORE(1, "r9") OWL_STORE(2, "r10") OWL_STORE(3, "r11")
      OWL_STORE(4, "r12") OWL_STORE(5, "r13") OWL_STORE(6, "r14") OWL_STORE(7, "r15")
      : [top] "+r"(top)
      : [r] "r"(r), [m] "r"(m), [t] "r"(t)
      : "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

#undef OWL_STORE
#undef OWL_KEEP
#undef OWL_SUB
#undef OWL_X
#undef OWL_OUT_WORD
#undef OWL_U_WORD
#undef OWL_CARRY_IN
#undef OWL_DOUBLE
#undef OWL_UM
#undef OWL_SQ
#undef OWL_SQ_SET
#undef OWL_AA
#undef OWL_AA_SET
#undef OWL_T
#undef OWL_M
#undef OWL_A
#undef OWL_ADD
#undef OWL_SET
#undef OWL_ACC
#undef OWL_R2
#undef OWL_R1
#undef OWL_R0
#undef OWL_R2_O
#undef OWL_R1_O
#undef OWL_R0_O
#undef OWL_R2_E
#undef OWL_R1_E
#undef OWL_R0_E

}  // namespace owl::bnw::detail

#endif
