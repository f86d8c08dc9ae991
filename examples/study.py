"""Main job: parse the bundled example circuit and print its summary.

Usage: python examples/study.py [circuit-file]
"""

import collections
import pathlib
import sys

import quarvo


def main(argv):
    path = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).with_name("repetition_code_t.stim")
    circuit = quarvo.parse_file(str(path))
    gates = collections.Counter(node.gate.name for node in circuit.nodes)
    print(f"quarvo {quarvo.__version__}: {path.name}")
    print(f"  {circuit!r}")
    print(f"  detectors: {circuit.num_detectors}, observables: {circuit.num_observables}, "
          f"expectation probes: {circuit.num_exp_vals}")
    print("  operations by gate:")
    for name, count in sorted(gates.items(), key=lambda kv: (-kv[1], kv[0])):
        print(f"    {name:<16} {count}")


if __name__ == "__main__":
    main(sys.argv)
