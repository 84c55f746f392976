"""Local collector stand-in: decodes the agents' channel handshakes and records every frame."""
