import hashlib

import pytest

VECTORS = {
    "": "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
    "abc": "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
}


@pytest.mark.parametrize("password, digest", VECTORS.items())
def test_known_vectors(probe, password, digest):
    assert probe.password_digest(password) == digest


@pytest.mark.parametrize("password", ["密碼123", "a" * 1000, "p@ss word,"])
def test_utf8_bytes_are_hashed(probe, password):
    out = probe.password_digest(password)
    assert out == hashlib.sha512(password.encode("utf-8")).hexdigest()
    assert len(out) == 128 and out == out.lower()


def test_what_cannot_be_encoded_fails_as_encode_does(probe):
    with pytest.raises(AttributeError):
        probe.password_digest(1234)
    with pytest.raises(UnicodeEncodeError):
        probe.password_digest("\udc80")
