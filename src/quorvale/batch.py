"""Edge maps of many image files, on any concurrent.futures.Executor (``quorvale.scale.batch``)."""
from .scale.batch import (
    DETECTED,
    EXISTS,
    FAILED,
    STAGE_NAMES,
    WRITTEN,
    FileResult,
    Settings,
    detect_edges,
    output_paths,
    process_file,
)
from .scale.stage_images import to_uint8

__all__ = [
    "DETECTED", "EXISTS", "FAILED", "STAGE_NAMES", "WRITTEN", "FileResult", "Settings", "detect_edges",
    "output_paths", "process_file", "to_uint8",
]
