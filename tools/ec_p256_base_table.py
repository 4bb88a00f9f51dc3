#!/usr/bin/env python3
"""Writes src/crypto/ec_p256_base.cpp: the multiples j 64^i G (i = 0 .. 42, j = 1 .. 32) of
the P-256 base point, affine x then y, each as four little-endian words in Montgomery form
(R = 2^256), for the fixed-base scalar multiplication by signed 6-bit windows.
Run from the top of the tree: tools/ec_p256_base_table.py"""

P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff
A = P - 3
GX = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296
GY = 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5
R = 1 << 256
WINDOWS = 43
ENTRIES = 32


def add(p, q):
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0]:
        if (p[1] + q[1]) % P == 0:
            return None
        lam = (3 * p[0] * p[0] + A) * pow(2 * p[1], -1, P) % P
    else:
        lam = (q[1] - p[1]) * pow(q[0] - p[0], -1, P) % P
    x = (lam * lam - p[0] - q[0]) % P
    return (x, (lam * (p[0] - x) - p[1]) % P)


def words(v):
    return ", ".join("0x%016xULL" % ((v >> (64 * i)) & (2**64 - 1)) for i in range(4))


def main():
    rows = []
    base = (GX, GY)
    for _ in range(WINDOWS):
        mult = None
        row = []
        for _ in range(ENTRIES):
            mult = add(mult, base)
            row.append("{%s, %s}" % (words(mult[0] * R % P), words(mult[1] * R % P)))
        rows.append("    {" + ",\n     ".join(row) + "}")
        for _ in range(6):
            base = add(base, base)
    with open("src/crypto/ec_p256_base.cpp", "w") as out:
        out.write("// The multiples j 64^i G of the P-256 base point (i = 0 .. 42, j = 1 .. 32), affine x\n")
        out.write("// then y, each as four little-endian words in Montgomery form. Written by\n")
        out.write("// tools/ec_p256_base_table.py; do not edit.\n")
        out.write('#include "crypto/ec_p256_base.h"\n\nnamespace owl::ec_detail {\n\n')
        out.write("const uint64_t kP256SignedWindowMultiples[%d][%d][8] = {\n" % (WINDOWS, ENTRIES))
        out.write(",\n".join(rows))
        out.write("};\n\n")
        out.write("}  // namespace owl::ec_detail\n")


if __name__ == "__main__":
    main()
