"""The golden metadata deltas: every record kind is among them, and the stand-in's own reader
gives back what was encoded."""

import unittest

import helpers  # noqa: F401  (puts the stand-in on the path)
from standin import dotnetdeltas
from standin.dotnetdeltas import GOLDEN, LAYOUTS, compressed, decode, encode


class GoldenDeltaTest(unittest.TestCase):
    def test_every_record_kind_has_a_golden_delta(self):
        kinds = set()
        for records in GOLDEN.values():
            for token, fields in records:
                kinds.add(fields.get("kind", token >> 24))
        self.assertEqual(set(LAYOUTS), kinds)

    def test_reader_gives_back_each_golden_delta(self):
        existing = {0x02000002, 0x23000001}
        for name, records in GOLDEN.items():
            with self.subTest(name):
                decoded = decode(encode(records), existing)
                self.assertEqual(records, [(token, dict(fields)) for token, fields in decoded])

    def test_compressed_integers(self):
        for value, encoded in ((0, "00"), (0x7F, "7f"), (0x80, "8080"), (256, "8100"), (0x3FFF, "bfff"),
                               (0x4000, "c0004000"), (65536, "c0010000"), (0x1FFFFFFF, "dfffffff")):
            with self.subTest(value):
                self.assertEqual(encoded, compressed(value).hex())
                self.assertEqual(value, dotnetdeltas.Reader(bytes.fromhex(encoded)).compressed())
        with self.assertRaises(ValueError):
            compressed(0x20000000)

    def test_a_cut_delta_is_refused(self):
        data = encode(GOLDEN["instrumented"])
        for cut in (1, 5, len(data) // 2, len(data) - 1):
            with self.subTest(cut):
                with self.assertRaises(ValueError):
                    decode(data[:cut])
        with self.assertRaises(ValueError):
            decode(data + b"\0")


if __name__ == "__main__":
    unittest.main()
