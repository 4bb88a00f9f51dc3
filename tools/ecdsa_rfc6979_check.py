#!/usr/bin/env python3
"""Recomputes every row of tests/data/crypto/ecdsa_rfc6979.txt apart from the C++ code: the
public point as x G, the nonce k by RFC 6979 section 3.2 (HMAC-DRBG over the row's hash),
r as the x coordinate of k G mod n and s as k^-1 (h + x r) mod n. Prints each row's
verdict; exits with 1 when a row disagrees. Run from the top of the tree."""
import sys
import hashlib, hmac
C = {
 'P-256': (0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff,
           0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
           0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5,
           0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551),
 'P-384': (0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff,
           0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7,
           0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f,
           0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973),
 'P-521': (2**521-1,
           0xc6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66,
           0x11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650,
           0x1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409),
}
def add(P, p, q):
    if p is None: return q
    if q is None: return p
    if p[0] == q[0]:
        if (p[1] + q[1]) % P == 0: return None
        l = (3*p[0]*p[0] - 3) * pow(2*p[1], -1, P) % P
    else:
        l = (q[1]-p[1]) * pow(q[0]-p[0], -1, P) % P
    x = (l*l - p[0] - q[0]) % P
    return (x, (l*(p[0]-x) - p[1]) % P)
def mul(P, k, g):
    r = None
    for b in bin(k)[2:]:
        r = add(P, r, r)
        if b == '1': r = add(P, r, g)
    return r
H = {'SHA1': hashlib.sha1, 'SHA224': hashlib.sha224, 'SHA256': hashlib.sha256, 'SHA384': hashlib.sha384, 'SHA512': hashlib.sha512}
def bits2int(b, qlen):
    v = int.from_bytes(b, 'big')
    blen = 8*len(b)
    return v >> (blen - qlen) if blen > qlen else v
def rfc6979_k(x, q, h1, hf):
    qlen = q.bit_length(); rlen = (qlen + 7)//8
    i2o = lambda v: v.to_bytes(rlen, 'big')
    b2o = lambda b: i2o(bits2int(b, qlen) % q)
    hl = hf().digest_size
    V = b'\x01'*hl; K = b'\x00'*hl
    K = hmac.new(K, V + b'\x00' + i2o(x) + b2o(h1), hf).digest()
    V = hmac.new(K, V, hf).digest()
    K = hmac.new(K, V + b'\x01' + i2o(x) + b2o(h1), hf).digest()
    V = hmac.new(K, V, hf).digest()
    while True:
        T = b''
        while len(T) < rlen:
            V = hmac.new(K, V, hf).digest(); T += V
        k = bits2int(T[:rlen], qlen)
        if 1 <= k < q: return k
        K = hmac.new(K, V + b'\x00', hf).digest(); V = hmac.new(K, V, hf).digest()
ok = rows = 0
for line in open('tests/data/crypto/ecdsa_rfc6979.txt'):
    if line.startswith('#') or not line.strip(): continue
    curve, hname, xs, U, msg, ks, rs, ss = line.strip().split('|')
    rows += 1
    P, gx, gy, n = C[curve]
    x = int(xs, 16); k = int(ks, 16); r = int(rs, 16); s = int(ss, 16)
    l = (P.bit_length()+7)//8
    Q = mul(P, x, (gx, gy))
    good_u = U == ('04' + Q[0].to_bytes(l,'big').hex() + Q[1].to_bytes(l,'big').hex()).upper()
    h1 = H[hname](msg.encode()).digest()
    k2 = rfc6979_k(x, n, h1, H[hname])
    R = mul(P, k, (gx, gy))
    e = bits2int(h1, n.bit_length()) % n
    good = good_u and k2 == k and R[0] % n == r and s == pow(k, -1, n) * (e + x*r) % n
    print(curve, hname, msg, 'agrees' if good else 'DISAGREES')
    ok += good
print('%d rows agree' % ok)
sys.exit(0 if ok == rows else 1)
