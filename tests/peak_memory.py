"""Code for a fresh interpreter to measure how far its resident size rises over some work.

A child process inherits its parent's peak in ``ru_maxrss``, so the peak is read from
/proc/self/status instead, after it was set back to the present size."""

PEAK_GROWTH = '''
def _resident(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))

def peak_from_here():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return _resident("VmRSS:")

def peak_growth(start):
    """Bytes by which the resident size rose above ``start`` at its highest."""
    return _resident("VmHWM:") - start
'''
