"""quorvale.canny with its edge map at the valid size, each side 2*blur + 1 pixels shorter: the
geometry of quorvale.dask.canny, whichever size canny gives by default."""
import inspect

import quorvale


def valid_canny(image, *args, **options):
    if "size" in inspect.signature(quorvale.canny).parameters:
        options["size"] = "valid"
    return quorvale.canny(image, *args, **options)
