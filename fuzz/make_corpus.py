#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/, one folder per fuzzer, from the
cases of the unit and API tests. The files are kept in the repository; run
this again after changing a case here:

    fuzz/make_corpus.py

Each file name says what the case is. The formats are those the fuzzers
read (see the banner of each fuzzer).
"""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

# --- start-params-fuzzer: "N" + body (no content type) or "C" + value + LF + body

BODIES = {
    "object": b'{"path":"C:\\\\core.exe","arg":"--x"}',
    "object-spaced": b' \t\r\n{ "arg" : "b" ,\n"path" : "a" } \r\n',
    "object-extra-members": b'{"path":"a","x":[1,{"y":[true,false,null,-0.5e+3,"s\\"\\\\"]},[]],"arg":"b","z":{}}',
    "object-empty-strings": b'{"path":"","arg":""}',
    "object-escaped-names": b'{"Path":"no","pa\\u0074h":"a","ARG":"no","arg":"b"}',
    "object-skipped-big-numbers": b'{"path":"a","arg":"b","big":1e400,"tiny":-1e-400}',
    "array": b'["a","b"]',
    "escapes": b'{"path":"\\"\\\\\\/\\b\\f\\n\\r\\t","arg":"x"}',
    "unicode-escapes": b'{"path":"\\u00e9\\u20AC","arg":"\\ud83d\\ude00"}',
    "raw-utf8": '{"path":"\u00e9","arg":"\U0001F600 \\" q"}'.encode(),
    "empty": b"",
    "letter": b"x",
    "empty-object": b"{}",
    "one-element": b'["a"]',
    "three-elements": b'["a","b","c"]',
    "trailing": b'{"path":"a","arg":"b"} x',
    "missing-arg": b'{"path":"a"}',
    "duplicate-path": b'{"path":"a","path":"b"}',
    "integer-path": b'{"path":1}',
    "null-path": b'{"path":null}',
    "sequence-path": b'{"path":[1]}',
    "top-string": b'"abc"',
    "top-numbers": b"-9223372036854775809",
    "float": b"12.5E-1",
    "out-of-range": b"1e400",
    "bad-number": b"01",
    "bad-ident": b"tru x",
    "missing-colon": b'{"path" "a"}',
    "key-not-string": b"{1:2}",
    "trailing-comma": b'["a","b",]',
    "eof-in-string": b'{"path":"a',
    "control-character": b'{"path":"a\x01"}',
    "bad-escape": b'{"path":"\\q"}',
    "lone-surrogate": b'{"path":"\\ud800\\u0041"}',
    "trail-surrogate": b'{"path":"\\udc00"}',
    "bad-utf8": b'{"path":"\xc0\xaf"}',
    "lines": b'{"path":"a","arg":"b"}\n\n  x',
    "deep-skip": b'{"path":"a","x":' + b"[" * 200 + b"]" * 200 + b',"arg":"b"}',
}
CONTENT_TYPES = {
    "json": b"application/json",
    "json-charset": b"application/json; charset=utf-8",
    "json-upper": b"Application/JSON",
    "text": b"text/plain",
    "wildcard": b"*/*",
}


def start_params_corpus():
    cases = {f"plain-{name}": b"N" + body for name, body in BODIES.items()}
    for name, value in CONTENT_TYPES.items():
        cases[f"typed-{name}"] = b"C" + value + b"\n" + BODIES["object"]
    cases["typed-json-empty-body"] = b"C" + CONTENT_TYPES["json"] + b"\n"
    return cases


# --- media-type-fuzzer: the header value

MEDIA_TYPES = [
    b"application/json", b"Application/JSON", b"application/json; charset=utf-8",
    b"application/json;charset=UTF-8", b"application/json+x", b"application/json+",
    b'application/json ; charset="utf-8" ; q=1', b'application/json;\tcharset="a\\"; b"',
    b"application/json;", b"application/json; ;charset=utf-8", b" application/json ",
    b"text/plain", b"text/json", b"application/vnd.api+json", b"application/+json",
    b"application/jsonx", b"application/*", b"*/*", b"", b"application", b"application/",
    b"/json", b"application /json", b"application/json charset=utf-8", b"application/json; charset",
    b"application/json; charset=", b"application/json; =utf-8", b'application/json; charset="utf-8',
    b"application/json; charset=utf 8", b"application/json, text/plain", b"application/json\x7f",
    b"application/json; charset=\xc3\xa9", b"application/json\r\n",
]


def media_type_corpus():
    return {f"value-{i:02d}": value for i, value in enumerate(MEDIA_TYPES)}


# --- http1-fuzzer: one cut byte + the client's bytes

WHOLE, BYTE_BY_BYTE, UP_TO_8, UP_TO_64 = 0x07, 0x00, 0x1B, 0x2E

HTTP1 = {
    "ping-11": b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n",
    "ping-10": b"GET /ping HTTP/1.0\r\n\r\n",
    "stop": b"POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
    "put-stop": b"PUT /stop HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "head-ping": b"HEAD /ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "start-text": b"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
    "start-empty-object": b"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
    "start": b"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             b"Content-Length: 22\r\n\r\n{\"path\":\"/x\",\"arg\":\"\"}",
    "start-chunked": b"POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5\r\n[\"a\",\r\n4\r\n\"b\"]\r\n0\r\n\r\n",
    "start-continue": b"POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                      b"Content-Length: 9\r\n\r\n[\"a\",\"b\"]",
    "stop-continue": b"POST /stop HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "absolute-form": b"GET http://127.0.0.1:47890/ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n",
    "origin": b"GET /logs HTTP/1.1\r\nHost: localhost\r\nOrigin: http://example.test\r\n\r\n",
    "other-host": b"GET /ping HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "no-host": b"GET /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "two-hosts": b"GET /ping HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
    "transfer-gzip": b"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n"
                     b"GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "transfer-list": b"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                     b"0\r\n\r\n",
    "stop-chunked-trailer": b"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"3;name=\"v\"\r\nabc\r\n0\r\nX-Trailer: t\r\n folded\r\n\r\n"
                            b"GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "long-chunk-extension": b"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"1;" + b"e" * 9000 + b"\r\nx\r\n0\r\n\r\n",
    "pipelined": b"GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"
                 b"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                 b"POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
                 b"GET /logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
    "declared-too-large": b"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n",
    "cut-body": b"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"path\"",
    "garbage": b"NOT A REQUEST\r\n\r\n",
    "oversized-head": b"GET /ping HTTP/1.1\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
    "half-head": b"GET /ping HTTP/1.1\r\n",
    "preface-start": b"PRI * HTTP/2.0\r\n\r\nSM\r",
}


def http1_corpus():
    cases = {}
    for name, request in HTTP1.items():
        cases[f"{name}-whole"] = bytes([WHOLE]) + request
    for name in ("ping-11", "start", "start-chunked", "pipelined", "start-continue", "stop-chunked-trailer"):
        cases[f"{name}-bytes"] = bytes([BYTE_BY_BYTE]) + HTTP1[name]
        cases[f"{name}-pieces"] = bytes([UP_TO_8]) + HTTP1[name]
    return cases


# --- http2-fuzzer: one byte (cuts, completion) + the frames after the preface

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8


def hpack_integer(value, prefix_bits, first_byte):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = [first_byte | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value, indexing=False):
    """A literal field with a new name, without Huffman coding."""
    out = bytes([0x40 if indexing else 0x00])
    out += hpack_integer(len(name), 7, 0) + name
    return out + hpack_integer(len(value), 7, 0) + value


STATIC_GET, STATIC_POST, STATIC_HTTP = b"\x82", b"\x83", b"\x86"


def request_block(method, path, authority=b"127.0.0.1:47890", extra=()):
    method_field = {b"GET": STATIC_GET, b"POST": STATIC_POST}.get(method) or literal(b":method", method)
    block = method_field + STATIC_HTTP + literal(b":path", path) + literal(b":authority", authority, indexing=True)
    for name, value in extra:
        block += literal(name, value)
    return block


CLIENT_SETTINGS = frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
SETTINGS_ACK = frame(SETTINGS, ACK, 0)


def get(stream, path=b"/ping", method=b"GET", extra=()):
    return frame(HEADERS, END_STREAM | END_HEADERS, stream, request_block(method, path, extra=extra))


def post(stream, path, body, extra=()):
    return (frame(HEADERS, END_HEADERS, stream, request_block(b"POST", path, extra=extra)) +
            frame(DATA, END_STREAM, stream, body))


START_BODY = b'{"path":"/x","arg":"y"}'
JSON = ((b"content-type", b"application/json"),)


def http2_corpus():
    c = {
        "ping": CLIENT_SETTINGS + SETTINGS_ACK + get(1),
        "logs": CLIENT_SETTINGS + get(1, b"/logs"),
        "stop": CLIENT_SETTINGS + post(1, b"/stop", b""),
        "start": CLIENT_SETTINGS + post(1, b"/start", START_BODY, JSON),
        "start-text": CLIENT_SETTINGS + post(1, b"/start", b"{}", ((b"content-type", b"text/plain"),)),
        "start-bad-json": CLIENT_SETTINGS + post(1, b"/start", b'{"path":1}'),
        "start-array-in-two-data": CLIENT_SETTINGS + frame(HEADERS, END_HEADERS, 1, request_block(b"POST", b"/start")) +
        frame(DATA, 0, 1, b'["a",') + frame(DATA, END_STREAM | PADDED, 1, b"\x03\"b\"]\x00\x00\x00"),
        "put-stop": CLIENT_SETTINGS + get(1, b"/stop", b"PUT"),
        "head-ping": CLIENT_SETTINGS + get(1, b"/ping", b"HEAD"),
        "concurrent": CLIENT_SETTINGS + post(1, b"/stop", b"") + get(3) + get(5, b"/logs") + get(7, b"/stop", b"PUT"),
        "reset-while-running": CLIENT_SETTINGS + post(1, b"/stop", b"") + frame(RST_STREAM, 0, 1, struct.pack(">I", 8)) +
        get(3),
        "origin": CLIENT_SETTINGS + get(1, extra=((b"origin", b"http://example.test"),)),
        "host-mismatch": CLIENT_SETTINGS + get(1, extra=((b"host", b"evil.example"),)),
        "continuation": CLIENT_SETTINGS + frame(HEADERS, END_STREAM, 1, STATIC_GET + STATIC_HTTP) +
        frame(CONTINUATION, 0, 1, literal(b":path", b"/ping")) +
        frame(CONTINUATION, END_HEADERS, 1, literal(b":authority", b"localhost")),
        "big-header": CLIENT_SETTINGS + get(1, extra=((b"x-big", b"a" * 3000),)),
        "many-resets": CLIENT_SETTINGS + b"".join(
            frame(HEADERS, END_HEADERS, s, request_block(b"POST", b"/stop")) + frame(RST_STREAM, 0, s, struct.pack(">I", 8))
            for s in range(1, 240, 2)),
        "control-frames": CLIENT_SETTINGS + frame(PING, 0, 0, b"12345678") + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1000)) +
        frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 15)) + get(1) + frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 1)) +
        frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)),
        "table-size-update": CLIENT_SETTINGS + frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\x20" + request_block(b"GET", b"/ping")),
        "data-on-idle-stream": CLIENT_SETTINGS + frame(DATA, END_STREAM, 5, b"x"),
        "no-settings": get(1),
        "preface-only": b"",
    }
    cases = {f"{name}-whole": bytes([WHOLE]) + frames for name, frames in c.items()}
    for name in ("ping", "start", "concurrent", "continuation"):
        cases[f"{name}-bytes"] = bytes([BYTE_BY_BYTE]) + c[name]
        cases[f"{name}-inline"] = bytes([0x80 | UP_TO_64 & 0x3F]) + c[name]
        cases[f"{name}-late-replies"] = bytes([0xC0 | UP_TO_8 & 0x3F]) + c[name]
    return cases


# --- windows-path-fuzzer: the request path, LF, the full path made of it
# (one byte per UTF-16 code unit)

def windows_path_corpus():
    return {
        "drive-path": b"C:\\dir\\core.exe\nC:\\dir\\core.exe",
        "relative": b"core.exe\nZ:\\cwd\\core.exe",
        "long-form": b"\\\\?\\C:\\dir\\core.exe\n",
        "forward-slashes": b"C:/dir/core.exe\nC:\\dir\\core.exe",
        "share": b"\\\\server\\share\\x.exe\n",
        "device": b"\\\\.\\pipe\\probe\n",
        "object-namespace": b"/??/C:/core.exe\n",
        "reserved": b"lpt\xb9.exe\n\\\\.\\LPT1",
        "reserved-by-full-path": b"x\nC:\\dir\\CON .txt",
        "quote": b"C:\\x\" --evil \"\\..\\core.exe\n",
        "latin-1": b"c\xe9ur.exe\nC:\\c\xe9ur.exe",
        "drive-root": b"x\nC:\\core.exe",
    }


def main():
    for target, cases in {
        "start-params-fuzzer": start_params_corpus(),
        "media-type-fuzzer": media_type_corpus(),
        "http1-fuzzer": http1_corpus(),
        "http2-fuzzer": http2_corpus(),
        "windows-path-fuzzer": windows_path_corpus(),
    }.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in cases.items():
            (folder / name).write_bytes(data)
        print(f"{target}: {len(cases)} seeds")


if __name__ == "__main__":
    main()
