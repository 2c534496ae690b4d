"""canny and quorvale.dask.canny with their edge maps at the valid size, each side 2*blur + 1
pixels shorter: the tiled detector's own geometry."""
import functools

import quorvale

valid_canny = functools.partial(quorvale.canny, size="valid")


def valid_tiled_canny(image, *args, **options):
    from quorvale.dask import canny

    return canny(image, *args, size="valid", **options)
