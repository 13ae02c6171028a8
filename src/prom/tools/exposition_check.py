#!/usr/bin/python3
"""Checks prom_sample_body's expositions with independent readers: the delimited
protobuf body decoded by the Python protobuf runtime from our metrics.proto, and the
text body by `promtool check metrics`.

Environment: SAMPLE_BODY (the tool), PROTOC, METRICS_PROTO (src/prom/metrics.proto).
"""
import gzip
import importlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DELIMITED = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited")


def sample_body(accept, accept_encoding=None):
    args = [os.environ["SAMPLE_BODY"], accept]
    if accept_encoding is not None:
        args.append(accept_encoding)
    done = subprocess.run(args, capture_output=True, check=True, timeout=20)
    lines = done.stderr.decode().splitlines()
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0]), headers, done.stdout


def read_varint(data, pos):
    result = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if byte < 0x80:
            return result, pos
        shift += 7
        if shift > 63:
            raise ValueError("varint too long")


class ExpositionCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="prom_check_")
        proto = os.environ["METRICS_PROTO"]
        subprocess.run([os.environ["PROTOC"], "-I", os.path.dirname(proto), "--python_out", cls.tmp, proto],
                       check=True, timeout=30)
        sys.path.insert(0, cls.tmp)
        cls.pb = importlib.import_module("metrics_pb2")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_delimited_protobuf_decodes(self):
        status, headers, body = sample_body(DELIMITED)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], DELIMITED + "; escaping=underscores")
        families = []
        pos = 0
        while pos < len(body):
            size, pos = read_varint(body, pos)
            family = self.pb.MetricFamily()
            family.ParseFromString(body[pos:pos + size])
            pos += size
            families.append(family)
        self.assertEqual(pos, len(body))
        self.assertEqual([f.name for f in families],
                         ["sample_connections", "sample_ratio", "sample_requests_total", "sample_special_values"])

        connections = families[0]
        self.assertEqual(connections.type, self.pb.GAUGE)
        self.assertEqual(connections.help, "Connections per local port")
        self.assertEqual([[(l.name, l.value) for l in m.label] for m in connections.metric],
                         [[("port", p), ("tcp_version", "4")] for p in ("10000", "22", "443", "80")])
        self.assertEqual([m.gauge.value for m in connections.metric], [4, 3, 2, 1])

        ratio = families[1].metric[0]
        self.assertEqual((families[1].type, ratio.untyped.value, ratio.timestamp_ms),
                         (self.pb.UNTYPED, 0.5, 1700000000123))

        requests = families[2]
        self.assertEqual(requests.type, self.pb.COUNTER)
        self.assertEqual(requests.help, "Requests with a \\ backslash and a\nline feed")
        self.assertEqual([m.label[1].value for m in requests.metric],
                         ["/plain", "/ünïcödé", "/quote\"back\\slash\nnewline"])
        self.assertEqual([m.counter.value for m in requests.metric], [1234567, 1e-05, 0.25])

        special = [m.gauge.value for m in families[3].metric]
        self.assertTrue(math.isnan(special[0]))
        self.assertEqual(special[1:], [-math.inf, math.inf])

    def test_gzip_body_is_the_identity_body(self):
        _, plain_headers, plain = sample_body(DELIMITED, "identity")
        _, headers, packed = sample_body(DELIMITED, "gzip, deflate, br")
        self.assertNotIn("Content-Encoding", plain_headers)
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertEqual(gzip.decompress(packed), plain)

    @unittest.skipUnless(shutil.which("promtool"), "promtool not installed")
    def test_text_body_passes_promtool(self):
        status, headers, body = sample_body("text/plain; version=0.0.4")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8; escaping=underscores")
        done = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
