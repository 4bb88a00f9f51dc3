#!/usr/bin/env python3
"""Writes src/crypto/ec_nist_base.cpp: the odd multiples G, 3 G, ..., 63 G of the P-256,
P-384 and P-521 base points for verification, affine, in Montgomery form (P-521 elements as
they are: its field keeps R = 1). The tables of the fixed-base multiplications are written
by tools/ec_window_table.py. Run from the top of the tree: tools/ec_base_table.py"""

# The affine sum and the word lists are those of the windows' tables.
from ec_window_table import add, words

P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff
A = P - 3
GX = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296
GY = 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5


CURVES = {
    "P256": (P, A, GX, GY, 4, 1 << 256),
    "P384": (0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff,
             0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc,
             0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7,
             0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f,
             6, 1 << 384),
    "P521": (2**521 - 1, 2**521 - 4,
             0xc6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66,
             0x11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650,
             9, 1),
}


def odd_multiples(name):
    p, a, gx, gy, n, r = CURVES[name]
    g = (gx, gy)
    twice = add(g, g, p, a)
    out = []
    m = g
    for _ in range(32):
        out.append("{%s, %s}" % (words(m[0] * r % p, n), words(m[1] * r % p, n)))
        m = add(m, twice, p, a)
    return "const uint64_t k%sOddBaseMultiples[32][%d] = {\n    %s};\n\n" % (name, 2 * n, ",\n    ".join(out))


def main():
    with open("src/crypto/ec_nist_base.cpp", "w") as out:
        out.write("// The odd multiples G .. 63 G of the P-256, P-384 and P-521 base points, affine x then\n")
        out.write("// y, each as little-endian words in Montgomery form (P-521: not in Montgomery form, its\n")
        out.write("// field has R = 1). Written by tools/ec_base_table.py; do not edit.\n")
        out.write('#include "crypto/ec_nist_base.h"\n\nnamespace owl::ec_detail {\n\n')
        for name in ("P256", "P384", "P521"):
            out.write(odd_multiples(name))
        out.write("}  // namespace owl::ec_detail\n")


if __name__ == "__main__":
    main()
