"""Saves every stage function's result and the detector's edges on the instruction-set pictures
to the .npz file named by the first argument, with the name of the instruction set in use.
Run as a script in a child process, with QUORVALE_ISA naming the instruction set."""
import functools
import sys

import numpy as np

import _quorvale as q
from detector_pictures import instruction_set_pictures
from quorvale import _native, from_numpy
from quorvale import canny as canny_any_size
from quorvale import stage_chain
from quorvale.detector.parameters import SUPPRESSIONS

# The detector's own map, as the reference computes it; the input-sized map frames it.
canny = functools.partial(canny_any_size, size="valid", border="none")

LOW, HIGH = 20, 60
BLURS = (1, 2)


def cases():
    """(key prefix, picture, blur) for each picture and each blur that it is large enough for."""
    for name, picture in instruction_set_pictures().items():
        for blur in BLURS:
            if min(picture.shape) >= 4 * blur + 3:
                yield f"{name}|{blur}|", picture, blur


def outputs():
    for key, picture, blur in cases():
        chains = {suppression: stage_chain(from_numpy(picture), LOW, HIGH, blur, suppression)
                  for suppression in SUPPRESSIONS}
        yield key + "blurred", chains["any"].blurred
        yield key + "gradient", chains["any"].gradient
        yield key + "double_threshold", q.double_threshold(chains["any"].suppressed, LOW, HIGH)
        for suppression, chain in chains.items():
            yield key + f"suppressed_{suppression}", chain.suppressed
            yield key + f"hysterisis_{suppression}", chain.edges
            for threads in (1, 2):
                edges = canny(picture, LOW, HIGH, blur, threads=threads, suppression=suppression)
                yield key + f"canny_{suppression}_{threads}", edges
                edges = canny_any_size(picture, LOW, HIGH, blur, threads=threads, suppression=suppression)
                yield key + f"canny_reflect_{suppression}_{threads}", edges


if __name__ == "__main__":
    results = {key: np.array(value, dtype=np.float32) for key, value in outputs()}
    np.savez(sys.argv[1], isa=_native.isa(), **results)
