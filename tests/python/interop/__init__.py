"""Interop fixtures: an independent QUIC/HTTP/3/WebTransport peer (aioquic) for our
room server and our client to talk to."""
