#!/usr/bin/env python3
"""Writes src/crypto/ec_p256_base.cpp, ec_p384_base.cpp, ec_p521_base.cpp and ec_bp256_base.cpp:
the multiples j 64^i G (j = 1 .. 32, i over every signed 6-bit window of the order's length
plus one bit) of the P-256, P-384, P-521 and brainpoolP256r1 base points, affine x then y,
each as little-endian words in the form of the curve's field: Montgomery form (R = 2^256,
2^384) but for P-521, whose field keeps elements as they are (R = 1), for the fixed-base
scalar multiplication. Run from the top of the tree: tools/ec_window_table.py"""

CURVES = {
    "P256": (0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff,
             0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
             0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5,
             256, 4),
    "P384": (0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff,
             0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7,
             0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f,
             384, 6),
    "P521": (2**521 - 1,
             0xc6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66,
             0x11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650,
             521, 9),
    "BP256": (0xa9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377,
              0x8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262,
              0x547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997,
              256, 4),
}
# The coefficient a of each curve (the NIST curves have a = -3).
A = {"P256": -3, "P384": -3, "P521": -3, "BP256": 0x7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9}
LABEL = {"P256": "P-256", "P384": "P-384", "P521": "P-521", "BP256": "brainpoolP256r1"}
SYMBOL = {"P256": "kP256SignedWindowMultiples", "P384": "kP384SignedWindowMultiples",
          "P521": "kP521SignedWindowMultiples",
          "BP256": "kBp256SignedWindowMultiples"}
# The Montgomery radix of each field (P-521's elements are not in Montgomery form).
RADIX = {"P256": 2**256, "P384": 2**384, "P521": 1, "BP256": 2**256}
ENTRIES = 32


def add(p, q, P, a):
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0]:
        if (p[1] + q[1]) % P == 0:
            return None
        lam = (3 * p[0] * p[0] + a) * pow(2 * p[1], -1, P) % P
    else:
        lam = (q[1] - p[1]) * pow(q[0] - p[0], -1, P) % P
    x = (lam * lam - p[0] - q[0]) % P
    return (x, (lam * (p[0] - x) - p[1]) % P)


def words(v, n):
    return ", ".join("0x%016xULL" % ((v >> (64 * i)) & (2**64 - 1)) for i in range(n))


def write(name):
    P, gx, gy, order_bits, n = CURVES[name]
    windows = (order_bits + 6) // 6
    R = RADIX[name]
    rows = []
    base = (gx, gy)
    for _ in range(windows):
        mult = None
        row = []
        for _ in range(ENTRIES):
            mult = add(mult, base, P, A[name])
            row.append("{%s, %s}" % (words(mult[0] * R % P, n), words(mult[1] * R % P, n)))
        rows.append("    {" + ",\n     ".join(row) + "}")
        for _ in range(6):
            base = add(base, base, P, A[name])
    label = LABEL[name]
    with open("src/crypto/ec_%s_base.cpp" % name.lower(), "w") as out:
        out.write("// The multiples j 64^i G of the %s base point (i = 0 .. %d, j = 1 .. 32),\n"
                  % (label, windows - 1))
        if R != 1:
            out.write("// affine x then y, each as %d little-endian words in Montgomery form. Written by\n" % n)
            out.write("// tools/ec_window_table.py; do not edit.\n")
        else:
            out.write("// affine x then y, each as %d little-endian words in plain form (the field has\n" % n)
            out.write("// R = 1). Written by tools/ec_window_table.py; do not edit.\n")
        out.write('#include "crypto/ec_window_base.h"\n\nnamespace owl::ec_detail {\n\n')
        out.write("const uint64_t %s[%d][%d][%d] = {\n" % (SYMBOL[name], windows, ENTRIES, 2 * n))
        out.write(",\n".join(rows))
        out.write("};\n\n")
        out.write("}  // namespace owl::ec_detail\n")


def main():
    for name in CURVES:
        write(name)


if __name__ == "__main__":
    main()
