"""A Python reader and writer of the pickled forms of Program and Circuit, for the structured fuzz target.

The layout follows src/bytecode/program_codec.cc and src/frontend/circuit_codec.cc: a 4-byte magic, a u32
format version, the FNV-1a checksum of the payload (u64), then the payload of native-endian plain values,
vectors as a u64 count followed by their elements. decode_* give plain dictionaries and lists, encode_*
write them back with a valid checksum, so a fuzzer can change any field and still get past the framing.
Not part of the package: if the native format changes, decoding raises FormatChanged.
"""

import struct

PROGRAM_MAGIC, PROGRAM_VERSION = b"QVPG", 3
CIRCUIT_MAGIC, CIRCUIT_VERSION = b"QVCI", 2

INSTRUCTION = struct.Struct("<BBHH2xIId")  # opcode, flags, axis_1, axis_2, (padding), index_1, index_2, weight_im
U2_BYTES = 16 * 16 + 4 * 16 + 4  # 4 variants of a 2x2 matrix, 4 phases, 4 output bytes
U4_BYTES = 16 * (16 * 16 + 16 + 1)  # 16 variants of a 4x4 matrix, a phase and an output byte


class FormatChanged(ValueError):
    """The bytes do not follow the layout this module knows."""


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def frame(magic, version, payload):
    return magic + struct.pack("<IQ", version, fnv1a64(payload)) + payload


def unframe(data, magic, version):
    if data[:4] != magic or struct.unpack_from("<I", data, 4)[0] != version:
        raise FormatChanged(f"not a version-{version} {magic!r} state")
    return data[16:]


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def get(self, fmt):
        s = struct.Struct("<" + fmt)
        if self.pos + s.size > len(self.data):
            raise FormatChanged("truncated")
        values = s.unpack_from(self.data, self.pos)
        self.pos += s.size
        return values[0] if len(values) == 1 else list(values)

    def raw(self, n):
        if self.pos + n > len(self.data):
            raise FormatChanged("truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def vector(self, fmt):
        n = self.get("Q")
        size = struct.calcsize("<" + fmt)
        return [v[0] if len(v) == 1 else list(v) for v in struct.iter_unpack("<" + fmt, self.raw(n * size))]

    def done(self):
        if self.pos != len(self.data):
            raise FormatChanged("trailing bytes")


class Writer:
    def __init__(self):
        self.parts = []

    def put(self, fmt, *values):
        self.parts.append(struct.pack("<" + fmt, *values))

    def raw(self, data):
        self.parts.append(bytes(data))

    def vector(self, fmt, values):
        self.put("Q", len(values))
        for v in values:
            self.put(fmt, *(v if isinstance(v, (list, tuple)) else [v]))

    def bytes(self):
        return b"".join(self.parts)


# ---- Program ----

PROGRAM_COUNTERS = ("num_qubits", "peak_rank", "num_measurements", "total_meas_slots", "num_detectors",
                    "num_observables", "num_exp_vals")


def _get_arena(r):
    return {"num_words": r.get("I"), "x": r.vector("Q"), "z": r.vector("Q"), "signs": r.vector("B")}


def _put_arena(w, a):
    w.put("I", a["num_words"])
    w.vector("Q", a["x"])
    w.vector("Q", a["z"])
    w.vector("B", a["signs"])


def decode_program(data):
    r = Reader(unframe(data, PROGRAM_MAGIC, PROGRAM_VERSION))
    p = {name: r.get("I") for name in PROGRAM_COUNTERS}
    p["has_postselection"] = r.get("B")
    p["expected_observables"] = r.vector("B")
    p["bytecode"] = [list(INSTRUCTION.unpack(r.raw(INSTRUCTION.size))) for _ in range(r.get("Q"))]
    pool = p["pool"] = {}
    if r.get("B"):
        n = r.get("Q")
        words = (n + 63) // 64
        pool["tableau"] = {"n": n, "rows": [[r.get("B"), [r.get("Q") for _ in range(words)],
                                             [r.get("Q") for _ in range(words)]] for _ in range(2 * n)]}
    else:
        pool["tableau"] = None
    pool["global_weight"] = r.get("dd")
    pool["cp_masks"] = _get_arena(r)
    pool["exp_val_masks"] = _get_arena(r)
    pool["noise_sites"] = [r.vector("Id") for _ in range(r.get("Q"))]
    pool["noise_masks"] = _get_arena(r)
    pool["readout_noise"] = [r.get("Id") for _ in range(r.get("Q"))]
    pool["detector_targets"] = [r.vector("I") for _ in range(r.get("Q"))]
    pool["observable_targets"] = [r.vector("I") for _ in range(r.get("Q"))]
    pool["noise_hazards"] = r.vector("d")
    pool["u2"] = [r.raw(U2_BYTES) for _ in range(r.get("Q"))]
    pool["u4"] = [r.raw(U4_BYTES) for _ in range(r.get("Q"))]
    p["lines"] = r.vector("I")
    p["offsets"] = r.vector("I")
    p["active_k_history"] = r.vector("I")
    p["qubit_labels"] = r.vector("I")
    p["num_circuit_qubits"] = r.get("I")
    # Per noise site: line, gate, targets, one Pauli string per channel; per readout entry: line, gate.
    p["noise_origins"] = [[r.get("I"), r.get("H"), r.vector("I"), [bytes(r.vector("B")) for _ in range(r.get("Q"))]]
                          for _ in pool["noise_sites"]]
    p["readout_origins"] = [r.get("IH") for _ in pool["readout_noise"]]
    r.done()
    return p


def encode_program(p):
    w = Writer()
    for name in PROGRAM_COUNTERS:
        w.put("I", p[name])
    w.put("B", p["has_postselection"])
    w.vector("B", p["expected_observables"])
    w.put("Q", len(p["bytecode"]))
    for ins in p["bytecode"]:
        w.raw(INSTRUCTION.pack(*ins))
    pool = p["pool"]
    if pool["tableau"] is None:
        w.put("B", 0)
    else:
        w.put("B", 1)
        w.put("Q", pool["tableau"]["n"])
        for sign, xs, zs in pool["tableau"]["rows"]:
            w.put("B", sign)
            for v in xs + zs:
                w.put("Q", v)
    w.put("dd", *pool["global_weight"])
    _put_arena(w, pool["cp_masks"])
    _put_arena(w, pool["exp_val_masks"])
    w.put("Q", len(pool["noise_sites"]))
    for site in pool["noise_sites"]:
        w.vector("Id", site)
    _put_arena(w, pool["noise_masks"])
    w.vector("Id", pool["readout_noise"])
    for key in ("detector_targets", "observable_targets"):
        w.put("Q", len(pool[key]))
        for targets in pool[key]:
            w.vector("I", targets)
    w.vector("d", pool["noise_hazards"])
    for key in ("u2", "u4"):
        w.put("Q", len(pool[key]))
        for entry in pool[key]:
            w.raw(entry)
    for key in ("lines", "offsets", "active_k_history", "qubit_labels"):
        w.vector("I", p[key])
    w.put("I", p["num_circuit_qubits"])
    for line, gate, targets, paulis in p["noise_origins"]:
        w.put("IH", line, gate)
        w.vector("I", targets)
        w.put("Q", len(paulis))
        for pauli in paulis:
            w.vector("B", list(pauli))
    for line, gate in p["readout_origins"]:
        w.put("IH", line, gate)
    return frame(PROGRAM_MAGIC, PROGRAM_VERSION, w.bytes())


# ---- Circuit ----

CIRCUIT_COUNTERS = ("num_qubits", "num_measurements", "num_detectors", "num_observables", "num_exp_vals")


def decode_circuit(data):
    r = Reader(unframe(data, CIRCUIT_MAGIC, CIRCUIT_VERSION))
    c = {name: r.get("I") for name in CIRCUIT_COUNTERS}
    c["nodes"] = []
    for _ in range(r.get("Q")):
        gate, line = r.get("H"), r.get("I")
        c["nodes"].append({"gate": gate, "line": line, "targets": r.vector("I"), "args": r.vector("d"),
                           "tag": bytes(r.vector("B"))})
    r.done()
    return c


def encode_circuit(c):
    w = Writer()
    for name in CIRCUIT_COUNTERS:
        w.put("I", c[name])
    w.put("Q", len(c["nodes"]))
    for node in c["nodes"]:
        w.put("HI", node["gate"], node["line"])
        w.vector("I", node["targets"])
        w.vector("d", node["args"])
        w.vector("B", list(node["tag"]))
    return frame(CIRCUIT_MAGIC, CIRCUIT_VERSION, w.bytes())
