#!/usr/bin/env python3
"""Regenerates src/rnn_vad/rnnoise_weights.inc, the built-in voice activity model.

The model is the 2017 RNNoise network (BSD-3, see src/rnn_vad/COPYING). Debian ships
its weights inside the obs-studio package; this tool takes them from there:

1. the source package obs-studio 29.0.2+dfsg-1 (``apt-get source`` with a temporary
   deb-src entry derived from the machine's own apt sources; nothing in /etc/apt is
   changed), file plugins/obs-filters/rnnoise/src/rnn_data.c, whose sha256 must be
   SOURCE_SHA256; or, when the source download fails,
2. the binary package obs-studio 29.0.2+dfsg-1+b1, whose obs-filters.so holds the same
   arrays; they are found through the layer structures and their relocations.

Either way the 87,503 values are checked against the layer sizes and against
VALUES_SHA256 (the sha256 of the values as signed bytes, in the file's order), so both
routes provably give the same file.

Order of the values in the file, layer by layer: input dense (bias, weights), vad GRU
(bias, input weights, recurrent weights), noise GRU, denoise GRU (likewise), denoise
output and vad output (bias, weights).

Usage: tools/rnn_vad_weights.py [--output PATH] [--binary-only] [--keep DIR]
Needs root (apt-get) and the Debian tools apt-get, dpkg-deb and tar.
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

PACKAGE = "obs-studio"
SOURCE_VERSION = "29.0.2+dfsg-1"
BINARY_VERSION = "29.0.2+dfsg-1+b1"
SOURCE_FILE = "plugins/obs-filters/rnnoise/src/rnn_data.c"
SOURCE_SHA256 = "7b90ed18f065a34597d80b4c00e140a7c5eb6380ef8c9c6bf265384c944ae708"
BINARY_FILE = "usr/lib/x86_64-linux-gnu/obs-plugins/obs-filters.so"
VALUES_SHA256 = "e7b21630506486dab0f6fce0de581a3884b118d1daa05e984de8f6b7cd50c5b0"
TOTAL_VALUES = 87503

# name, kind, inputs, neurons, activation (0 tanh, 1 sigmoid, 2 relu)
LAYERS = [
    ("input_dense", "dense", 42, 24, 0),
    ("vad_gru", "gru", 24, 24, 2),
    ("noise_gru", "gru", 90, 48, 2),
    ("denoise_gru", "gru", 114, 96, 2),
    ("denoise_output", "dense", 96, 22, 1),
    ("vad_output", "dense", 24, 1, 1),
]


def array_sizes(kind, inputs, neurons):
    """(suffix, count) of a layer's arrays, in the file's order."""
    if kind == "dense":
        return [("bias", neurons), ("weights", inputs * neurons)]
    return [("bias", 3 * neurons), ("weights", 3 * inputs * neurons),
            ("recurrent_weights", 3 * neurons * neurons)]


def log(msg):
    print(f"[rnn_vad_weights] {msg}", file=sys.stderr)


def apt_sources():
    """(uri, signed_by) of the machine's first entry for the main release."""
    paths = ["/etc/apt/sources.list.d/" + f for f in sorted(os.listdir("/etc/apt/sources.list.d"))
             if f.endswith(".sources")]
    for path in paths:
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if ":" in line and not line.startswith("#"):
                        k, v = line.split(":", 1)
                        fields[k.strip()] = v.strip()
                suites = fields.get("Suites", "").split()
                if "bookworm" in suites and fields.get("URIs"):
                    return fields["URIs"].split()[0], fields.get("Signed-By")
    for path in ["/etc/apt/sources.list"]:
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    m = re.match(r"deb\s+(\[[^\]]*\]\s+)?(\S+)\s+bookworm\s", line)
                    if m:
                        return m.group(2), None
    raise SystemExit("no bookworm entry in the apt sources")


def apt(tmp, *args):
    opts = ["-o", f"Dir::Etc::SourceList={tmp}/sources.list", "-o", f"Dir::Etc::SourceParts={tmp}/parts",
            "-o", f"Dir::State::Lists={tmp}/lists", "-o", "APT::Sandbox::User=root"]
    subprocess.run(["apt-get", "-q", *opts, *args], cwd=tmp, check=True, stdout=subprocess.DEVNULL)


def prepare_apt(tmp, types):
    uri, signed_by = apt_sources()
    os.makedirs(f"{tmp}/lists/partial", exist_ok=True)
    os.makedirs(f"{tmp}/parts", exist_ok=True)
    option = f"[signed-by={signed_by}] " if signed_by else ""
    with open(f"{tmp}/sources.list", "w") as f:
        for t in types:
            f.write(f"{t} {option}{uri} bookworm main\n")
    apt(tmp, "update")


def parse_source(text):
    arrays = {}
    for m in re.finditer(r"static const rnn_weight (\w+)\[(\d+)\] = \{([^}]*)\};", text):
        values = [int(v) for v in m.group(3).replace("\n", " ").split(",") if v.strip()]
        if len(values) != int(m.group(2)):
            raise SystemExit(f"{m.group(1)}: {len(values)} values, declared {m.group(2)}")
        arrays[m.group(1)] = values
    return arrays


def from_source(tmp):
    prepare_apt(tmp, ["deb-src"])
    apt(tmp, "source", "--download-only", f"{PACKAGE}={SOURCE_VERSION}")
    orig = [f for f in os.listdir(tmp) if f.endswith(".orig.tar.xz")]
    if len(orig) != 1:
        raise RuntimeError("source package has no single original tarball")
    member = f"{PACKAGE}-{SOURCE_VERSION.split('-')[0].replace('+dfsg', '')}/{SOURCE_FILE}"
    data = subprocess.run(["tar", "-xJOf", orig[0], member], cwd=tmp, check=True, capture_output=True).stdout
    digest = hashlib.sha256(data).hexdigest()
    if digest != SOURCE_SHA256:
        raise SystemExit(f"{SOURCE_FILE}: sha256 {digest}, expected {SOURCE_SHA256}")
    log(f"{SOURCE_FILE}: sha256 matches")
    return parse_source(data.decode())


class Elf:
    """The little of ELF64 needed to follow a shared object's relative relocations."""

    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 2:
            raise RuntimeError("not an ELF64 file")
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        raw = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = {}
        for s in raw:
            start = names[4] + s[0]
            name = data[start:data.index(b"\0", start)].decode()
            self.sections[name] = {"type": s[1], "addr": s[3], "offset": s[4], "size": s[5]}
        self.relative = {}
        for name, s in self.sections.items():
            if s["type"] == 4:  # SHT_RELA
                for off in range(s["offset"], s["offset"] + s["size"], 24):
                    r_offset, r_info, r_addend = struct.unpack_from("<QQq", data, off)
                    if r_info & 0xFFFFFFFF == 8:  # R_X86_64_RELATIVE
                        self.relative[r_offset] = r_addend

    def file_offset(self, addr):
        for s in self.sections.values():
            if s["type"] != 8 and s["addr"] and s["addr"] <= addr < s["addr"] + s["size"]:
                return addr - s["addr"] + s["offset"]
        raise RuntimeError(f"address {addr:#x} in no section")

    def layer_arrays(self, kind, inputs, neurons, activation):
        """Addresses of the arrays of the one layer structure with these sizes."""
        npointers = 2 if kind == "dense" else 3
        found = []
        for name in (".data.rel.ro", ".data"):
            s = self.sections.get(name)
            if not s:
                continue
            for off in range(0, s["size"] - (8 * npointers + 12) + 1, 8):
                addr = s["addr"] + off
                ints = struct.unpack_from("<iii", self.data, s["offset"] + off + 8 * npointers)
                if ints != (inputs, neurons, activation):
                    continue
                pointers = [self.relative.get(addr + 8 * i) for i in range(npointers)]
                if all(p is not None for p in pointers):
                    found.append(pointers)
        if len(found) != 1:
            raise RuntimeError(f"{len(found)} layer structures with sizes {inputs}x{neurons}")
        return found[0]


def from_binary(tmp):
    prepare_apt(tmp, ["deb"])
    apt(tmp, "download", f"{PACKAGE}={BINARY_VERSION}")
    deb = [f for f in os.listdir(tmp) if f.endswith(".deb")]
    if len(deb) != 1:
        raise RuntimeError("binary package download gave no single .deb")
    subprocess.run(["dpkg-deb", "-x", deb[0], "root"], cwd=tmp, check=True)
    with open(os.path.join(tmp, "root", BINARY_FILE), "rb") as f:
        elf = Elf(f.read())
    arrays = {}
    for name, kind, inputs, neurons, activation in LAYERS:
        pointers = elf.layer_arrays(kind, inputs, neurons, activation)
        for (suffix, count), addr in zip(array_sizes(kind, inputs, neurons), pointers):
            start = elf.file_offset(addr)
            arrays[f"{name}_{suffix}"] = list(struct.unpack_from(f"<{count}b", elf.data, start))
    log(f"{BINARY_FILE}: found {len(arrays)} arrays")
    return arrays


def ordered_values(arrays):
    values = []
    for name, kind, inputs, neurons, _ in LAYERS:
        for suffix, count in array_sizes(kind, inputs, neurons):
            a = arrays.get(f"{name}_{suffix}")
            if a is None or len(a) != count:
                raise SystemExit(f"{name}_{suffix}: expected {count} values, got {None if a is None else len(a)}")
            if any(v < -128 or v > 127 for v in a):
                raise SystemExit(f"{name}_{suffix}: value outside signed 8 bits")
            values.extend(a)
    if len(values) != TOTAL_VALUES:
        raise SystemExit(f"{len(values)} values, expected {TOTAL_VALUES}")
    return values


def render(values, digest):
    lines = [
        "/* The 2017 RNNoise model: 87503 signed 8-bit weights and biases (scale 1/256).",
        "   Copyright (c) 2017, Mozilla; (c) 2007-2017, Jean-Marc Valin; (c) 2005-2017,",
        "   Xiph.Org Foundation; BSD-3-Clause, see COPYING in this folder.",
        "   Generated by tools/rnn_vad_weights.py from Debian's obs-studio "
        f"{SOURCE_VERSION} ({SOURCE_FILE}, sha256 {SOURCE_SHA256}).",
        f"   Values sha256 (as signed bytes, in this order): {digest}.",
        "   Order: input dense (bias, weights), vad GRU (bias, input, recurrent), noise GRU,",
        "   denoise GRU, denoise output, vad output. Do not edit. */",
    ]
    for i in range(0, len(values), 16):
        lines.append(",".join(str(v) for v in values[i:i + 16]) + ",")
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(here, "..", "src", "rnn_vad", "rnnoise_weights.inc"))
    parser.add_argument("--binary-only", action="store_true", help="skip the source package")
    parser.add_argument("--keep", help="work in this folder and keep it")
    args = parser.parse_args()

    tmp = args.keep or tempfile.mkdtemp(prefix="rnn_vad_weights.")
    os.makedirs(tmp, exist_ok=True)
    try:
        arrays = None
        if not args.binary_only:
            try:
                arrays = from_source(tmp)
            except (subprocess.CalledProcessError, RuntimeError) as e:
                log(f"source package failed ({e}); trying the binary package")
        if arrays is None:
            arrays = from_binary(tmp)
        values = ordered_values(arrays)
        digest = hashlib.sha256(struct.pack(f"<{len(values)}b", *values)).hexdigest()
        if digest != VALUES_SHA256:
            raise SystemExit(f"values sha256 {digest}, expected {VALUES_SHA256}")
        else:
            log("values sha256 matches")
        with open(args.output, "w") as f:
            f.write(render(values, digest))
        log(f"wrote {os.path.normpath(args.output)} ({len(values)} values)")
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
