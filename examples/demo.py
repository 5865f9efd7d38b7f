"""vorn_voice demo: mint a signed room token and show what it carries.

Creates a fresh access key with VornTokenGenerator, signs a room token for a user
and room, and prints the token's decoded header and claims. The access key itself
is a credential and is not printed.
"""

import base64
import json
import sys
import time

import vorn_voice


def b64url_decode(part: str) -> bytes:
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def main() -> int:
    generator = vorn_voice.VornTokenGenerator.generate()
    now = int(time.time())
    claims = {
        "uid": "demo-user",
        "rid": "demo-room",
        "sub": "connect",
        "aud": "gateway",
        "nbf": now,
        "exp": now + 3600,
    }
    token = generator.sign(json.dumps(claims, separators=(",", ":")))
    header_part, claims_part, signature_part = token.split(".")

    print(f"vorn_voice {vorn_voice.__version__}")
    print(f"key id:     {generator.key_id}")
    print(f"public key: {generator.public_key}")
    print(f"token:      {len(token)} characters, signature {len(b64url_decode(signature_part))} bytes")
    print("header:", json.dumps(json.loads(b64url_decode(header_part)), indent=2))
    print("claims:", json.dumps(json.loads(b64url_decode(claims_part)), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
