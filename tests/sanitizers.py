"""Whether this process runs under AddressSanitizer (scripts/sanitize.sh preloads it)."""


def address_sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line or "clang_rt.asan" in line for line in maps)
