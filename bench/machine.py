"""What a benchmark ran on: the processor, the features that decide which
vector code runs on either side, and the SIMD extensions NumPy's build uses."""
import os
import platform

import numpy as np

# The flags that pick quellon's kernels and NumPy's loops.
FLAGS = ("avx2", "avx512f", "f16c")


def _cpuinfo():
    """The first processor's fields from /proc/cpuinfo; empty elsewhere."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        pass
    return fields


def processor():
    info = _cpuinfo()
    flags = set(info.get("flags", "").split())
    return {
        "model": info.get("model name") or platform.processor() or platform.machine(),
        "vendor": info.get("vendor_id"),
        "family": int(info["cpu family"]) if "cpu family" in info else None,
        "model_number": int(info["model"]) if info.get("model", "").isdigit() else None,
        "logical_processors": os.cpu_count(),
        "flags": {flag: flag in flags for flag in FLAGS},
    }


def processor_name():
    return processor()["model"]


def numpy_simd():
    """NumPy's baseline and the dispatched extensions this processor has."""
    try:
        simd = np.show_config(mode="dicts")["SIMD Extensions"]
        # "not found" is left out when the processor has every extension.
        return {"baseline": list(simd["baseline"]), "found": list(simd["found"]),
                "not_found": list(simd.get("not found", []))}
    except (TypeError, KeyError):
        return None


def describe(cpu, simd):
    flags = " ".join(f"{name}={'yes' if have else 'no'}" for name, have in cpu["flags"].items())
    family = f", family {cpu['family']} model {cpu['model_number']}" if cpu["family"] is not None else ""
    lines = [f"processor: {cpu['model']}{family}, {cpu['logical_processors']} logical processors; {flags}"]
    if simd:
        lines.append(f"NumPy {np.__version__} SIMD: baseline {' '.join(simd['baseline'])}; "
                     f"dispatched {' '.join(simd['found']) or 'none'}")
    else:
        lines.append(f"NumPy {np.__version__} SIMD: not reported by this NumPy")
    return "\n".join(lines)
