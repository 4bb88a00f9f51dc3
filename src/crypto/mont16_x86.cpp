// Montgomery multiplication and squaring of 16 words (1024 bits) for x86-64 with BMI2
// and ADX, in assembly so that all fifteen registers serve the arithmetic.
//
// The product a * b + m * u (u = the Montgomery multipliers, one per word of b) is made
// in four blocks of 8 x 8 words: a_lo * b_lo + m_lo * u_lo, a_hi * b_lo + m_hi * u_lo,
// a_lo * b_hi + m_lo * u_hi, a_hi * b_hi + m_hi * u_hi, where x_lo and x_hi are the low
// and high 8 words. Within a block, a row adds 8 words times one word to a moving window
// of 8 registers (w0..w7) with a 9th (c) taking its high word and a 10th (x) the carry
// above; each row first adds a * b_i, then m * u_i, after which w0 is either zero (in
// the low blocks, u_i was chosen for it) or a column the block leaves behind in t. The
// window then moves up one word: the ten registers rotate by one per row, so the row
// lines below name them in rotated order. Between blocks only 8 words of the window go
// through memory, to t; t[0..15] keeps the u_i for the high blocks.
//
// A square makes its product a * a in t first (the cross products a_i * a_j, i < j, by
// the same moving window, then doubled with the squares a_i^2 added), then reduces it in
// the same four blocks, the rows adding m * u_i and the product's words as the window
// reaches them.
//
// Carries: each row is two chains, the low words of the products through CF (adcx) and
// the high words through OF (adox). Every row starts with an xor that clears both flags,
// so its chains wait only for the window words they add to, not for the flags of the row
// before: consecutive rows overlap, one word apart. The window with c and x stays below
// 2^578 (its value is bounded by the partial sums, below 4 * 2^512 times 2^64), so x
// takes every carry out of c and never overflows itself.
//
// CT: no branch and no address depends on the operands; the final subtraction of m is
// made and the result chosen by a mask. Values derived from the operands stay in
// registers or in the caller's t.
#include "crypto/mont16_x86.h"

#if defined(__x86_64__) && defined(__GNUC__)

// Stack frame (after the six saved registers): the pointers and the constant, none secret.
__asm__(R"(
  .pushsection .text
  .set OWL16_A, 0
  .set OWL16_B, 8
  .set OWL16_M, 16
  .set OWL16_MINV, 24
  .set OWL16_R, 32
  .set OWL16_COUNT, 40

  # w0..w7, c += rdx * (8 words at off(%rsi)); the carries are left in CF (into c) and
  # OF (above c). rax is free here.
  .macro OWL16_MULROW off, w0, w1, w2, w3, w4, w5, w6, w7, c
  xor %eax, %eax
  mulx \off+0(%rsi), %rax, %rbx
  adcx %rax, \w0
  adox %rbx, \w1
  mulx \off+8(%rsi), %rax, %rbx
  adcx %rax, \w1
  adox %rbx, \w2
  mulx \off+16(%rsi), %rax, %rbx
  adcx %rax, \w2
  adox %rbx, \w3
  mulx \off+24(%rsi), %rax, %rbx
  adcx %rax, \w3
  adox %rbx, \w4
  mulx \off+32(%rsi), %rax, %rbx
  adcx %rax, \w4
  adox %rbx, \w5
  mulx \off+40(%rsi), %rax, %rbx
  adcx %rax, \w5
  adox %rbx, \w6
  mulx \off+48(%rsi), %rax, %rbx
  adcx %rax, \w6
  adox %rbx, \w7
  mulx \off+56(%rsi), %rax, %rbx
  adcx %rax, \w7
  adox %rbx, \c
  .endm

  # A row of a product; x is zero on entry and takes the carries above c. top is added
  # to c (x itself when there is nothing to add).
  .macro OWL16_ROWA off, w0, w1, w2, w3, w4, w5, w6, w7, c, x, top
  OWL16_MULROW \off, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c
  adcx \top, \c
  adox \x, \x
  adc $0, \x
  .endm

  # A row of the reduction, rdx = u. Without `spill` w0 ends at zero; with it, w0 is
  # stored there and cleared. Either way w0 then serves as the zero for the carries.
  .macro OWL16_ROWB off, w0, w1, w2, w3, w4, w5, w6, w7, c, x, top, spill
  OWL16_MULROW \off, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c
  .ifnb \spill
  mov \w0, \spill
  mov $0, \w0
  .endif
  adcx \top, \c
  adox \w0, \x
  adcx \w0, \x
  .endm

  # rdx = u_i = w0 * minv, kept in t[i] (imul changes CF and OF; the row clears them).
  .macro OWL16_NEWU w0, i
  mov \w0, %rdx
  imul OWL16_MINV(%rsp), %rdx
  mov %rdx, 8*\i(%rdi)
  .endm

  # One row of a Montgomery product: a * b_i, then m * u_i. In the low half (half = 0)
  # u_i is made from w0 and kept in t[i]; in the high half (half = 64) it is read back
  # and w0 leaves for t[i + 8]. top is what the product row adds to c.
  .macro OWL16_MROW i, half, w0, w1, w2, w3, w4, w5, w6, w7, c, x, top
  mov OWL16_A(%rsp), %rsi
  mov OWL16_B(%rsp), %rdx
  mov 8*\i(%rdx), %rdx
  OWL16_ROWA \half, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c, \x, \top
  mov OWL16_M(%rsp), %rsi
  .if \half
  mov 8*\i(%rdi), %rdx
  OWL16_ROWB \half, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c, \x, \w0, 8*(\i+8)(%rdi)
  .else
  OWL16_NEWU \w0, \i
  OWL16_ROWB \half, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c, \x, \w0
  .endif
  .endm

  # One row of the reduction of a square: m * u_i, adding the product's word that enters
  # the window at c. The halves as in OWL16_MROW.
  .macro OWL16_RROW i, half, w0, w1, w2, w3, w4, w5, w6, w7, c, x
  .if \half
  mov 8*\i(%rdi), %rdx
  OWL16_ROWB \half, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c, \x, 8*(\i+16)(%rdi), 8*(\i+8)(%rdi)
  .else
  OWL16_NEWU \w0, \i
  OWL16_ROWB \half, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c, \x, 8*(\i+8)(%rdi)
  .endif
  .endm

  # From the second to the third block: columns 16..23 of the window to t[16..23] (where
  # the third block's rows add them at c), column 24 to t[0] (u_0 is no longer needed;
  # added back before the fourth block), and columns 8..15 back from t[8..15].
  .macro OWL16_SWAP w0, w1, w2, w3, w4, w5, w6, w7, c, x
  OWL16_STORE8 128, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7
  mov \c, (%rdi)
  OWL16_LOAD8 64, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7
  mov $0, \c
  .endm

  .macro OWL16_STORE8 off, w0, w1, w2, w3, w4, w5, w6, w7
  mov \w0, \off+0(%rdi)
  mov \w1, \off+8(%rdi)
  mov \w2, \off+16(%rdi)
  mov \w3, \off+24(%rdi)
  mov \w4, \off+32(%rdi)
  mov \w5, \off+40(%rdi)
  mov \w6, \off+48(%rdi)
  mov \w7, \off+56(%rdi)
  .endm

  .macro OWL16_LOAD8 off, w0, w1, w2, w3, w4, w5, w6, w7
  mov \off+0(%rdi), \w0
  mov \off+8(%rdi), \w1
  mov \off+16(%rdi), \w2
  mov \off+24(%rdi), \w3
  mov \off+32(%rdi), \w4
  mov \off+40(%rdi), \w5
  mov \off+48(%rdi), \w6
  mov \off+56(%rdi), \w7
  .endm

  # A row of cross products a_i * a_j for j = i + 1 up to the end of its half: the
  # window starts at column i + 1 (first half) or i + 9 (second half), so the row starts
  # at w_o, o = i or i - 8, with a_j at abase + 8 * (offset in the window). Column `col`
  # is then final and leaves for t; x is zero.
  .macro OWL16_TROW i, o, abase, col, w0, w1, w2, w3, w4, w5, w6, w7, c, x
  mov 8*\i(%rsi), %rdx
  xor %eax, %eax
  .if \o <= 0
  mulx \abase+0(%rsi), %rax, %rbx
  adcx %rax, \w0
  adox %rbx, \w1
  .endif
  .if \o <= 1
  mulx \abase+8(%rsi), %rax, %rbx
  adcx %rax, \w1
  adox %rbx, \w2
  .endif
  .if \o <= 2
  mulx \abase+16(%rsi), %rax, %rbx
  adcx %rax, \w2
  adox %rbx, \w3
  .endif
  .if \o <= 3
  mulx \abase+24(%rsi), %rax, %rbx
  adcx %rax, \w3
  adox %rbx, \w4
  .endif
  .if \o <= 4
  mulx \abase+32(%rsi), %rax, %rbx
  adcx %rax, \w4
  adox %rbx, \w5
  .endif
  .if \o <= 5
  mulx \abase+40(%rsi), %rax, %rbx
  adcx %rax, \w5
  adox %rbx, \w6
  .endif
  mulx \abase+48(%rsi), %rax, %rbx
  adcx %rax, \w6
  adox %rbx, \w7
  adcx \x, \w7
  adox \x, \c
  adcx \x, \c
  mov \w0, 8*\col(%rdi)
  mov $0, \w0
  .endm

  # a_i * a_8..15 (columns i + 8 to i + 16); column i + 8 then leaves for t.
  .macro OWL16_LHROW i, w0, w1, w2, w3, w4, w5, w6, w7, c, x
  mov 8*\i(%rsi), %rdx
  OWL16_ROWA 64, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7, \c, \x, \x
  mov \w0, 8*(\i+8)(%rdi)
  mov $0, \w0
  .endm

  # t = 2 * t + the squares a_k^2 at t[2k], t[2k + 1]: the doubling through CF, the
  # squares through OF. Neither carries out of t[31], as a * a < 2^2048.
  .macro OWL16_DOUBLE
  xor %eax, %eax
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
  mov 8*\k(%rsi), %rdx
  mulx %rdx, %rax, %rbx
  mov 16*\k(%rdi), %rcx
  mov 16*\k+8(%rdi), %rbp
  adcx %rcx, %rcx
  adcx %rbp, %rbp
  adox %rax, %rcx
  adox %rbx, %rbp
  mov %rcx, 16*\k(%rdi)
  mov %rbp, 16*\k+8(%rdi)
  .endr
  .endm

  # The result is t[16..23], w0..w7 and c (0 or 1), below 2m. The difference with m
  # goes to t[0..7] and w0..w7 (the window first to t[24..31]); c - borrow is all ones
  # exactly when the result is below m (c = 1 always borrows), and then masks the
  # result back in place of the difference.
  .macro OWL16_FINISH w0, w1, w2, w3, w4, w5, w6, w7, c, x
  OWL16_STORE8 192, \w0, \w1, \w2, \w3, \w4, \w5, \w6, \w7
  mov 128(%rdi), %rax
  sub 0(%rsi), %rax
  mov %rax, 0(%rdi)
  .irp k, 1, 2, 3, 4, 5, 6, 7
  mov 8*(16+\k)(%rdi), %rax
  sbb 8*\k(%rsi), %rax
  mov %rax, 8*\k(%rdi)
  .endr
  sbb 64(%rsi), \w0
  sbb 72(%rsi), \w1
  sbb 80(%rsi), \w2
  sbb 88(%rsi), \w3
  sbb 96(%rsi), \w4
  sbb 104(%rsi), \w5
  sbb 112(%rsi), \w6
  sbb 120(%rsi), \w7
  sbb $0, \c
  mov OWL16_R(%rsp), %rdx
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7
  mov 8*\k(%rdi), %rax
  mov 8*(16+\k)(%rdi), %rbx
  xor %rax, %rbx
  and \c, %rbx
  xor %rax, %rbx
  mov %rbx, 8*\k(%rdx)
  .endr
  OWL16_PICK 0, \w0, \c
  OWL16_PICK 1, \w1, \c
  OWL16_PICK 2, \w2, \c
  OWL16_PICK 3, \w3, \c
  OWL16_PICK 4, \w4, \c
  OWL16_PICK 5, \w5, \c
  OWL16_PICK 6, \w6, \c
  OWL16_PICK 7, \w7, \c
  .endm

  # r[8 + k] = the difference d, or the result t[24 + k] where the mask is set.
  .macro OWL16_PICK k, d, mask
  mov 8*(24+\k)(%rdi), %rbx
  xor \d, %rbx
  and \mask, %rbx
  xor \d, %rbx
  mov %rbx, 8*(8+\k)(%rdx)
  .endm

  .macro OWL16_ENTER
  .cfi_startproc
  endbr64
  push %rbx
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbx, 0
  push %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  push %r12
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r12, 0
  push %r13
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r13, 0
  push %r14
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r14, 0
  push %r15
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %r15, 0
  sub $48, %rsp
  .cfi_adjust_cfa_offset 48
  mov %rdi, OWL16_R(%rsp)
  .endm

  .macro OWL16_ZERO
  xor %ecx, %ecx
  xor %ebp, %ebp
  xor %r8d, %r8d
  xor %r9d, %r9d
  xor %r10d, %r10d
  xor %r11d, %r11d
  xor %r12d, %r12d
  xor %r13d, %r13d
  xor %r14d, %r14d
  xor %r15d, %r15d
  .endm

  .macro OWL16_LEAVE
  add $48, %rsp
  .cfi_adjust_cfa_offset -48
  pop %r15
  .cfi_adjust_cfa_offset -8
  pop %r14
  .cfi_adjust_cfa_offset -8
  pop %r13
  .cfi_adjust_cfa_offset -8
  pop %r12
  .cfi_adjust_cfa_offset -8
  pop %rbp
  .cfi_adjust_cfa_offset -8
  pop %rbx
  .cfi_adjust_cfa_offset -8
  ret
  .cfi_endproc
  .endm

  # void owl_mont16_mul(r = rdi, a = rsi, b = rdx, m = rcx, minv = r8, t = r9)
  .globl owl_mont16_mul
  .hidden owl_mont16_mul
  .type owl_mont16_mul, @function
  .p2align 5
owl_mont16_mul:
  OWL16_ENTER
  mov %rsi, OWL16_A(%rsp)
  mov %rdx, OWL16_B(%rsp)
  mov %rcx, OWL16_M(%rsp)
  mov %r8, OWL16_MINV(%rsp)
  mov %r9, %rdi
  OWL16_ZERO
  # a_lo * b_lo + m_lo * u_lo
  OWL16_MROW 0, 0, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %r15
  OWL16_MROW 1, 0, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rcx
  OWL16_MROW 2, 0, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %rbp
  OWL16_MROW 3, 0, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r8
  OWL16_MROW 4, 0, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r9
  OWL16_MROW 5, 0, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r10
  OWL16_MROW 6, 0, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r11
  OWL16_MROW 7, 0, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r12
  # a_hi * b_lo + m_hi * u_lo
  OWL16_MROW 0, 64, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r13
  OWL16_MROW 1, 64, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r14
  OWL16_MROW 2, 64, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %r15
  OWL16_MROW 3, 64, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rcx
  OWL16_MROW 4, 64, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %rbp
  OWL16_MROW 5, 64, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r8
  OWL16_MROW 6, 64, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r9
  OWL16_MROW 7, 64, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r10
  OWL16_SWAP %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11
  # a_lo * b_hi + m_lo * u_hi
  OWL16_MROW 8, 0, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, 128(%rdi)
  OWL16_MROW 9, 0, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, 136(%rdi)
  OWL16_MROW 10, 0, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, 144(%rdi)
  OWL16_MROW 11, 0, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, 152(%rdi)
  OWL16_MROW 12, 0, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, 160(%rdi)
  OWL16_MROW 13, 0, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, 168(%rdi)
  OWL16_MROW 14, 0, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, 176(%rdi)
  OWL16_MROW 15, 0, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, 184(%rdi)
  add (%rdi), %r8
  # a_hi * b_hi + m_hi * u_hi
  OWL16_MROW 8, 64, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r9
  OWL16_MROW 9, 64, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r10
  OWL16_MROW 10, 64, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r11
  OWL16_MROW 11, 64, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r12
  OWL16_MROW 12, 64, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r13
  OWL16_MROW 13, 64, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r14
  OWL16_MROW 14, 64, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %r15
  OWL16_MROW 15, 64, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rcx
  OWL16_FINISH %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  OWL16_LEAVE
  .size owl_mont16_mul, .-owl_mont16_mul

  # void owl_mont16_sqr(r = rdi, a = rsi, m = rdx, minv = rcx, t = r8, count = r9):
  # count >= 1 squarings, each after the first of r.
  .globl owl_mont16_sqr
  .hidden owl_mont16_sqr
  .type owl_mont16_sqr, @function
  .p2align 5
owl_mont16_sqr:
  OWL16_ENTER
  mov %rdx, OWL16_M(%rsp)
  mov %rcx, OWL16_MINV(%rsp)
  mov %r9, OWL16_COUNT(%rsp)
  mov %r8, %rdi
1:
  OWL16_ZERO
  # a_i * a_j for i < j < 8
  OWL16_TROW 0, 0, 8, 1, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
  OWL16_TROW 1, 1, 8, 2, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  OWL16_TROW 2, 2, 8, 3, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  OWL16_TROW 3, 3, 8, 4, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8
  OWL16_TROW 4, 4, 8, 5, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9
  OWL16_TROW 5, 5, 8, 6, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10
  OWL16_TROW 6, 6, 8, 7, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11
  # a_i * a_j for i < 8 <= j
  OWL16_LHROW 0, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12
  OWL16_LHROW 1, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13
  OWL16_LHROW 2, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14
  OWL16_LHROW 3, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
  OWL16_LHROW 4, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  OWL16_LHROW 5, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  OWL16_LHROW 6, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8
  OWL16_LHROW 7, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9
  mov %r11, 128(%rdi)
  mov $0, %r11
  # a_i * a_j for 8 <= i < j
  OWL16_TROW 8, 0, 72, 17, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11
  OWL16_TROW 9, 1, 72, 18, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12
  OWL16_TROW 10, 2, 72, 19, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13
  OWL16_TROW 11, 3, 72, 20, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14
  OWL16_TROW 12, 4, 72, 21, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
  OWL16_TROW 13, 5, 72, 22, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  OWL16_TROW 14, 6, 72, 23, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  OWL16_STORE8 192, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  movq $0, (%rdi)
  OWL16_DOUBLE
  mov OWL16_M(%rsp), %rsi
  OWL16_LOAD8 0, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13
  xor %r14, %r14
  xor %r15, %r15
  OWL16_RROW 0, 0, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
  OWL16_RROW 1, 0, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  OWL16_RROW 2, 0, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  OWL16_RROW 3, 0, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8
  OWL16_RROW 4, 0, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9
  OWL16_RROW 5, 0, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10
  OWL16_RROW 6, 0, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11
  OWL16_RROW 7, 0, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12
  OWL16_RROW 0, 64, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13
  OWL16_RROW 1, 64, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14
  OWL16_RROW 2, 64, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
  OWL16_RROW 3, 64, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  OWL16_RROW 4, 64, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  OWL16_RROW 5, 64, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8
  OWL16_RROW 6, 64, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9
  OWL16_RROW 7, 64, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10
  OWL16_SWAP %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11
  OWL16_RROW 8, 0, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11
  OWL16_RROW 9, 0, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12
  OWL16_RROW 10, 0, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13
  OWL16_RROW 11, 0, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14
  OWL16_RROW 12, 0, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
  OWL16_RROW 13, 0, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  OWL16_RROW 14, 0, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  OWL16_RROW 15, 0, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8
  add (%rdi), %r8
  OWL16_RROW 8, 64, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9
  OWL16_RROW 9, 64, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10
  OWL16_RROW 10, 64, %r12, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11
  OWL16_RROW 11, 64, %r13, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12
  OWL16_RROW 12, 64, %r14, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13
  OWL16_RROW 13, 64, %r15, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14
  OWL16_RROW 14, 64, %rcx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
  OWL16_RROW 15, 64, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx
  OWL16_FINISH %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rcx, %rbp
  mov %rdx, %rsi
  decq OWL16_COUNT(%rsp)
  jnz 1b
  OWL16_LEAVE
  .size owl_mont16_sqr, .-owl_mont16_sqr
  .popsection
)");

#endif
