"""Decodes an HTTP response as curl --raw -i saved it, by the standard library alone: the
transfer coding with http.client, the content coding with zlib.

    decode_response.py <response> <body file> <page file>

Writes the body without its transfer coding to the body file and the page (the body without its
content coding) to the page file, and prints "<chunked|unchunked> <content coding or identity>".
Exits 1 with the reason when the framing or the compressed stream is malformed, or when bytes
follow the end of either.
"""
import http.client
import io
import sys
import zlib


class KeptOpen(io.BytesIO):
    """http.client closes its file at the end of the body; what follows must stay readable."""

    def close(self):
        pass


class SavedSocket:
    def __init__(self, data):
        self.file = KeptOpen(data)

    def makefile(self, mode):
        return self.file


def fail(reason):
    sys.stderr.write(reason + "\n")
    sys.exit(1)


def main():
    raw = open(sys.argv[1], "rb").read()
    sock = SavedSocket(raw)
    response = http.client.HTTPResponse(sock)
    response.begin()
    try:
        body = response.read()
    except http.client.HTTPException as error:
        fail("bad framing: %r" % (error,))
    rest = sock.file.read()
    if rest:
        fail("%d bytes after the body" % len(rest))
    chunked = (response.getheader("Transfer-Encoding") or "").lower() == "chunked"
    coding = (response.getheader("Content-Encoding") or "").lower()
    page = body
    if coding:
        if coding not in ("gzip", "deflate"):
            fail("unknown content coding " + coding)
        decoder = zlib.decompressobj(31 if coding == "gzip" else -15)
        try:
            page = decoder.decompress(body)
        except zlib.error as error:
            fail("bad %s stream: %s" % (coding, error))
        if not decoder.eof:
            fail("%s stream without its end" % coding)
        if decoder.unused_data:
            fail("%d bytes after the %s stream" % (len(decoder.unused_data), coding))
    with open(sys.argv[2], "wb") as out:
        out.write(body)
    with open(sys.argv[3], "wb") as out:
        out.write(page)
    print("%s %s" % ("chunked" if chunked else "unchunked", coding or "identity"))


if __name__ == "__main__":
    main()
