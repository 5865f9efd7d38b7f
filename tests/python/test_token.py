"""VornTokenGenerator: access keys, key ids and signed tokens.

Expected values are computed here independently: CRC-8 bit by bit, Ed25519 with the
`cryptography` package, SHA-512 with hashlib, Base64 with the standard library.
"""

import base64
import hashlib
import json
import threading

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import vorn_voice
from vorn_voice import VornError, VornTokenGenerator


def crc8_nrsc5(data: bytes) -> int:
    c = 0xFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 0x31) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c


def make_access_key(random31: bytes, version: int = 1, check_delta: int = 0) -> str:
    raw = bytes([version]) + random31 + bytes([(crc8_nrsc5(random31) + check_delta) & 0xFF])
    return base64.b64encode(raw).decode()


def b64url_decode(part: str) -> bytes:
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def expected_key_material(access_key: str):
    seed = base64.b64decode(access_key, validate=True)[1:]
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )
    digest = hashlib.sha512(public).digest()
    folded = bytearray(8)
    for i, b in enumerate(digest):
        folded[i % 8] ^= b
    key_id = base64.b64encode(b"\x01" + bytes(folded)).decode()
    public_text = base64.urlsafe_b64encode(public).rstrip(b"=").decode()
    return seed, public, key_id, public_text


RANDOM31 = bytes(range(100, 131))
ACCESS_KEY = make_access_key(RANDOM31)


def test_crc_reference_implementation_matches_catalogue():
    # Guards the independent helper itself: CRC-8/NRSC-5 check value.
    assert crc8_nrsc5(b"123456789") == 0xF7


def test_from_access_key_derives_key_id_and_public_key():
    gen = VornTokenGenerator.from_access_key(ACCESS_KEY)
    _, _, key_id, public_text = expected_key_material(ACCESS_KEY)
    assert gen.access_key == ACCESS_KEY
    assert gen.key_id == key_id
    assert gen.public_key == public_text
    assert (len(gen.access_key), len(gen.key_id), len(gen.public_key)) == (44, 12, 43)


def test_token_verifies_with_public_key_and_has_compact_header():
    gen = VornTokenGenerator.from_access_key(ACCESS_KEY)
    payload = '{"uid": "alice",\n "rid": ["lobby", "hall"], "ü": "✓"}'
    token = gen.sign(payload)
    header, claims, signature = token.split(".")
    assert b64url_decode(header) == b'{"alg":"EdDSA","kid":"' + gen.key_id.encode() + b'"}'
    assert json.loads(b64url_decode(header)) == {"alg": "EdDSA", "kid": gen.key_id}
    assert b64url_decode(claims) == payload.encode("utf-8")
    assert "=" not in token and "+" not in token and "/" not in token
    assert len(signature) == 86

    public = Ed25519PublicKey.from_public_bytes(b64url_decode(gen.public_key))
    public.verify(b64url_decode(signature), f"{header}.{claims}".encode("ascii"))
    with pytest.raises(InvalidSignature):
        public.verify(b64url_decode(signature), f"{header}.{claims}x".encode("ascii"))

    # Ed25519 is deterministic: the independent signer gives the same signature.
    seed, _, _, _ = expected_key_material(ACCESS_KEY)
    again = Ed25519PrivateKey.from_private_bytes(seed).sign(f"{header}.{claims}".encode("ascii"))
    assert b64url_decode(signature) == again


@pytest.mark.parametrize(
    "payload, middle",
    [
        ("", ""),
        ("not json", base64.urlsafe_b64encode(b"not json").rstrip(b"=").decode()),
    ],
)
def test_sign_takes_any_payload_as_is(payload, middle):
    token = VornTokenGenerator.from_access_key(ACCESS_KEY).sign(payload)
    parts = token.split(".")
    assert len(parts) == 3
    assert parts[1] == middle


def test_generate_round_trips_through_from_access_key():
    gen = VornTokenGenerator.generate()
    again = VornTokenGenerator.from_access_key(gen.access_key)
    assert len(gen.access_key) == 44
    assert (again.key_id, again.public_key) == (gen.key_id, gen.public_key)
    assert again.sign('{"uid":"u","rid":"r"}') == gen.sign('{"uid":"u","rid":"r"}')
    _, _, key_id, public_text = expected_key_material(gen.access_key)
    assert (gen.key_id, gen.public_key) == (key_id, public_text)
    raw = base64.b64decode(gen.access_key, validate=True)
    assert raw[0] == 1 and raw[32] == crc8_nrsc5(raw[1:32])
    assert VornTokenGenerator.generate().access_key != gen.access_key


BASE64_ERROR = "invalid access key: token contains invalid base64 encoding ("
FORMAT_ERROR = "invalid access key: token is not formatted correctly"


@pytest.mark.parametrize(
    "text, message",
    [
        (" " + ACCESS_KEY, BASE64_ERROR),
        (ACCESS_KEY + " ", BASE64_ERROR),
        (ACCESS_KEY + "\n", BASE64_ERROR),
        (ACCESS_KEY[:20] + "\n" + ACCESS_KEY[20:], BASE64_ERROR),
        (ACCESS_KEY[:10] + "_" + ACCESS_KEY[11:], BASE64_ERROR),
        (ACCESS_KEY[:43], BASE64_ERROR),
        (ACCESS_KEY[:10] + "é" + ACCESS_KEY[11:], BASE64_ERROR),
        (ACCESS_KEY[:10] + "\ud800" + ACCESS_KEY[11:], BASE64_ERROR),
        (base64.b64encode(b"\x01" + RANDOM31).decode(), FORMAT_ERROR),  # 43 chars + "="
        (base64.b64encode(base64.b64decode(ACCESS_KEY) + b"\x00\x00\x00").decode(), FORMAT_ERROR),
        ("", FORMAT_ERROR),
        (make_access_key(RANDOM31, version=2), FORMAT_ERROR),
        (make_access_key(RANDOM31, version=0), FORMAT_ERROR),
        (make_access_key(RANDOM31, check_delta=1), FORMAT_ERROR),
    ],
)
def test_from_access_key_rejects(text, message):
    with pytest.raises(VornError) as info:
        VornTokenGenerator.from_access_key(text)
    text_of_error = str(info.value)
    assert text_of_error.startswith(message)
    if message == BASE64_ERROR:
        assert text_of_error.endswith(")")
    # The error never repeats the key.
    assert ACCESS_KEY[4:40] not in text_of_error


@pytest.mark.parametrize("value", [ACCESS_KEY.encode(), bytearray(ACCESS_KEY.encode()), None, 44, ["x"]])
def test_non_str_arguments_raise_type_error_without_the_value(value):
    with pytest.raises(TypeError) as info:
        VornTokenGenerator.from_access_key(value)
    assert "access_key" in str(info.value)
    assert ACCESS_KEY[:20] not in str(info.value)
    gen = VornTokenGenerator.from_access_key(ACCESS_KEY)
    with pytest.raises(TypeError) as info:
        gen.sign(value)
    assert "payload" in str(info.value)


def test_keyword_arguments():
    gen = VornTokenGenerator.from_access_key(access_key=ACCESS_KEY)
    assert gen.sign(payload="{}") == gen.sign("{}")


def test_payload_without_utf8_form_is_refused():
    gen = VornTokenGenerator.from_access_key(ACCESS_KEY)
    with pytest.raises(UnicodeEncodeError):
        gen.sign('{"uid":"\ud800"}')


def test_class_surface():
    assert vorn_voice.VornTokenGenerator is VornTokenGenerator
    with pytest.raises(TypeError):
        VornTokenGenerator()
    gen = VornTokenGenerator.from_access_key(ACCESS_KEY)
    for name in ("access_key", "key_id", "public_key"):
        with pytest.raises(AttributeError):
            setattr(gen, name, "x")
    assert ACCESS_KEY not in repr(gen)
    assert gen.key_id in repr(gen)
    doc = VornTokenGenerator.__doc__.lower()
    assert "jwt" in doc and "secure server" in doc and "client code" in doc
    assert "44-character" in VornTokenGenerator.access_key.__doc__
    assert "public key" in VornTokenGenerator.key_id.__doc__
    assert "VornError" in VornTokenGenerator.from_access_key.__doc__


def test_signing_from_many_threads_is_consistent():
    gen = VornTokenGenerator.from_access_key(ACCESS_KEY)
    payloads = [json.dumps({"uid": f"u{i}", "rid": "r"}) for i in range(8)]
    expected = [gen.sign(p) for p in payloads]
    results = {}

    def work(n):
        results[n] = [gen.sign(p) for p in payloads for _ in range(20)][::20]

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results.values())
